/*
 * Timing tests of Debouncer: coalescing a burst, scheduling again after a run, triggers from
 * another thread, and dropping on destruction.
 */
#include "sync/Debouncer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <thread>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Three triggers 200 ms apart with a 500 ms delay: the first two are replaced, and only the third
// runs, about 500 ms after it.
TEST(DebouncerTest, BurstRunsOnceAfterTheLastTrigger) {
  Debouncer debouncer(500ms);
  QList<int> ran;
  QElapsedTimer sinceLast;
  qint64 delay = -1;
  for (int i = 1; i <= 3; ++i) {
    debouncer.debounce([&, i] {
      ran.append(i);
      delay = sinceLast.elapsed();
    });
    sinceLast.start();
    if (i < 3) QTest::qWait(200);
  }
  ASSERT_TRUE(waitUntil([&] { return !ran.isEmpty(); }, 3s));
  QTest::qWait(700);
  EXPECT_EQ(ran, QList<int>{3});
  // The bounds allow for timer and scheduling slack around the 500 ms delay.
  EXPECT_GE(delay, 480);
  EXPECT_LE(delay, 800);
}

TEST(DebouncerTest, TriggerAfterRunSchedulesAgain) {
  Debouncer debouncer(30ms);
  int runs = 0;
  debouncer.debounce([&] { ++runs; });
  ASSERT_TRUE(waitUntil([&] { return runs == 1; }, 2s));
  debouncer.debounce([&] { ++runs; });
  ASSERT_TRUE(waitUntil([&] { return runs == 2; }, 2s));
}

// Five triggers from a plain thread are queued to the test thread and coalesce there into one run.
TEST(DebouncerTest, TriggersFromOtherThreadsRunOnTheDebouncersThread) {
  Debouncer debouncer(30ms);
  std::atomic<int> runs = 0;
  QThread* ranOn = nullptr;
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) {
      debouncer.debounce([&] {
        ++runs;
        ranOn = QThread::currentThread();
      });
    }
  });
  other.join();
  ASSERT_TRUE(waitUntil([&] { return runs > 0; }, 2s));
  QTest::qWait(100);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, QThread::currentThread());
}

// The debouncer goes out of scope before its 20 ms delay ends, so its timer goes with it and the
// action never runs.
TEST(DebouncerTest, DestroyingDropsTheScheduledAction) {
  bool ran = false;
  {
    Debouncer debouncer(20ms);
    debouncer.debounce([&] { ran = true; });
  }
  QTest::qWait(100);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kiv::tray
