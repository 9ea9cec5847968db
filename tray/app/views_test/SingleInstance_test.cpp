#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUuid>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

TEST(SingleInstanceTest, SecondLaunchHandsItsLinksToTheFirst) {
  const QString name = "kiv-tray-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  SingleInstance first(name);
  ASSERT_FALSE(first.handOver({}));  // nobody there yet: this one listens
  QSignalSpy received(&first, &SingleInstance::messageReceived);

  SingleInstance second(name);
  EXPECT_TRUE(second.handOver({"kiv://verify?token=abc", "kiv://verify?token=def"}));
  ASSERT_TRUE(testing::waitUntil([&] { return received.count() == 2; }));
  EXPECT_EQ(received[0][0].toString(), "kiv://verify?token=abc");
  EXPECT_EQ(received[1][0].toString(), "kiv://verify?token=def");
}

}  // namespace
}  // namespace kiv::tray
