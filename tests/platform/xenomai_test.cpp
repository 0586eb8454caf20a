/*
 * Exercises the simulated real-time task calls from ordinary threads, from created tasks and from
 * threads that turned themselves into tasks. What a call answers depends on the calling thread, so
 * cases run in a fresh thread that is joined before its results are checked. The clock mode, the
 * forced create failures and the counters are shared by the whole process and are reset around the
 * tests that use them.
 */
#include "platform/xenomai.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace {

class Xenomai : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a virtual clock or a pending create failure does not
  // reach the next test.
  void TearDown() override {
    xeno_sim_useVirtualClock(0);
    xeno_sim_failTaskCreates(0);
  }
};

// Plain is a thread unknown to the real-time calls, Task is started through rt_task_start, and
// Shadowed is a std::thread that has called rt_task_shadow.
enum class Context { Plain, Task, Shadowed };

// Lets a std::function serve as a task entry. The task uses the caller's object through the
// pointer, so that object must live until the task is done.
void taskEntry(void* fn) { (*static_cast<std::function<void()>*>(fn))(); }

// Runs fn in a thread of the given kind and waits for it.
void runIn(Context ctx, std::function<void()> fn) {
  if (ctx == Context::Task) {
    RT_TASK task{};
    ASSERT_EQ(rt_task_create(&task, "test task", 1000, 0, T_JOINABLE), 0);
    ASSERT_EQ(rt_task_start(&task, taskEntry, &fn), 0);
    ASSERT_EQ(rt_task_join(&task), 0);
    return;
  }
  std::thread t([&] {
    if (ctx == Context::Shadowed) {
      // A failure here leaves only this lambda, so fn is skipped and the caller's result keeps its
      // starting value.
      ASSERT_EQ(rt_task_shadow(nullptr, nullptr, 0, T_JOINABLE), 0);
    }
    fn();
  });
  t.join();
}

// A plain thread is refused whatever the date. For a task, a date equal to now already counts as
// past and leaves the clock alone, while a later one moves the virtual clock by exactly the
// offset, 7 seconds in the last row.
TEST_F(Xenomai, SleepUntilAnswersByCallerAndDate) {
  struct Row {
    Context ctx;
    int64_t offsetNs;  // date relative to the virtual now
    int result;
    RTIME advanced;  // virtual clock movement
  } rows[] = {
      {Context::Plain, -1, -EPERM, 0},          {Context::Plain, 1000000, -EPERM, 0},
      {Context::Task, -1, -ETIMEDOUT, 0},       {Context::Task, 0, -ETIMEDOUT, 0},
      {Context::Task, 1000000, 0, 1000000},     {Context::Shadowed, -5, -ETIMEDOUT, 0},
      {Context::Shadowed, 7000000000, 0, 7000000000},
  };
  EXPECT_EQ(-EPERM, -1);  // the firmware tests for -1
  xeno_sim_useVirtualClock(1);
  for (const Row& r : rows) {
    RTIME start = rt_timer_read();
    // No row expects 1, so a call that was never made shows up as a mismatch.
    int got = 1;
    runIn(r.ctx, [&] { got = rt_task_sleep_until(start + r.offsetNs); });
    EXPECT_EQ(got, r.result) << static_cast<int>(r.ctx) << " " << r.offsetNs;
    EXPECT_EQ(rt_timer_read() - start, r.advanced) << static_cast<int>(r.ctx) << " " << r.offsetNs;
  }
}

TEST_F(Xenomai, VirtualClockMovesOnlyWhenAdvancedAndNeverBack) {
  xeno_sim_useVirtualClock(1);
  RTIME t0 = rt_timer_read();
  EXPECT_EQ(rt_timer_read(), t0);
  xeno_sim_advance(1500);
  EXPECT_EQ(rt_timer_read(), t0 + 1500);
  // The first sleep takes the clock from t0 + 1500 to t0 + 10000. That makes t0 + 5000 a past
  // date, which is refused without turning the clock back.
  runIn(Context::Task, [&] {
    EXPECT_EQ(rt_task_sleep_until(t0 + 10000), 0);
    EXPECT_EQ(rt_task_sleep_until(t0 + 5000), -ETIMEDOUT);
  });
  EXPECT_EQ(rt_timer_read(), t0 + 10000);
}

TEST_F(Xenomai, RealSleepLastsUntilTheDate) {
  RTIME date = 0;
  int got = 1;
  runIn(Context::Task, [&] {
    // Far enough ahead that a loaded machine does not pass it before the call.
    date = rt_timer_read() + 100000000;
    got = rt_task_sleep_until(date);
  });
  EXPECT_EQ(got, 0);
  EXPECT_GE(rt_timer_read(), date);
  timespec ts;
  // Read straight from the system, to show that the date from rt_timer_read is on the monotonic
  // clock's scale in nanoseconds.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  EXPECT_GE(static_cast<RTIME>(ts.tv_sec) * 1000000000ull + static_cast<RTIME>(ts.tv_nsec), date);
}

TEST_F(Xenomai, TaskRunsItsEntryInARealTimeThreadOfItsOwn) {
  struct Seen {
    // Neither -1, the mode of a thread that is no task, nor 0, a task with no mode bits set, so an
    // entry that never ran is noticed.
    int mode = -2;
    pthread_t thread{};
    size_t stack = 0;
  } seen;
  RT_TASK task{};
  ASSERT_EQ(rt_task_create(&task, "TQ abstime wait task", 1000, 0, T_JOINABLE), 0);
  EXPECT_STREQ(task.name, "TQ abstime wait task");
  ASSERT_EQ(rt_task_start(
                &task,
                [](void* p) {
                  // The entry is a plain function pointer, which a capturing lambda cannot become,
                  // so the record comes in as the argument.
                  auto* s = static_cast<Seen*>(p);
                  s->mode = xeno_sim_threadMode();
                  s->thread = pthread_self();
                  pthread_attr_t a;
                  if (pthread_getattr_np(pthread_self(), &a) == 0) {
                    pthread_attr_getstacksize(&a, &s->stack);
                    pthread_attr_destroy(&a);
                  }
                },
                &seen),
            0);
  // Refused whether or not the entry has already returned, since the task has not been joined yet.
  EXPECT_EQ(rt_task_start(&task, taskEntry, nullptr), -EBUSY);
  // The task fills seen from its own thread, so nothing may read it before the join.
  ASSERT_EQ(rt_task_join(&task), 0);
  EXPECT_EQ(seen.mode, 0);
  EXPECT_FALSE(pthread_equal(seen.thread, pthread_self()));
  EXPECT_GE(seen.stack, 64u * 1024) << "a 1000-byte request still gets a usable stack";
  EXPECT_EQ(rt_task_join(&task), -EINVAL);
  EXPECT_EQ(xeno_sim_threadMode(), -1);
}

TEST_F(Xenomai, LifecycleErrors) {
  RT_TASK task{};
  // Priorities 100 and -1 lie just outside the accepted range.
  EXPECT_EQ(rt_task_create(&task, nullptr, 0, 100, 0), -EINVAL);
  EXPECT_EQ(rt_task_create(&task, nullptr, 0, -1, 0), -EINVAL);
  EXPECT_EQ(rt_task_create(nullptr, nullptr, 0, 0, 0), -EINVAL);
  EXPECT_EQ(rt_task_start(&task, taskEntry, nullptr), -EINVAL) << "never created";

  ASSERT_EQ(rt_task_create(&task, "deleted", 0, 0, T_JOINABLE), 0);
  EXPECT_EQ(rt_task_delete(&task), 0);
  EXPECT_EQ(rt_task_start(&task, taskEntry, nullptr), -EINVAL);
  EXPECT_EQ(rt_task_delete(&task), -EINVAL);

  // Only the next create fails; the one after it succeeds with the same record.
  xeno_sim_failTaskCreates(1);
  EXPECT_EQ(rt_task_create(&task, "x", 0, 0, 0), -ENOMEM);
  ASSERT_EQ(rt_task_create(&task, "not joinable", 0, 0, 0), 0);
  static std::function<void()> nothing = [] {};  // outlives the detached task
  ASSERT_EQ(rt_task_start(&task, taskEntry, &nothing), 0);
  EXPECT_EQ(rt_task_join(&task), -EINVAL);
  EXPECT_EQ(rt_task_delete(&task), -EBUSY);
}

TEST_F(Xenomai, ShadowAndModeSwitchesAreCountedNoOps) {
  xeno_sim_resetCounters();
  // A thread of its own, because the shadowing sticks to the thread and the test's main thread
  // must stay an ordinary one.
  std::thread t([] {
    EXPECT_EQ(rt_task_set_mode(0, T_PRIMARY, nullptr), -EPERM) << "not yet a real-time task";
    EXPECT_EQ(xeno_sim_threadMode(), -1);
    EXPECT_EQ(rt_task_shadow(nullptr, nullptr, 100, 0x400), -EINVAL);
    EXPECT_EQ(rt_task_shadow(nullptr, nullptr, 0, 0x400), 0);
    EXPECT_EQ(rt_task_shadow(nullptr, nullptr, 0, 0x400), -EBUSY);
    int old = -1;
    // The first argument holds the bits to clear and the second those to set, while old receives
    // the mode from before the call. 0x40200 is T_WARNSW and T_PRIMARY together.
    EXPECT_EQ(rt_task_set_mode(0, 0x40200, &old), 0);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(xeno_sim_threadMode(), T_WARNSW | T_PRIMARY);
    EXPECT_EQ(rt_task_set_mode(0x40200, 0, &old), 0);
    EXPECT_EQ(old, 0x40200);
    EXPECT_EQ(xeno_sim_threadMode(), 0);
    EXPECT_EQ(rt_task_set_mode(0, 0x1, nullptr), -EINVAL);
  });
  t.join();
  XenoSimCounters c = xeno_sim_counters();
  // Refused calls count as well: of three shadow calls one succeeded, and of four mode changes two
  // did.
  EXPECT_EQ(c.shadows, 3u);
  EXPECT_EQ(c.modeChanges, 4u);
  EXPECT_EQ(c.tasksCreated, 0u);
  xeno_sim_resetCounters();
  EXPECT_EQ(xeno_sim_counters().shadows, 0u);
}

TEST_F(Xenomai, ShadowFillsAGivenRecord) {
  std::thread t([] {
    RT_TASK me{};
    ASSERT_EQ(rt_task_shadow(&me, "sampler", 0, 0), 0);
    EXPECT_STREQ(me.name, "sampler");
    EXPECT_TRUE(pthread_equal(me.thread, pthread_self()));
  });
  t.join();
}

}  // namespace
