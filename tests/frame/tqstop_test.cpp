// The stop request: counted only while a run is active, ends waits at once,
// cancels a blocked capture, and tells the stopped run's thread once.
#include "frame/tqstop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int cancels = 0;

TEST(TqStop, ARequestWithoutARunIsDropped) {
  tqstop_request();
  EXPECT_EQ(tqstop_active(), 0);
  const TqStopRun run;
  EXPECT_EQ(tqstop_requested(), 0);
  EXPECT_EQ(tqstop_waitUs(1000), 0);
}

TEST(TqStop, ARequestEndsAWaitAndCancelsOnceForNestedRuns) {
  cancels = 0;
  tqstop_setCancelHook([](void*) { ++cancels; }, nullptr);
  {
    const TqStopRun outer;
    {
      const TqStopRun inner;
      std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tqstop_request();
      });
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(tqstop_waitUs(20000000), 1);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      other.join();
    }
    EXPECT_EQ(tqstop_takeStopped(), 1);
    EXPECT_EQ(tqstop_takeStopped(), 0);
    // Still requested: the outer run has not ended.
    EXPECT_EQ(tqstop_requested(), 1);
  }
  EXPECT_EQ(tqstop_takeStopped(), 1);
  EXPECT_EQ(tqstop_requested(), 0);
  EXPECT_EQ(cancels, 1);
  tqstop_setCancelHook(nullptr, nullptr);
  // The next run starts clear.
  const TqStopRun next;
  EXPECT_EQ(tqstop_requested(), 0);
}

}  // namespace
