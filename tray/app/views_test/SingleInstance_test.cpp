#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUuid>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

QString uniqueName() {
  return "kiv-tray-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(SingleInstanceTest, SecondLaunchHandsItsLinksToTheFirst) {
  const QString name = uniqueName();
  SingleInstance first(name);
  ASSERT_FALSE(first.handOver({}));  // nobody there yet: this one listens
  QSignalSpy received(&first, &SingleInstance::linkReceived);
  QSignalSpy shown(&first, &SingleInstance::showRequested);

  SingleInstance second(name);
  EXPECT_TRUE(second.handOver({"kiv://verify?token=abc", "kiv://verify?token=def"}));
  ASSERT_TRUE(testing::waitUntil([&] { return received.count() == 2; }));
  EXPECT_EQ(received[0][0].toString(), "kiv://verify?token=abc");
  EXPECT_EQ(received[1][0].toString(), "kiv://verify?token=def");
  EXPECT_EQ(shown.count(), 0);  // a link is handled in the background, no window comes up
}

// Without a system tray a closed window can only come back this way.
TEST(SingleInstanceTest, SecondLaunchWithoutLinksAsksTheFirstToShowItself) {
  const QString name = uniqueName();
  SingleInstance first(name);
  ASSERT_FALSE(first.handOver({}));
  QSignalSpy received(&first, &SingleInstance::linkReceived);
  QSignalSpy shown(&first, &SingleInstance::showRequested);

  for (int launch = 1; launch <= 2; ++launch) {
    SingleInstance again(name);
    EXPECT_TRUE(again.handOver({})) << "launch " << launch;
    ASSERT_TRUE(testing::waitUntil([&] { return shown.count() == launch; })) << "launch " << launch;
  }
  EXPECT_EQ(received.count(), 0);
}

}  // namespace
}  // namespace kiv::tray
