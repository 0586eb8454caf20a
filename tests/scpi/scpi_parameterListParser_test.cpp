// List streaming: the eight LIST handlers called directly (set modes, clamping,
// errors, limit queries, chunking) and through the command tree and the
// executor on a 1024-byte link (pieces of an overlong list, chunks joined into
// one reply, device clear, no allocation).
#include "scpi/scpi_parameterListParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"

namespace {

// ---- fake device ------------------------------------------------------------

struct SetCall {
  // Modes as the handlers use them in the expectations below: 0 begins a list, 1 appends one
  // value, 2 commits and 3 discards.
  uint32_t mode;
  double value;  // 0 when the mode carries none
  bool operator==(const SetCall&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison of call logs
// shows modes and values instead of raw bytes.
void PrintTo(const SetCall& c, std::ostream* os) { *os << "{" << c.mode << ", " << c.value << "}"; }

// Log shared by the recording setters and the tests. SetUp clears it, and runSetRow clears it
// again because one test runs many rows.
std::vector<SetCall> setCalls;
// The index counts from 0, so -1 never matches and no append is refused.
int32_t failAppendAt = -1;  // index of the mode-1 call that fails with -222
int32_t beginResult = 0;
int32_t commitResult = 0;
std::vector<double> elements;  // what the element getters answer
// The getters return pointers, so their results need storage that outlives the call. Each call
// overwrites the answer of the one before it.
tq_freq freqElement;
tq_pow powElement;
tq_time timeElement;
tq_time minTime = 1e-3;
tq_time maxTime = 1.0;

// Common body of the recording setters. A refused call is logged too: with failAppendAt 1 and the
// list "-10,5,7", the log shows -10 and 5, and the 5 gets -222. Mode 3 falls through to 0, so a
// discard succeeds.
int32_t recordSet(uint32_t mode, double value) {
  int32_t appended = 0;
  // Counted before the push below, so the sum is the zero-based index of the append now being
  // made.
  for (const SetCall& c : setCalls) appended += c.mode == 1 ? 1 : 0;
  setCalls.push_back({mode, value});
  if (mode == 0) return beginResult;
  if (mode == 2) return commitResult;
  if (mode == 1 && appended == failAppendAt) return -222;
  return 0;
}

// A null pointer is logged as 0, which is how begin, commit and discard come to stand as {0, 0},
// {2, 0} and {3, 0} in the expected logs.
int32_t setFreq(DeviceRecord*, uint32_t mode, const tq_freq* v) { return recordSet(mode, v ? tqfreq2double(v, nullptr) : 0); }
int32_t setPow(DeviceRecord*, uint32_t mode, const tq_pow* v) { return recordSet(mode, v ? *v : 0); }
int32_t setTime(DeviceRecord*, uint32_t mode, const tq_time* v) { return recordSet(mode, v ? *v : 0); }

const tq_freq* getFreq(DeviceRecord*, uint32_t i) {
  // Null past the last element is how a query learns that the list has ended; there is no separate
  // count getter here.
  if (i >= elements.size()) return nullptr;
  double2tqfreq(&elements[i], &freqElement);
  return &freqElement;
}
const tq_pow* getPow(DeviceRecord*, uint32_t i) {
  if (i >= elements.size()) return nullptr;
  powElement = static_cast<tq_pow>(elements[i]);
  return &powElement;
}
const tq_time* getTime(DeviceRecord*, uint32_t i) {
  if (i >= elements.size()) return nullptr;
  timeElement = elements[i];
  return &timeElement;
}
// Points at the variable itself, so a test can change a limit by assignment; SetUp puts 1 ms and 1
// s back.
const tq_time* getMinTime(DeviceRecord*) { return &minTime; }
const tq_time* getMaxTime(DeviceRecord*) { return &maxTime; }

// Every list slot registered (or every one left at its default).
struct Device {
  explicit Device(bool registered) {
    // The slots then hold their defaults because the destructor of an earlier Device put them
    // back.
    if (!registered) return;
    Device_setListFrequency = setFreq;
    Device_setListPower = setPow;
    // Dwell and delay share one setter, one element getter and one pair of limits, so the log
    // cannot tell which of the two slots was called. The handler named in each row decides that.
    Device_setListDwellTime = setTime;
    Device_setListDelayTime = setTime;
    Device_getListFrequency = getFreq;
    Device_getListPower = getPow;
    Device_getListDwellTime = getTime;
    Device_getListDelayTime = getTime;
    Device_getListDwellTimeMin = getMinTime;
    Device_getListDwellTimeMax = getMaxTime;
    Device_getListDelayTimeMin = getMinTime;
    Device_getListDelayTimeMax = getMaxTime;
  }
  // Resets the slots whether or not the constructor filled them, so a test may replace single
  // slots after construction without leaking them into the next test.
  ~Device() {
    // The template argument has to repeat the signature of the slot, since each signature has its
    // own default function.
    Device_setListFrequency = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_freq*)>;
    Device_setListPower = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_pow*)>;
    Device_setListDwellTime = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_time*)>;
    Device_setListDelayTime = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_time*)>;
    Device_getListFrequency = Device_unregisteredHook<const tq_freq*(DeviceRecord*, uint32_t)>;
    Device_getListPower = Device_unregisteredHook<const tq_pow*(DeviceRecord*, uint32_t)>;
    Device_getListDwellTime = Device_unregisteredHook<const tq_time*(DeviceRecord*, uint32_t)>;
    Device_getListDelayTime = Device_unregisteredHook<const tq_time*(DeviceRecord*, uint32_t)>;
    Device_getListDwellTimeMin = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
    Device_getListDwellTimeMax = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
    Device_getListDelayTimeMin = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
    Device_getListDelayTimeMax = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
  }
};

// ---- error queue ------------------------------------------------------------

scpi_parser_context context{};

// Drains the queue through the global parser and returns the codes in the order popped. Code 0
// marks the empty queue and is not returned. Since reading empties it, the next check sees just
// the errors raised in between.
std::vector<int32_t> takeErrors() {
  std::vector<int32_t> codes;
  for (;;) {
    int32_t code = 0;
    char text[128];
    scpi_popErrorQueue(&parser->errorQueue, &code, text, sizeof text, nullptr);
    if (code == 0) return codes;
    codes.push_back(code);
  }
}

// ---- links ------------------------------------------------------------------

struct TestLink {
  TestLink(int32_t cmdCapacity, int32_t ansCapacity) {
    // The list head has to be initialised before the link is entered into it.
    scpi_link_initAll(&list);
    scpi_link_init(&list, &rec, cmdCapacity, ansCapacity, "list test");
  }
  ~TestLink() { scpi_link_destroy(&rec); }
  scpi_link_record rec{};
  scpi_link_record* list = nullptr;
};

// The transport's side run from the test thread, each executor pass done in
// place: feeds as much of `input` as the command buffer takes, asks for
// passes while input remains or more answer follows, and returns the answer.
std::string exchange(scpi_link_record* link, const std::string& input, int* pieces = nullptr) {
  std::string out;
  size_t sent = 0;
  int32_t more = 0;
  int fed = 0;
  // The bound turns a stream that never finishes into a failed comparison instead of a hanging
  // test.
  for (int pass = 0; pass < 100000; ++pass) {
    if (sent < input.size()) {
      // The buffer may take less than offered, or nothing while it is full. Sending resumes at the
      // first byte not accepted.
      int32_t n = tqcommWriteCmd(link, input.data() + sent, static_cast<int32_t>(input.size() - sent));
      sent += static_cast<size_t>(n);
      // A write that was not accepted is not a piece, so the count tells how often the buffer
      // really took input.
      fed += n > 0 ? 1 : 0;
    }
    // The request comes first, then the executor pass, then the wait. One thread plays both sides,
    // so waiting before the pass would leave nobody to serve the request.
    scpi_link_doHandle(link);
    openSynchronousDeviceAccess();
    scpi_execute_link(link);
    closeSynchronousDeviceAccess();
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    int32_t n = tqcommPeekAns(link, &answer, &more);
    // Copied before the clear below, because the pointer refers to the link's own answer buffer.
    out.append(answer, static_cast<size_t>(n));
    tqcommClearAns(link, n, &more);
    // Both conditions are needed: while a long set command is still being fed there is no answer,
    // so `more` is 0 although input remains.
    if (!more && sent >= input.size()) break;
  }
  if (pieces) *pieces = fed;
  return out;
}

class ListStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    setCalls.clear();
    elements.clear();
    failAppendAt = -1;
    beginResult = 0;
    commitResult = 0;
    minTime = 1e-3;
    maxTime = 1.0;
    // The parser pointer and the hooks are saved before the calls that set up this test's own, so
    // that TearDown can give other tests in the same program their former state.
    savedParser_ = parser;
    scpi_parser_init(&context);
    savedHooks_ = scpi_execute_hooks;
    scpi_parser_installIntoExecutor();
  }
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
  }

 private:
  scpi_parser_context* savedParser_ = nullptr;
  scpi_execute_hooks_record savedHooks_{};
};

// Expected text comes from the library's own conversion, so comparisons built on it check order,
// separators and completeness rather than the number format.
std::string freqText(double hz) {
  tq_freq f;
  double2tqfreq(&hz, &f);
  char text[64];
  scpi_tq_freq2str(&f, text, sizeof text, nullptr);
  return text;
}

// Matches element lists filled with base + i. Count 2 and base 1e6 give the texts for 1000000 and
// 1000001 with one comma between them and none at the end.
std::string joinedFreqs(size_t count, double base) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += freqText(base + static_cast<double>(i));
  }
  return s;
}

// ---- set commands -------------------------------------------------------------

using Handler = int32_t (*)(scpi_link_record*, char*, char*, int32_t, int32_t, int32_t);

struct SetRow {
  const char* name;
  Handler handler;
  bool registered;
  std::vector<std::string> pieces;  // all but the last are partial
  // The complete log in order, so an extra, missing or misplaced call fails the row.
  std::vector<SetCall> calls;
  std::vector<int32_t> errors;
  int32_t failAppendAt = -1;  // the device refuses this append (-222)
  int32_t commitResult = 0;
};

// Runs one row as the tree would: the first piece goes to the row's handler, later ones to the
// hook that the handler left in the link. A new link per row guarantees that no hook is carried
// over.
void runSetRow(const SetRow& row) {
  SCOPED_TRACE(row.name);
  setCalls.clear();
  failAppendAt = row.failAppendAt;
  commitResult = row.commitResult;
  // Declared before the link, so the link is destroyed first, while the device slots are still
  // registered.
  Device device(row.registered);
  TestLink link(1024, 1024);
  char answer[128];
  for (size_t i = 0; i < row.pieces.size(); ++i) {
    // The handlers take a writable char*, so they get a copy and the row stays unchanged.
    std::string text = row.pieces[i];
    // Three pieces give 1, 1, 0. A single piece is complete at once and gives 0.
    const int32_t partial = i + 1 < row.pieces.size() ? 1 : 0;
    // Later pieces arrive through the hook, as the tree hands them over.
    Handler h = link.rec.listHook ? link.rec.listHook : row.handler;
    // A set command answers no text, so the returned length is 0 even when the list is refused;
    // the failure shows in the error queue.
    EXPECT_EQ(h(&link.rec, text.data(), answer, 100, partial, 0), 0);
    // The hook must stand exactly while more pieces are due. That holds for lists that have
    // already failed as well, so that their remaining pieces are still consumed.
    EXPECT_EQ(link.rec.listHook != nullptr, partial == 1) << "piece " << i;
  }
  EXPECT_EQ(setCalls, row.calls);
  EXPECT_EQ(takeErrors(), row.errors);
}

TEST_F(ListStreaming, SetCommands) {
  // After a bad value nothing more is appended and mode 3 replaces mode 2: "1e6,1.2.3,3e6" logs
  // 1e6 and then the discard, never 3e6. A failed commit is different, as no discard follows it.
  // Clamping is silent: with limits of 1 ms and 1 s, a dwell of 0.5ms becomes 1e-3 and 2 becomes
  // 1.0, with no error queued.
  const SetRow rows[] = {
      {"three frequencies", paramListParser_ListFreqCmd, true, {"1e6,2e6,3e6"}, {{0, 0}, {1, 1e6}, {1, 2e6}, {1, 3e6}, {2, 0}}, {}},
      {"units and blanks", paramListParser_ListFreqCmd, true, {" 1 MHz , 2.5kHz"}, {{0, 0}, {1, 1e6}, {1, 2500}, {2, 0}}, {}},
      {"malformed second value", paramListParser_ListFreqCmd, true, {"1e6,1.2.3,3e6"}, {{0, 0}, {1, 1e6}, {3, 0}}, {-224}},
      {"empty value", paramListParser_ListFreqCmd, true, {"1e6,,3e6"}, {{0, 0}, {1, 1e6}, {3, 0}}, {-224}},
      {"unknown suffix", paramListParser_ListFreqCmd, true, {"1e6,2 dBm"}, {{0, 0}, {1, 1e6}, {3, 0}}, {-131}},
      {"device refuses an element", paramListParser_ListPowCmd, true, {"-10,5,7"}, {{0, 0}, {1, -10}, {1, 5}, {3, 0}}, {-222}, 1},
      {"device refuses to commit", paramListParser_ListPowCmd, true, {"-10"}, {{0, 0}, {1, -10}, {2, 0}}, {-221}, -1, -221},
      {"empty list", paramListParser_ListFreqCmd, true, {""}, {{0, 0}, {2, 0}}, {}},
      {"dwell clamped into the limits", paramListParser_ListDwelCmd, true, {"0.5ms,2,0.25,1 ms"},
       {{0, 0}, {1, 1e-3}, {1, 1.0}, {1, 0.25}, {1, 1e-3}, {2, 0}}, {}},
      {"delay clamped", paramListParser_ListDelCmd, true, {"-1,5"}, {{0, 0}, {1, 1e-3}, {1, 1.0}, {2, 0}}, {}},
      {"pieces end the list only at the last", paramListParser_ListFreqCmd, true, {"1,2", "3", "4,5"},
       {{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 0}}, {}},
      {"error in an early piece is reported at the end", paramListParser_ListFreqCmd, true, {"1,--2", "3", "4"},
       {{0, 0}, {1, 1}, {3, 0}}, {-224}},
      {"unregistered frequency", paramListParser_ListFreqCmd, false, {"1,2"}, {}, {-113}},
      {"unregistered power in pieces", paramListParser_ListPowCmd, false, {"1", "2"}, {}, {-113}},
      {"unregistered dwell", paramListParser_ListDwelCmd, false, {"1"}, {}, {-113}},
      {"unregistered delay", paramListParser_ListDelCmd, false, {"1"}, {}, {-113}},
  };
  for (const SetRow& row : rows) runSetRow(row);
}

TEST_F(ListStreaming, ListTheDeviceCannotBeginIsDiscarded) {
  Device device(true);
  // Set here because SetRow has no field for it. Neither value may reach the device after a
  // refused begin; the log holds the begin and the discard alone.
  beginResult = -200;
  TestLink link(1024, 1024);
  char text[] = "1,2";
  char answer[128];
  paramListParser_ListFreqCmd(&link.rec, text, answer, 100, 0, 0);
  EXPECT_EQ(setCalls, (std::vector<SetCall>{{0, 0}, {3, 0}}));
  EXPECT_EQ(takeErrors(), std::vector<int32_t>{-200});
}

TEST_F(ListStreaming, DwellWithoutLimitGettersClampsToZeroOnly) {
  Device device(true);
  // Taken out after the constructor has registered them. Without limits, -3 is still raised to 0
  // while 1e30 passes unchanged.
  Device_getListDwellTimeMin = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
  Device_getListDwellTimeMax = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
  TestLink link(1024, 1024);
  char text[] = "-3,1e30";
  char answer[128];
  paramListParser_ListDwelCmd(&link.rec, text, answer, 100, 0, 0);
  EXPECT_EQ(setCalls, (std::vector<SetCall>{{0, 0}, {1, 0.0}, {1, 1e30}, {2, 0}}));
}

// ---- queries ------------------------------------------------------------------

struct QueryRow {
  const char* name;
  Handler handler;
  bool registered;
  const char* text;
  std::string answer;
  std::vector<int32_t> errors;
  // False in each row below, because these answers fit into one chunk and leave nothing to
  // continue.
  bool hookAfter;
};

TEST_F(ListStreaming, Queries) {
  // One set of numbers serves the frequency, power and time queries, so the rows also show how the
  // text differs: 1.5e6 reads 1500000.000000 as a power and 1.500000E+06 as a dwell time.
  elements = {1.5e6, 2e6};
  const QueryRow rows[] = {
      {"frequencies", paramListParser_ListFreqQuery, true, "", freqText(1.5e6) + "," + freqText(2e6), {}, false},
      {"powers", paramListParser_ListPowQuery, true, " ", "1500000.000000,2000000.000000", {}, false},
      {"dwell list", paramListParser_ListDwelQuery, true, "", "1.500000E+06,2.000000E+06", {}, false},
      {"parameter not allowed", paramListParser_ListFreqQuery, true, "5", "", {-108}, false},
      {"dwell minimum", paramListParser_ListDwelQuery, true, "MIN", "1.000000E-03", {}, false},
      {"dwell maximum", paramListParser_ListDwelQuery, true, " maximum ", "1.000000E+00", {}, false},
      {"delay minimum", paramListParser_ListDelQuery, true, "MINIMUM", "1.000000E-03", {}, false},
      {"unknown limit word", paramListParser_ListDwelQuery, true, "FOO", "", {-113}, false},
      {"two limit words", paramListParser_ListDwelQuery, true, "MIN,MAX", "", {-108}, false},
      {"unregistered frequency", paramListParser_ListFreqQuery, false, "", "", {-113}, false},
      {"unregistered power", paramListParser_ListPowQuery, false, "", "", {-113}, false},
      {"unregistered dwell minimum", paramListParser_ListDwelQuery, false, "MIN", "", {-113}, false},
      {"unregistered delay list", paramListParser_ListDelQuery, false, "", "", {-113}, false},
  };
  for (const QueryRow& row : rows) {
    SCOPED_TRACE(row.name);
    Device device(row.registered);
    TestLink link(1024, 1024);
    std::string text = row.text;
    // Larger than the room of 1000 passed below, since a chunk ends after the element that reaches
    // the room and may run past it.
    char answer[1024 + 64] = {};
    const int32_t n = row.handler(&link.rec, text.data(), answer, 1000, 0, 0);
    // Built from the returned length, so the check does not depend on a terminating NUL.
    EXPECT_EQ(std::string(answer, static_cast<size_t>(n)), row.answer);
    EXPECT_EQ(takeErrors(), row.errors);
    EXPECT_EQ(link.rec.listHook != nullptr, row.hookAfter);
  }
}

TEST_F(ListStreaming, IgnoredErrorsStayOutOfTheQueue) {
  Device device(false);
  TestLink link(1024, 1024);
  char text[] = "1,2";
  char answer[128];
  // The last argument is 1 here and 0 in the other direct calls. With 0, the same unregistered
  // command queues -113.
  paramListParser_ListFreqCmd(&link.rec, text, answer, 64, 0, 1);
  paramListParser_ListFreqQuery(&link.rec, text, answer, 64, 0, 1);
  EXPECT_TRUE(takeErrors().empty());
  EXPECT_EQ(link.rec.listHook, nullptr);
}

// Chunks called directly: each stops once it reaches the room, the next goes
// on with ',' and the stream ends in the first chunk that stays below the
// room, also when the previous chunk ended exactly with the last element.
TEST_F(ListStreaming, ChunksJoinIntoTheWholeList) {
  Device device(true);
  // Elements of 28 characters: chunks of 100 bytes end after four of them, so
  // lists of 4 and 8 end exactly on a chunk boundary.
  const int32_t room = 100;
  // Counts 1 to 12 cover lists that end inside a chunk as well as 4, 8 and 12, which end exactly
  // on a boundary.
  for (size_t count = 1; count <= 12; ++count) {
    SCOPED_TRACE(count);
    elements.clear();
    for (size_t i = 0; i < count; ++i) elements.push_back(1e6 + static_cast<double>(i));
    TestLink link(1024, 1024);
    std::string joined;
    char text[] = "";
    int calls = 0;
    Handler h = paramListParser_ListFreqQuery;
    do {
      // A chunk still below 100 can grow by a comma and 28 characters, to 128 at most, which fits
      // into 164.
      char answer[room + 64];
      const int32_t n = h(&link.rec, text, answer, room, 0, 0);
      // Fatal, because the append below would otherwise read past the buffer.
      ASSERT_LE(n, room + 64);
      joined.append(answer, static_cast<size_t>(n));
      // The hook left by one chunk produces the next; null means that the list is complete.
      h = link.rec.listHook;
      ++calls;
    } while (h && calls < 50);
    EXPECT_EQ(joined, joinedFreqs(count, 1e6));
    EXPECT_EQ(link.rec.listHook, nullptr);
    EXPECT_TRUE(takeErrors().empty());
    // Four elements give 4 * 28 + 3 = 115 characters and reach the room, three give 86 and do not.
    // So 3 elements take one call, while 4 take two, the second adding nothing but the end of the
    // stream.
    EXPECT_EQ(calls, static_cast<int>(count / 4 + 1));
  }
}

// ---- through the executor -------------------------------------------------------

TEST_F(ListStreaming, LongListQueryArrivesWholeOnA1024ByteLink) {
  Device device(true);
  // Elements of 28 characters and a room of 1022: chunks end after 36
  // elements, so lists of 36, 72 and 108 end exactly on a boundary.
  for (size_t count : {1u, 35u, 36u, 37u, 72u, 108u, 200u}) {
    SCOPED_TRACE(count);
    elements.clear();
    for (size_t i = 0; i < count; ++i) elements.push_back(1e6 + static_cast<double>(i));
    TestLink link(1024, 1024);
    // The LF is expected once, after the last chunk. A chunk boundary must leave no trace in the
    // joined text.
    EXPECT_EQ(exchange(&link.rec, "LIST:FREQ?\n"), joinedFreqs(count, 1e6) + "\n");
    EXPECT_EQ(link.rec.listHook, nullptr);
    EXPECT_TRUE(takeErrors().empty());
  }
}

// Every list length from one element to several chunks on a small answer
// buffer (room 94: boundaries after 4, 8, 12, ... elements): all end with one
// LF, and the link answers normally afterwards.
TEST_F(ListStreaming, ListEndingOnAChunkBoundaryStillEndsWithLf) {
  Device device(true);
  for (size_t count = 1; count <= 40; ++count) {
    SCOPED_TRACE(count);
    elements.clear();
    for (size_t i = 0; i < count; ++i) elements.push_back(1e6 + static_cast<double>(i));
    TestLink link(256, 96);
    EXPECT_EQ(exchange(&link.rec, "LIST:FREQ?\n"), joinedFreqs(count, 1e6) + "\n");
    // Sent over the same link, so a stream left open or a stray LF from the list would show up in
    // this answer.
    EXPECT_EQ(exchange(&link.rec, "LIST:DWEL? MIN\n"), "1.000000E-03\n");
  }
}

TEST_F(ListStreaming, FiveThousandValuesAcceptedInPieces) {
  Device device(true);
  TestLink link(1024, 1024);
  std::string message = "LIST:FREQ ";
  // The message comes to 23903 characters, so a buffer of 1024 needs at least 24 fills; the check
  // for more than 20 pieces proves that it was really streamed.
  for (int i = 1; i <= 5000; ++i) message += (i > 1 ? "," : "") + std::to_string(i);
  message += "\n";
  int pieces = 0;
  EXPECT_EQ(exchange(&link.rec, message, &pieces), "");
  EXPECT_GT(pieces, 20);
  // One begin, 5000 appends and one commit. Fatal, because the lines below index into the log.
  ASSERT_EQ(setCalls.size(), 5002u);
  EXPECT_EQ(setCalls.front(), (SetCall{0, 0}));
  EXPECT_EQ(setCalls.back(), (SetCall{2, 0}));
  // The begin occupies index 0, so value i stands at index i.
  for (int i = 1; i <= 5000; ++i) ASSERT_EQ(setCalls[static_cast<size_t>(i)], (SetCall{1, static_cast<double>(i)})) << i;
  EXPECT_TRUE(takeErrors().empty());
  EXPECT_EQ(link.rec.listHook, nullptr);

  // A bad value in an early piece discards the list once the last piece is in.
  setCalls.clear();
  // The commas on both sides pick out the element 300 itself and not digits within a longer
  // number.
  message.replace(message.find(",300,"), 5, ",3x0,");
  exchange(&link.rec, message);
  // One begin, the 299 values before the bad one, and one discard. The thousands of later values
  // are consumed without reaching the device.
  ASSERT_EQ(setCalls.size(), 301u);
  EXPECT_EQ(setCalls.back(), (SetCall{3, 0}));
  EXPECT_EQ(takeErrors(), std::vector<int32_t>{-224});
  // Shows that the rest of the discarded list was not taken for new commands and that the link is
  // ready again.
  EXPECT_EQ(exchange(&link.rec, "LIST:DWEL? MAX\n"), "1.000000E+00\n");
}

TEST_F(ListStreaming, UnregisteredListsAnswerUndefinedHeader) {
  Device device(false);
  TestLink link(1024, 1024);
  EXPECT_EQ(exchange(&link.rec, "LIST:FREQ 1,2\n"), "");
  // One error per command: the refused list must not raise a second one for its parameters.
  EXPECT_EQ(takeErrors(), std::vector<int32_t>{-113});
  EXPECT_EQ(exchange(&link.rec, "LIST:FREQ?\n"), "");
  EXPECT_EQ(takeErrors(), std::vector<int32_t>{-113});
  EXPECT_EQ(link.rec.listHook, nullptr);
}

// A device clear in the middle of a streamed answer ends the stream; the next
// query starts a new one from the first element.
TEST_F(ListStreaming, DeviceClearEndsAStream) {
  Device device(true);
  for (int i = 0; i < 100; ++i) elements.push_back(1e6 + i);
  // The whole answer has 2899 characters before its LF, so an answer buffer of 128 leaves the
  // stream open after the first pass.
  TestLink link(1024, 128);
  scpi_link_record* l = &link.rec;
  ASSERT_EQ(tqcommWriteCmd(l, "LIST:FREQ?\n", 11), 11);
  // One pass by hand, because exchange would run the stream to its end.
  scpi_link_doHandle(l);
  openSynchronousDeviceAccess();
  scpi_execute_link(l);
  closeSynchronousDeviceAccess();
  scpi_link_waitHandled(l);
  int32_t more = 0;
  char* answer = nullptr;
  const int32_t n = tqcommPeekAns(l, &answer, &more);
  // The first chunk must be a true beginning of the full list, whatever its length.
  EXPECT_EQ(std::string(answer, static_cast<size_t>(n)), joinedFreqs(100, 1e6).substr(0, static_cast<size_t>(n)));
  tqcommClearAns(l, n, &more);
  // Makes sure that a stream is really pending; otherwise the clear would have nothing to end.
  ASSERT_EQ(more, 1);
  ASSERT_NE(l->listHook, nullptr);

  std::atomic<bool> cleared{false};
  // The clear runs on its own thread because this one has to keep making executor passes until it
  // is served.
  std::thread clearer([l, &cleared] {
    tqcommClear(l);
    cleared = true;
  });
  // The executor's passes, until the clear has been served (bounded).
  for (int pass = 0; pass < 2000000 && !cleared; ++pass) {
    openSynchronousDeviceAccess();
    scpi_execute_link(l);
    closeSynchronousDeviceAccess();
    std::this_thread::yield();
  }
  // Joined before the link is used again, so the two threads do not work on it at once.
  clearer.join();
  EXPECT_EQ(l->listHook, nullptr);
  // With three elements left, a stream resumed at its old position would miss the start of the
  // list. The full three-element answer proves a restart from element 0.
  elements.resize(3);
  EXPECT_EQ(exchange(l, "LIST:FREQ?\n"), joinedFreqs(3, 1e6) + "\n");
}

// ---- no allocation per command ---------------------------------------------------

uint32_t appended = 0;
int32_t countingSetFreq(DeviceRecord*, uint32_t mode, const tq_freq*) {
  appended += mode == 1 ? 1 : 0;
  return 0;
}

// The transport's side with fixed buffers only: feeds the message, runs passes
// until no more answer follows, answers the answer's length.
size_t pump(scpi_link_record* link, const char* input, size_t length, char* out, size_t room) {
  size_t sent = 0;
  size_t got = 0;
  int32_t more = 0;
  for (int pass = 0; pass < 10000; ++pass) {
    if (sent < length) sent += static_cast<size_t>(tqcommWriteCmd(link, input + sent, static_cast<int32_t>(length - sent)));
    scpi_link_doHandle(link);
    openSynchronousDeviceAccess();
    scpi_execute_link(link);
    closeSynchronousDeviceAccess();
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    const int32_t n = tqcommPeekAns(link, &answer, &more);
    // Text beyond the room is dropped instead of written past the buffer; the caller then sees a
    // length or content that differs from what it expects.
    const size_t take = got + static_cast<size_t>(n) <= room ? static_cast<size_t>(n) : room - got;
    std::memcpy(out + got, answer, take);
    got += take;
    tqcommClearAns(link, n, &more);
    if (!more && sent >= length) break;
  }
  return got;
}

TEST_F(ListStreaming, StreamingAllocatesNothingPerCommand) {
  Device device(true);
  // Replaces the recording setter after registration; the Device destructor puts the default back.
  Device_setListFrequency = countingSetFreq;
  for (int i = 0; i < 100; ++i) elements.push_back(1e6 + i);
  TestLink link(1024, 1024);
  // Both messages and the expected answer are built before counting starts, because these strings
  // allocate.
  std::string set = "LIST:FREQ ";
  for (int i = 1; i <= 400; ++i) set += (i > 1 ? "," : "") + std::to_string(i * 1000);
  set += "\n";  // longer than the command buffer: it arrives in pieces
  const std::string query = "LIST:FREQ?\n";
  const std::string expected = joinedFreqs(100, 1e6) + "\n";
  static char out[8192];

  appended = 0;
  dfwtest::startCountingAllocations();
  // Results are gathered in a flag and checked after counting has stopped, which keeps test macros
  // out of the measured part.
  bool answersRight = true;
  for (int round = 0; round < 200; ++round) {
    pump(&link.rec, set.data(), set.size(), out, sizeof out);
    const size_t n = pump(&link.rec, query.data(), query.size(), out, sizeof out);
    // The length is compared first, so memcmp runs only on an answer of the full expected size.
    answersRight = answersRight && n == expected.size() && std::memcmp(out, expected.data(), n) == 0;
  }
  EXPECT_EQ(dfwtest::stopCountingAllocations(), 0);
  EXPECT_TRUE(answersRight);
  // 80000 appends prove that each round delivered its whole list, so the zero above was not
  // reached by skipping the work.
  EXPECT_EQ(appended, 200u * 400u);
  EXPECT_TRUE(takeErrors().empty());
}

}  // namespace
