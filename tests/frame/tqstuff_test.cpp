#include "frame/tqstuff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "platform/tqpath.h"
#include "platform/xenomai.h"
#include "tests/support/debug_output.h"
#include "tests/support/test_support.h"

namespace {

using dfwtest::debugOutput;

class Tqstuff : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_historyClear();
    // A serve counts down or runs one slot, so two slots need at least two serves. The largest
    // period makes a waiting call due at once, and the spare rounds catch a call that queues
    // itself again.
    for (int i = 0; i < 4; ++i) tqstuff_serveDeferredCall(UINT32_MAX);  // leave both slots empty
  }
  // Undone here and not at the end of a test, because a failed ASSERT leaves the test body early
  // and would pass the virtual clock or a forced task failure on to the next test.
  void TearDown() override {
    xeno_sim_useVirtualClock(0);
    xeno_sim_failTaskCreates(0);
    tqdebug_disable();
  }
  // Index 0 is the newest entry: callers run several commands without clearing the history and
  // still expect the latest one here.
  std::string lastCommand() {
    char out[kShellTextRoom];
    return shell_historyGet(0, out, sizeof out) == 0 ? std::string(out) : std::string("<none>");
  }
  dfwtest::TempRoot root;
};

// ---- shell commands ----

TEST_F(Tqstuff, CommandLengthLimit) {
  struct Row {
    size_t length;
    int result;
  } rows[] = {{510, 7 << 8}, {511, -200}, {4000, -200}};
  for (const Row& r : rows) {
    // "exit 7" has 6 characters, so the padding brings the command to exactly r.length. At 510 the
    // shell runs it and answers 7 << 8 = 1792, the wait status of exit code 7; at 511 it is
    // refused with -200.
    std::string cmd = "exit 7" + std::string(r.length - 6, ' ');
    shell_historyClear();
    EXPECT_EQ(tqstuffSystem(cmd.c_str()), r.result) << r.length;
    EXPECT_EQ(shell_historyCount(), r.result == -200 ? 0u : 1u) << "a refused command runs nothing";
  }
}

TEST_F(Tqstuff, AnswersTheWaitStatus) {
  struct Row {
    const char* cmd;
    bool exited;
    int code;  // exit status or signal
  } rows[] = {{"true", true, 0}, {"exit 3", true, 3}, {"false | true", true, 0}, {"kill -TERM $$", false, SIGTERM}};
  // The result is a raw wait status, to be taken apart with the W macros. A pipeline answers with
  // its last command, so "false | true" gives 0. "kill -TERM $$" ends the shell itself, which
  // yields a signal and no exit code.
  for (const Row& r : rows) {
    int status = tqstuffSystem(r.cmd);
    if (r.exited) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == r.code) << r.cmd << " " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.code) << r.cmd << " " << status;
    }
    EXPECT_EQ(lastCommand(), r.cmd);
  }
}

TEST_F(Tqstuff, CommandsReachOnlyTheStandIns) {
  struct Row {
    const char* cmd;
    const char* recorded;  // by the stand-in
  } rows[] = {
      {"iptables -t nat -L", "iptables -t nat -L\n"},
      {"/etc/init.d/ifplugd.init stop", "ifplugd.init stop\n"},
      {"route -n | grep 'UG' > /dev/null; true", "route -n\n"},
      {"ifconfig eth0 | sed -n 's/.*HWaddr //p' > /dev/null", "ifconfig eth0\n"},
      {"/root/janitor.sh", "janitor.sh\n"},
  };
  for (const Row& r : rows) {
    root.remove("/var/log/commands");
    EXPECT_EQ(tqstuffSystem(r.cmd), 0) << r.cmd;
    EXPECT_EQ(root.commands(), r.recorded) << r.cmd;
  }
  // pwd -P resolves symbolic links on both sides, so two spellings of the same directory compare
  // equal. Exit code 5 can come only from the last command; a failed comparison would give 1.
  EXPECT_EQ(tqstuffSystem("[ \"$(pwd -P)\" = \"$(cd \"$DEVICEFW_ROOT\" && pwd -P)\" ] && exit 5"), 5 << 8)
      << "runs in the data root";
}

TEST_F(Tqstuff, ArgumentVectorForm) {
  const char* redirect[] = {"/bin/iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "--dport", "18",
                            "-j", "REDIRECT", "--to-ports", "2018", nullptr};
  EXPECT_EQ(tqstuffSystemArgv(redirect), 0);
  EXPECT_EQ(root.commands(), "iptables -t nat -A PREROUTING -p tcp --dport 18 -j REDIRECT --to-ports 2018\n");
  EXPECT_EQ(lastCommand(), "/bin/iptables -t nat -A PREROUTING -p tcp --dport 18 -j REDIRECT --to-ports 2018");

  const char* missing[] = {"/bin/nosuch", nullptr};
  EXPECT_EQ(tqstuffSystemArgv(missing), -1);
  // The limit applies to the joined text. "/bin/iptables" has 13 characters and big has 497, so
  // big.c_str() + 1 gives 13 + 1 + 496 = 510, which fits, and the whole of big gives 511, which is
  // refused.
  std::string big(510 - std::strlen("/bin/iptables"), 'x');
  const char* fits[] = {"/bin/iptables", big.c_str() + 1, nullptr};
  EXPECT_EQ(tqstuffSystemArgv(fits), 0) << "510 characters joined";
  const char* tooLong[] = {"/bin/iptables", big.c_str(), nullptr};
  EXPECT_EQ(tqstuffSystemArgv(tooLong), -200);
  const char* none[] = {nullptr};
  EXPECT_EQ(tqstuffSystemArgv(none), -1);
}

// ---- file-system switches ----

TEST_F(Tqstuff, SwitchesRunTheirStandInsAndFlipTheFlag) {
  struct Row {
    int (*fn)();
    const char* recorded;
    TqPathClass cls;
    bool writable;
    const char* message;
  } rows[] = {
      {tqstuffWriteTq, "write_tq\n", TQPATH_TQ, true,
       "# tqstuffWriteTq(): Tolvane file system is now writeable (vulnerable) #\n"},
      {tqstuffProtectTq, "protect_tq\n", TQPATH_TQ, false,
       "# tqstuffProtectTq(): Tolvane file system is now read-only (safe)     #\n"},
      {tqstuffWriteRoot, "write_root\n", TQPATH_ROOT, true,
       "# tqstuffWriteRoot(): Root file system is now writeable (vulnerable)  #\n"},
      {tqstuffProtectRoot, "protect_root\n", TQPATH_ROOT, false,
       "# tqstuffProtectRoot(): Root file system is now read-only (safe)      #\n"},
  };
  const std::string hashes(71, '#');
  // The order of the rows matters: a switch runs its script only when its write count leaves or
  // reaches 0, so each protect needs the write before it.
  for (const Row& r : rows) {
    root.remove("/var/log/commands");
    // Starts at a value that is neither success nor an expected error, so a result that was not
    // assigned cannot pass.
    int result = -5;
    std::string out = debugOutput([&] { result = r.fn(); });
    EXPECT_EQ(result, 0) << r.recorded;
    EXPECT_EQ(root.commands(), r.recorded);
    EXPECT_EQ(tqpath_writable(r.cls), r.writable) << r.recorded;
    std::string box = "\n" + hashes + "\n" + r.message + hashes + "\n\n";
    EXPECT_NE(out.find(box), std::string::npos) << out;
  }
}

// Each file system has its own count, and a script runs only on the change 0 to 1 or 1 to 0. The
// first six steps take the count for TQPATH_TQ through 1, 2, 1, 0, 0, 1. Had the fifth step gone
// to -1, the sixth would end at 0 and run no script.
TEST_F(Tqstuff, WriteBracketIsCounted) {
  struct Step {
    int (*fn)();
    const char* ran;  // stand-in run by this step, or ""
    bool tq, rootFs;  // writable afterwards
  } steps[] = {
      {tqstuffWriteTq, "write_tq\n", true, false},
      {tqstuffWriteTq, "", true, false},
      {tqstuffProtectTq, "", true, false},  // the other writer is still inside
      {tqstuffProtectTq, "protect_tq\n", false, false},
      {tqstuffProtectTq, "", false, false},  // never below 0
      {tqstuffWriteTq, "write_tq\n", true, false},
      {tqstuffWriteRoot, "write_root\n", true, true},
      {tqstuffWriteRoot, "", true, true},
      {tqstuffProtectTq, "protect_tq\n", false, true},
      {tqstuffProtectRoot, "", false, true},
      {tqstuffProtectRoot, "protect_root\n", false, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    root.remove("/var/log/commands");
    EXPECT_EQ(steps[i].fn(), 0) << "step " << i;
    EXPECT_EQ(root.commands(), steps[i].ran) << "step " << i;
    EXPECT_EQ(tqpath_writable(TQPATH_TQ), steps[i].tq) << "step " << i;
    EXPECT_EQ(tqpath_writable(TQPATH_ROOT), steps[i].rootFs) << "step " << i;
  }
}

TEST_F(Tqstuff, SwitchWithoutItsScriptAnswersMinusOneSilently) {
  struct Row {
    const char* script;
    int (*fn)();
    mode_t mode;  // of the script left in place; 0: removed
  } rows[] = {
      {"/bin/write_tq", tqstuffWriteTq, 0},
      {"/bin/write_tq", tqstuffWriteTq, 0644},
      {"/bin/protect_root", tqstuffProtectRoot, 0},
  };
  // The script is checked even if there is nothing to protect: the last row calls
  // tqstuffProtectRoot without a write before it and still expects -1.
  for (const Row& r : rows) {
    if (r.mode == 0) {
      root.remove(r.script);
    } else {
      ASSERT_EQ(chmod(root.host(r.script).c_str(), r.mode), 0);
    }
    int result = 0;
    std::string out = debugOutput([&] { result = r.fn(); });
    EXPECT_EQ(result, -1) << r.script;
    EXPECT_EQ(out, "") << r.script;
    EXPECT_EQ(root.commands(), "") << r.script;
    // Puts the scripts back in working order. The second row needs the file that the first one
    // removed, and the write after the loop needs its execute permission again.
    ASSERT_EQ(tqpath_prepare_root(), 0);
  }
  // The failed write left the count at 0: the next write runs its script.
  EXPECT_EQ(tqstuffWriteTq(), 0);
  // Brings the write count back to 0, since it is shared with the tests that run later.
  EXPECT_EQ(tqstuffProtectTq(), 0);
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
}

TEST_F(Tqstuff, TtyMessageGoesToTheConsoleBelowTheDataRoot) {
  tqstuffTTYMessage("booting");
  tqstuffTTYMessage("ready");
  EXPECT_EQ(root.read("/dev/ttyS0"), "booting\nready\n");
}

TEST(TqstuffPaths, ClassesOfLogicalPaths) {
  struct Row {
    const char* path;
    int temp, tq, rootFs;
  } rows[] = {
      {"/tolvane/temp/x", 1, 0, 0},        {"/media/ram/gateway", 1, 0, 0}, {"/tolvane/cust/sav1", 0, 1, 0},
      {"/etc/network/interfaces", 0, 0, 1}, {"/root/kandelwisp.tar", 0, 0, 1}, {"/dev/ttyS0", 0, 0, 1},
      {"/tolvane", 0, 0, 1},               {"/tolvane/temp", 0, 1, 0},
  };
  // The three classes exclude each other, so each row has a single 1. The temp class needs
  // something below the directory: "/tolvane/temp/x" is temp, but "/tolvane/temp" is not, and
  // "/tolvane" alone belongs to the root file system.
  for (const Row& r : rows) {
    EXPECT_EQ(tqstuffIsTempFile(r.path), r.temp) << r.path;
    EXPECT_EQ(tqstuffIsTqFile(r.path), r.tq) << r.path;
    EXPECT_EQ(tqstuffIsRootFile(r.path), r.rootFs) << r.path;
  }
}

// ---- threads ----

struct StackProbe {
  size_t stack = 0;
};

// Runs on the new thread and reads the stack size it really received, not the one requested. If
// the attributes cannot be read, stack stays 0 and the caller's minimum check fails. The caller
// must join before it reads the probe.
void* probeStack(void* p) {
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &static_cast<StackProbe*>(p)->stack);
    pthread_attr_destroy(&a);
  }
  return nullptr;
}

TEST(TqstuffThreads, SmallStackRequestsGetAUsableStack) {
  StackProbe probe;
  pthread_t thread;
  ASSERT_EQ(tqstuffPthreadCreate(&thread, probeStack, &probe, 16384), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
#if defined(__arm__)
  EXPECT_GE(probe.stack, 16384u);
#else
  EXPECT_GE(probe.stack, kTqstuffHostStackFloor);
#endif
}

TEST(TqstuffThreads, FailedCreationIsReported) {
  StackProbe probe;
  pthread_t thread;
  int result = 0;
  // No address space can hold a stack of this size, so creation fails and there is no thread to
  // join.
  std::string out = debugOutput([&] { result = tqstuffPthreadCreate(&thread, probeStack, &probe, SIZE_MAX - 1024); });
  EXPECT_EQ(result, -200);
  EXPECT_NE(out.find("tqstuffPthreadCreate() error: "), std::string::npos) << out;
}

TEST(TqstuffMemory, PrintsVirtualSizeAndLockedMemory) {
  std::string out = debugOutput([] { tqstuff_printMemoryUsage(); });
  unsigned long vm = 0;
  int mlocked = -1, end = 0;
  // %n stores how many characters were consumed and is not counted in sscanf's result, so 2 means
  // both numbers were read. Comparing end with the length then shows that nothing else was
  // printed.
  ASSERT_EQ(std::sscanf(out.c_str(), "tqstuff_printMemoryUsage(): VM %lu, mlocked %d\n%n", &vm, &mlocked, &end), 2) << out;
  EXPECT_EQ(static_cast<size_t>(end), out.size()) << out;
  EXPECT_GE(mlocked, 0);
}

// ---- real-time deadlines ----

TEST_F(Tqstuff, DeadlinesCountMicroseconds) {
  xeno_sim_useVirtualClock(1);
  // Virtual time moves only when something waits, so now stays exact for all the comparisons
  // below.
  tq_abstime now = tq_abstime_now();
  tq_abstime d = 0;
  tq_abstime_setnew(&d, 5);
  EXPECT_EQ(d, now + 5000);
  tq_abstime_setnew(&d, UINT32_MAX);
  // The ull suffix matters: UINT32_MAX * 1000 would wrap in 32 bits.
  EXPECT_EQ(d, now + UINT32_MAX * 1000ull);
  d = now + 10000000;
  // 5 us would give now + 5000, earlier than the deadline already set, so that one stays. 20000 us
  // gives now + 20000000, which is later and replaces it.
  tq_abstime_setmin(&d, 5);
  EXPECT_EQ(d, now + 10000000) << "keeps the later deadline";
  tq_abstime_setmin(&d, 20000);
  EXPECT_EQ(d, now + 20000000);
  EXPECT_EQ(tq_abstime_ms(), now / 1000000);
  EXPECT_DOUBLE_EQ(tq_abstime2tq_time(1500000000), 1.5);
}

enum class Caller { Plain, RealTime };

// Runs fn to its end on a fresh thread or a fresh real-time task, so arg may point to a local of
// the caller. A failed ASSERT here leaves only this helper; the calling test goes on.
void inCaller(Caller c, void (*fn)(void*), void* arg) {
  if (c == Caller::Plain) {
    std::thread t(fn, arg);
    t.join();
    return;
  }
  RT_TASK task{};
  ASSERT_EQ(rt_task_create(&task, "caller", 0, 0, T_JOINABLE), 0);
  ASSERT_EQ(rt_task_start(&task, fn, arg), 0);
  ASSERT_EQ(rt_task_join(&task), 0);
}

TEST_F(Tqstuff, WaitOnAPastDeadlineReturnsAtOnce) {
  xeno_sim_useVirtualClock(1);
  for (Caller c : {Caller::Plain, Caller::RealTime}) {
    xeno_sim_resetCounters();
    tq_abstime before = tq_abstime_now();
    // One nanosecond in the past is enough; an unchanged virtual clock afterwards proves that
    // nothing waited.
    tq_abstime deadline = before - 1;
    inCaller(c, [](void* d) { tq_abstime_wait(*static_cast<tq_abstime*>(d)); }, &deadline);
    EXPECT_EQ(tq_abstime_now(), before) << static_cast<int>(c);
    EXPECT_EQ(xeno_sim_counters().tasksCreated, 1u) << "plain: the wait task; real-time: only the caller";
  }
}

TEST_F(Tqstuff, DelayWaitsAtLeastTheMicroseconds) {
  xeno_sim_useVirtualClock(1);
  struct Row {
    uint32_t us;
    Caller caller;
  } rows[] = {{1, Caller::Plain},          {1000, Caller::Plain}, {2000000, Caller::Plain},
              {UINT32_MAX, Caller::Plain}, {50000, Caller::RealTime}};
  // UINT32_MAX us is about 71 minutes, practical only in virtual time. A plain thread needs a task
  // created to wait in, while a real-time caller waits in its own, so the count is 1 in both
  // cases.
  for (const Row& r : rows) {
    xeno_sim_resetCounters();
    tq_abstime before = tq_abstime_now();
    uint32_t us = r.us;
    inCaller(r.caller, [](void* p) { tqstuff_delay_us(*static_cast<uint32_t*>(p)); }, &us);
    EXPECT_GE(tq_abstime_now() - before, r.us * 1000ull) << r.us;
    EXPECT_EQ(xeno_sim_counters().tasksCreated, 1u) << "the wait task or the caller's own task";
  }
}

// CLOCK_MONOTONIC is not moved when the system time is set, so differences are real elapsed time.
uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST_F(Tqstuff, RealDelayLastsAtLeastWhatWasAsked) {
  struct Row {
    uint32_t us;
    int failedCreates;  // forces the nanosleep fallback
  } rows[] = {{20000, 0}, {10000, 1}};
  for (const Row& r : rows) {
    xeno_sim_failTaskCreates(r.failedCreates);
    uint64_t start = monotonicNs();
    tqstuff_delay_us(r.us);
    // Only the lower bound is checked, because a busy machine may wake the thread much later.
    EXPECT_GE(monotonicNs() - start, r.us * 1000ull) << r.us;
  }
}

// ---- deferred calls ----

struct CallLog {
  int calls[4] = {};
  uintptr_t lastArgument = 0;
  int servedAt[4] = {};  // serve number of each argument's call
  int serve = 0;
} callLog;

void record(uintptr_t argument) {
  callLog.lastArgument = argument;
  // Small arguments index the arrays; a pointer passed as argument is kept only in lastArgument.
  if (argument < 4) {
    callLog.calls[argument]++;
    callLog.servedAt[argument] = callLog.serve;
  }
}
// Differs from record only in its address, to show that a repeat is recognized by function and
// argument together.
void other(uintptr_t) {}

class TqstuffDeferred : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) tqstuff_serveDeferredCall(UINT32_MAX);  // leave both slots empty
    // Cleared after the slots are emptied, since a leftover call may still write to the log.
    callLog = CallLog{};
  }
  void TearDown() override { tqdebug_disable(); }
  void serveTimes(int n, uint32_t period = 250000) {
    for (int i = 0; i < n; ++i) {
      // Counted before serving, so servedAt numbers start at 1 and 0 means never called.
      ++callLog.serve;
      tqstuff_serveDeferredCall(period);
    }
  }
};

TEST_F(TqstuffDeferred, ZeroDelayRunsBeforeReturning) {
  std::string out = debugOutput([] { EXPECT_EQ(tqstuff_deferredCall(record, 1, 0), 0); });
  EXPECT_EQ(callLog.calls[1], 1);
  EXPECT_EQ(out, "tqstuff_deferredCall(): executed immediate call, returning 0\n");
  EXPECT_EQ(tqstuff_serveDeferredCall(UINT32_MAX), 0) << "no slot was used";
}

TEST_F(TqstuffDeferred, TwoSlotsThenOutOfMemory) {
  EXPECT_EQ(tqstuff_deferredCall(record, 1, 1000), 0);
  EXPECT_EQ(tqstuff_deferredCall(record, 2, 1000), 0);
  std::string out = debugOutput([] { EXPECT_EQ(tqstuff_deferredCall(other, 1, 1000), -321); });
  EXPECT_EQ(out, "tqstuff_deferredCall(): can't queue deferred call, returning TQ_E_OUT_OF_MEMORY\n");
  EXPECT_EQ(tqstuff_deferredCall(record, 2, 5000), 0) << "identical to slot 1";
  // Slot 0 runs in the first serve and slot 1 in the second; the other two serves must not run
  // anything again.
  serveTimes(4);
  EXPECT_EQ(callLog.calls[1], 1);
  EXPECT_EQ(callLog.calls[2], 1);
  EXPECT_EQ(callLog.servedAt[2], 2) << "slot 1 kept its delay of 1000";
}

TEST_F(TqstuffDeferred, RepeatOfSlotZeroKeepsItsDelayAndTakesNoSlot) {
  EXPECT_EQ(tqstuff_deferredCall(record, 1, 600000), 0);
  std::string out = debugOutput([] { EXPECT_EQ(tqstuff_deferredCall(record, 1, 100), 0); });
  EXPECT_EQ(out,
            "tqstuff_deferredCall(): updating queued call\n"
            "tqstuff_deferredCall(): queued or updated deferred call, returning 0\n");
  EXPECT_EQ(tqstuff_deferredCall(record, 2, 100), 0) << "slot 1 is still free";
  EXPECT_EQ(tqstuff_deferredCall(record, 3, 100), -321);
  // Slot 0 goes from 600000 to 350000 to 100000 and runs in serve 3; with the repeated request's
  // delay of 100 it would have run in serve 1. Slot 1 follows in serve 4.
  serveTimes(4);
  EXPECT_EQ(callLog.servedAt[1], 3) << "600,000 us with a 250,000 us period";
  EXPECT_EQ(callLog.servedAt[2], 4);
  EXPECT_EQ(callLog.calls[1], 1);
}

TEST_F(TqstuffDeferred, OnlyTheChosenSlotCountsDown) {
  EXPECT_EQ(tqstuff_deferredCall(record, 1, 600000), 0);
  EXPECT_EQ(tqstuff_deferredCall(record, 2, 600000), 0);
  // Serves 1 to 3 use up slot 0 and serves 4 to 6 slot 1. If both counted down together, slot 1
  // would run in serve 4. The seventh serve finds nothing.
  serveTimes(7);
  EXPECT_EQ(callLog.servedAt[1], 3);
  EXPECT_EQ(callLog.servedAt[2], 6) << "slot 1 waited while slot 0 was busy";
  EXPECT_EQ(callLog.calls[1] + callLog.calls[2], 2);
}

TEST_F(TqstuffDeferred, ArgumentIsPointerSized) {
  static int target;
  const uintptr_t pointer = reinterpret_cast<uintptr_t>(&target);
  EXPECT_EQ(tqstuff_deferredCall(record, pointer, 10), 0);
  EXPECT_EQ(tqstuff_serveDeferredCall(250000), 1);
  EXPECT_EQ(callLog.lastArgument, pointer);
}

// Queues itself from inside its own call, once. The slot must be free by then: if the running
// entry were still there, the new request would count as a repeat of it and could be lost with it.
void requeue(uintptr_t argument) {
  callLog.calls[argument]++;
  if (callLog.calls[argument] < 2) {
    EXPECT_EQ(tqstuff_deferredCall(requeue, argument, 10), 0);
  }
}

TEST_F(TqstuffDeferred, CalledFunctionMayQueueItselfAgain) {
  EXPECT_EQ(tqstuff_deferredCall(requeue, 3, 10), 0);
  EXPECT_EQ(tqstuff_serveDeferredCall(250000), 1);
  EXPECT_EQ(tqstuff_serveDeferredCall(250000), 1) << "the second request was kept";
  EXPECT_EQ(callLog.calls[3], 2);
  EXPECT_EQ(tqstuff_serveDeferredCall(250000), 0);
}

// ---- random numbers and the potentiometer grid ----

TEST(TqstuffRandom, IntegersStayInTheirRange) {
  // The full 32-bit range has 2^32 values, one more than a 32-bit span can count, and the last row
  // ends at INT32_MAX, where a step past the end overflows.
  struct Row {
    int32_t low, high;
  } rows[] = {{0, 0}, {0, 1}, {-5, 5}, {1000, 1003}, {INT32_MIN, INT32_MAX}, {INT32_MAX - 1, INT32_MAX}};
  for (const Row& r : rows) {
    bool seenLow = false, seenHigh = false;
    for (int i = 0; i < 2000; ++i) {
      int32_t v = tqstuff_getRandomNumber(r.low, r.high);
      ASSERT_GE(v, r.low);
      ASSERT_LE(v, r.high);
      seenLow |= v == r.low;
      seenHigh |= v == r.high;
    }
    // Widened first because INT32_MAX - INT32_MIN does not fit in 32 bits. Both ends are expected
    // only for narrow ranges: with at most 11 values, 2000 draws practically cannot miss one.
    if (static_cast<int64_t>(r.high) - r.low < 16) {
      EXPECT_TRUE(seenLow && seenHigh) << r.low << ".." << r.high;
    }
  }
}

TEST(TqstuffRandom, GaussianDeviates) {
  EXPECT_EQ(tqstuff_randn(3.5f, 0.0f), 3.5f);
  EXPECT_EQ(tqstuff_randn(3.5f, 0.0f), 3.5f) << "the spare deviate too";
  constexpr int kN = 20000;
  double sum = 0, sumSq = 0;
  for (int i = 0; i < kN; ++i) {
    float v = tqstuff_randn(10.0f, 2.0f);
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LT(std::fabs(v - 10.0f), 2.0f * 8);
    sum += v;
    sumSq += static_cast<double>(v) * v;
  }
  double mean = sum / kN;
  double sd = std::sqrt(sumSq / kN - mean * mean);
  // The mean of 20000 draws with deviation 2 has a standard error of about 0.014, and the measured
  // deviation one of about 0.01, so a tolerance of 0.1 does not fail by chance.
  EXPECT_NEAR(mean, 10.0, 0.1);
  EXPECT_NEAR(sd, 2.0, 0.1);
}

// The grid starts at 538 and rises in steps of 244 to 249906 = 538 + 1022 * 244. The midpoint 538
// + 122 = 660 rounds up, 659 rounds down. Values outside are limited to the ends, so 250028, half
// a step above the top, stays at 249906, and NaN gives the lowest value.
TEST(TqstuffResistance, RoundsToThePotentiometerGrid) {
  struct Row {
    double ohms, expected;
  } rows[] = {
      {538, 538},         {659, 538},           {660, 782},     {300, 538},        {-1e9, 538},
      {10000000, 249906}, {249906, 249906},     {250028, 249906}, {249905, 249906}, {1025, 1026},
      {NAN, 538},         {INFINITY, 249906},
  };
  for (const Row& r : rows) EXPECT_EQ(roundResistance(r.ohms), r.expected) << r.ohms;
}

}  // namespace
