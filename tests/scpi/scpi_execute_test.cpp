// The executor: program messages, blocks inside messages, cut replies, list
// streaming, device clear, the hand-off and the periodic work.
#include "scpi/scpi_execute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/test_support.h"

using namespace exectest;

namespace {

struct Step {
  std::string input;
  bool end;              // the last input byte carries END
  std::string expected;  // everything answered after the step
};

struct MessageCase {
  const char* name;
  int32_t cmdCapacity;
  int32_t ansCapacity;
  std::vector<Step> steps;
  std::vector<UnitCall> units;
  std::vector<int32_t> errors;
};

// One Link lives through all steps, so buffered bytes, a cut reply or a message being dropped
// carry over from step to step. Units and errors are compared once, over the whole case.
void runCase(const MessageCase& c) {
  SCOPED_TRACE(c.name);
  Fakes fakes;
  Link link(c.cmdCapacity, c.ansCapacity);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(exchange(&link.rec, c.steps[i].input, c.steps[i].end), c.steps[i].expected);
  }
  EXPECT_EQ(units, c.units);
  EXPECT_EQ(errors, c.errors);
}

std::string letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

const std::string kFull32NoComma(32, 'x');
const std::string kFull32Comma = "LIST 1,2,3,4,5,6,7,8,9,10,11,12,";  // 32 bytes, last ',' at 31
const std::string kFull32LateComma = "SETX 11111,2222222222222222222";   // 30 bytes, ',' at 10

// A unit's second member is 1 when a full buffer forced it to run only up to the cut. Some
// capacities are chosen to meet an edge: "A?\nB?\nCC" fills 8 bytes yet needs no cut, as it holds
// an LF. "SETA 1,2;SETB 3,4,5,6,7,8,9,10,1" fills 32 with its last comma at index 30, so the lone
// 1 waits and becomes 11 with the next read.
const MessageCase kMessageCases[] = {
    {"one query", 64, 64, {{"A?\n", false, "<A?>\n"}}, {{"A?", 0}}, {}},
    {"two queries joined by ';'", 64, 64, {{"A?;B?\n", false, "<A?>;<B?>\n"}}, {{"A?", 0}, {"B?", 0}}, {}},
    {"two messages in one read", 64, 64, {{"A?\nB?\n", false, "<A?>\n<B?>\n"}}, {{"A?", 0}, {"B?", 0}}, {}},
    {"no LF: nothing runs until it arrives",
     64, 64,
     {{"A?;B?", false, ""}, {"\n", false, "<A?>;<B?>\n"}},
     {{"A?", 0}, {"B?", 0}},
     {}},
    {"END ends the message and its byte belongs to the last unit",
     64, 64,
     {{"A?;B?", true, "<A?>;<B?>\n"}},
     {{"A?", 0}, {"B?", 0}},
     {}},
    {"END on the final LF: the LF is the terminator", 64, 64, {{"A?\n", true, "<A?>\n"}}, {{"A?", 0}}, {}},
    {"control bytes and CR become blanks",
     64, 64,
     {{std::string("\x01" "A\t?\r\n", 6), false, "< A ? >\n"}},
     {{" A ? ", 0}},
     {}},
    {"NUL in command text becomes a blank",
     64, 64,
     {{std::string("A\0B?\n", 5), false, "<A B?>\n"}},
     {{"A B?", 0}},
     {}},
    {"a command gives no reply and no LF", 64, 64, {{"SET 1\n", false, ""}}, {{"SET 1", 0}}, {}},
    {"a command before a query", 64, 64, {{"SET 1;A?\n", false, "<A?>\n"}}, {{"SET 1", 0}, {"A?", 0}}, {}},
    {"an empty reply is a bare LF", 64, 64, {{"EMPTY?\n", false, "\n"}}, {{"EMPTY?", 0}}, {}},
    {"an empty reply joins like any other", 64, 64, {{"EMPTY?;A?\n", false, ";<A?>\n"}}, {{"EMPTY?", 0}, {"A?", 0}}, {}},
    {"empty units", 64, 64, {{"A?;;B?\n", false, "<A?>;<B?>\n"}}, {{"A?", 0}, {"", 0}, {"B?", 0}}, {}},
    {"unit errors go through the parser", 64, 64, {{"ERR;A?\n", false, "<A?>\n"}}, {{"ERR", 0}, {"A?", 0}}, {-100}},
    {"'#0' is not a block header", 64, 64, {{"X? #0\nB?\n", false, "<X? #0>\n<B?>\n"}}, {{"X? #0", 0}, {"B?", 0}}, {}},
    {"an incomplete header swallows the LF",
     64, 64,
     {{"X? #21\nY?\n", false, "<X? #21>;<Y?>\n"}},
     {{"X? #21", 0}, {"Y?", 0}},
     {}},
    // An overlong message without a comma is dropped up to its terminator
    // with one -350: nothing after the cut runs, whatever it holds.
    {"full buffer without comma: -350 and the message dropped to its LF",
     32, 64,
     {{kFull32NoComma, false, ""}, {"yy;SET 1;A?\n", false, ""}, {"B?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"a ';' inside an overlong string runs nothing",
     32, 64,
     {{"X \"" + std::string(29, 'a'), false, ""}, {"aa;SET 77;\"\n", false, ""}, {"B?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"one -350 however many buffers the message fills",
     32, 64,
     {{kFull32NoComma, false, ""}, {std::string(32, 'y'), false, ""}, {std::string(32, 'z'), false, ""},
      {"\nB?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"the END byte ends an overlong message",
     32, 64,
     {{kFull32NoComma, false, ""}, {"yy;A?", true, ""}, {"B?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"a block in the dropped rest is skipped whole, its LFs too",
     32, 64,
     {{kFull32NoComma, false, ""}, {" #13a\nb;A?\n", false, ""}, {"B?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"a block header cut by the drop is completed",
     32, 64,
     {{std::string(29, 'x') + " #1", false, ""}, {"3a\nb;A?\n", false, ""}, {"B?\n", false, "<B?>\n"}},
     {{"B?", 0}},
     {-350}},
    {"full buffer runs up to the last comma as a partial unit",
     32, 64,
     {{kFull32Comma, false, ""}, {"13\n", false, ""}},
     {{"LIST 1,2,3,4,5,6,7,8,9,10,11,12", 1}, {"13", 0}},
     {}},
    {"full buffer keeps the bytes after the comma",
     32, 64,
     {{kFull32LateComma + "33", false, ""}, {"4\n", false, ""}},
     {{"SETX 11111", 1}, {std::string(19, '2') + "334", 0}},
     {}},
    {"only the unit at the cut is partial",
     32, 64,
     {{"SETA 1,2;SETB 3,4,5,6,7,8,9,10,1", false, ""}, {"1\n", false, ""}},
     {{"SETA 1,2", 0}, {"SETB 3,4,5,6,7,8,9,10", 1}, {"11", 0}},
     {}},
    {"a full buffer holding an LF runs its messages",
     8, 64,
     {{"A?\nB?\nCC", false, "<A?>\n<B?>\n"}, {"?\n", false, "<CC?>\n"}},
     {{"A?", 0}, {"B?", 0}, {"CC?", 0}},
     {}},
    {"a reply that just fits keeps its LF",
     64, 16,
     {{"LONG?14\n", false, letters(14) + "\n"}},
     {{"LONG?14", 0}},
     {}},
    {"replies beyond the answer room arrive whole across passes",
     64, 16,
     {{"LONG?14;LONG?14;A?\n", false, letters(14) + ";" + letters(14) + ";<A?>\n"}},
     {{"LONG?14", 0}, {"LONG?14", 0}, {"A?", 0}},
     {}},
    {"the message after a cut reply waits for it",
     64, 16,
     {{"LONG?14;LONG?9\nA?\n", false, letters(14) + ";" + letters(9) + "\n<A?>\n"}},
     {{"LONG?14", 0}, {"LONG?9", 0}, {"A?", 0}},
     {}},
    // Room 14: "1,...,8" (15 bytes) fits the answer without a carry, yet
    // leaves the stream open until the next poll ends it.
    {"a unit after a list chunk that fits waits for the stream",
     64, 16,
     {{"LIST?8;A?\n", false, "1,2,3,4,5,6,7,8;<A?>\n"}},
     {{"LIST?8", 0}, {"A?", 0}},
     {}},
    {"a message after a list chunk that fits waits for the stream",
     64, 16,
     {{"LIST?8\nA?\n", false, "1,2,3,4,5,6,7,8\n<A?>\n"}},
     {{"LIST?8", 0}, {"A?", 0}},
     {}},
    {"a unit after a list of several chunks",
     64, 16,
     {{"LIST?12;A?\n", false, "1,2,3,4,5,6,7,8,9,10,11,12;<A?>\n"}},
     {{"LIST?12", 0}, {"A?", 0}},
     {}},
};

TEST(ScpiExecuteMessages, Table) {
  for (const MessageCase& c : kMessageCases) runCase(c);
}

// String data ('"' or '\'' quoted, a doubled quote being one) is one token:
// its ';', ',' and '#' neither end a unit, nor count for the cut, nor start a
// block, also when the string arrives in two pieces.
const MessageCase kQuoteCases[] = {
    {"';' and '#' in a string", 64, 64,
     {{"N \"#10;x\";A?\n", false, "<A?>\n"}},
     {{"N \"#10;x\"", 0}, {"A?", 0}},
     {}},
    {"a huge block count in a string swallows nothing", 64, 64,
     {{"N \"#9999999999\";A?\nB?\n", false, "<A?>\n<B?>\n"}},
     {{"N \"#9999999999\"", 0}, {"A?", 0}, {"B?", 0}},
     {}},
    {"single quotes and doubled quotes", 64, 64,
     {{"N '#15;''';M \"a\"\";#15\";A?\n", false, "<A?>\n"}},
     {{"N '#15;'''", 0}, {"M \"a\"\";#15\"", 0}, {"A?", 0}},
     {}},
    {"a string split over two reads", 64, 64,
     {{"N \"#1", false, ""}, {"5;x\";A?\n", false, "<A?>\n"}},
     {{"N \"#15;x\"", 0}, {"A?", 0}},
     {}},
    {"an overlong message is cut at the last comma outside strings", 32, 64,
     {{"SETA 1,\"b;c\",\"eee,eeeeeeeeeeeeee", false, ""}, {"e\"\n", false, ""}},
     {{"SETA 1,\"b;c\"", 1}, {"\"eee,eeeeeeeeeeeeeee\"", 0}},
     {}},
};

// The last case shows the cut rule: the commas stand at 6, 12 and 17, but the one at 17 is inside
// a string, so the message is cut at 12 and the opened string waits whole for its closing quote.
TEST(ScpiExecuteMessages, QuotedStringsAreOneToken) {
  for (const MessageCase& c : kQuoteCases) runCase(c);
}

TEST(ScpiExecuteMessages, CutReplySetsMoreUntilTheCarryIsOut) {
  Fakes fakes;
  Link link(64, 16);
  int passes = 0;
  EXPECT_EQ(exchange(&link.rec, "LONG?14;LONG?14;LONG?14\n", false, &passes),
            letters(14) + ";" + letters(14) + ";" + letters(14) + "\n");
  EXPECT_EQ(passes, 3);  // 44 bytes over a 16-byte answer
  EXPECT_EQ(link->more, 0);
  // Nothing may stay behind: bytes left in the carry would come out in front of the next reply,
  // and bytes left in the command buffer in front of the next command.
  EXPECT_EQ(link->ansOverflow, 0);
  EXPECT_EQ(link->cmdFill, 0);
}

TEST(ScpiExecuteMessages, ListStreamArrivesAsOneReply) {
  struct Row {
    int32_t ansCapacity;
    int32_t count;
    int32_t width;
  };
  // The rows vary how elements meet the answer room. With 32/50/60 a single element is wider than
  // the whole answer buffer and has to cross passes; with 16/7/14 an element is exactly the room
  // of capacity - 2; 1024/5000/5 needs many passes with many elements each.
  const Row rows[] = {{64, 1, 1}, {64, 200, 3}, {32, 50, 60}, {1024, 5000, 5}, {16, 7, 14}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ansCapacity) + "/" + std::to_string(r.count) + "/" + std::to_string(r.width));
    Fakes fakes;
    listWidth = r.width;
    Link link(64, r.ansCapacity);
    std::string expected;
    char element[80];
    for (int32_t i = 1; i <= r.count; ++i) {
      std::snprintf(element, sizeof element, "%s%0*d", i > 1 ? "," : "", r.width, i);
      expected += element;
    }
    EXPECT_EQ(exchange(&link.rec, "A?;LIST?" + std::to_string(r.count) + "\n"), "<A?>;" + expected + "\n");
    EXPECT_EQ(link->listHook, nullptr);
    EXPECT_EQ(exchange(&link.rec, "B?\n"), "<B?>\n");
  }
}

TEST(ScpiExecuteMessages, CompoundPathIsClearedAfterEachMessage) {
  Fakes fakes;
  Link link(64, 64);
  std::vector<std::string> seen;
  // The path is recorded before it is overwritten, so each unit shows what the one before it left:
  // B sees "SOUR:" from A in the same message, C sees an empty path after the LF. Returning -1
  // leaves the unit to the usual fake handling.
  extra = [&](scpi_link_record* l, char*, char*, int32_t, int32_t) {
    seen.push_back(l->headerPath.text);
    std::snprintf(l->headerPath.text, sizeof l->headerPath.text, "SOUR:");
    return -1;
  };
  exchange(&link.rec, "A;B\nC\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "SOUR:", ""}));
}

// --- list streaming through the command tree ---

std::vector<std::string> listCalls;  // "F0", "F1 2", "P2": list, mode, value
const double kFreqElements[] = {1.5e6, 2.5e6};
tq_freq freqElement;
const tq_time kDwellMax = 1.0;

std::string listCall(char list, uint32_t mode, const double* value) {
  std::string s = std::string(1, list) + std::to_string(mode);
  if (value) s += " " + std::to_string(static_cast<int>(*value));
  return s;
}
int32_t setFreq(DeviceRecord*, uint32_t mode, const tq_freq* v) {
  double d = v ? tqfreq2double(v, nullptr) : 0;
  listCalls.push_back(listCall('F', mode, v ? &d : nullptr));
  return 0;
}
int32_t setPow(DeviceRecord*, uint32_t mode, const tq_pow* v) {
  double d = v ? *v : 0;
  listCalls.push_back(listCall('P', mode, v ? &d : nullptr));
  return 0;
}
// Null from index 2 on tells the reader that the list has ended. Both elements are returned
// through the one freqElement, so a pointer holds its value only until the next call.
const tq_freq* getFreq(DeviceRecord*, uint32_t i) {
  if (i >= 2) return nullptr;
  double2tqfreq(&kFreqElements[i], &freqElement);
  return &freqElement;
}
const tq_time* getDwellMax(DeviceRecord*) { return &kDwellMax; }

// The real command tree in the executor, with the list slots it needs.
struct TreeWithLists {
  // Hooks and parser are saved in the initialiser list, before the install call in the body
  // replaces them. The list slots are process-wide function pointers, so only one such object
  // should be alive at a time.
  TreeWithLists() : savedHooks(scpi_execute_hooks), savedParser(parser) {
    listCalls.clear();
    scpi_parser_init(&context);
    scpi_parser_installIntoExecutor();
    Device_setListFrequency = setFreq;
    Device_setListPower = setPow;
    Device_getListFrequency = getFreq;
    Device_getListDwellTimeMax = getDwellMax;
  }
  // Without this, later tests in the same program would call the recorders above, and the executor
  // would still run a command tree whose `context` ends with this object. The list slots go back
  // to the unregistered hook, not to a saved value.
  ~TreeWithLists() {
    Device_setListFrequency = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_freq*)>;
    Device_setListPower = Device_unregisteredHook<int32_t(DeviceRecord*, uint32_t, const tq_pow*)>;
    Device_getListFrequency = Device_unregisteredHook<const tq_freq*(DeviceRecord*, uint32_t)>;
    Device_getListDwellTimeMax = Device_unregisteredHook<const tq_time*(DeviceRecord*)>;
    scpi_execute_hooks = savedHooks;
    parser = savedParser;
  }
  // Reading the queue empties it: entries are popped until one comes back with code 0, so a second
  // call gives only what was queued since. Inside this class the name hides the global `errors`
  // vector of the fakes.
  std::vector<int32_t> errors() {
    std::vector<int32_t> codes;
    for (;;) {
      int32_t code = 0;
      char text[128];
      scpi_popErrorQueue(&parser->errorQueue, &code, text, sizeof text, nullptr);
      if (code == 0) return codes;
      codes.push_back(code);
    }
  }
  scpi_execute_hooks_record savedHooks;
  scpi_parser_context* savedParser;
  scpi_parser_context context{};
};

// Feeds `input` piece by piece as the command buffer takes it.
std::string feed(scpi_link_record* link, const std::string& input) {
  std::string out;
  size_t sent = 0;
  // The buffer may take only part of the input, so each round sends what fits and then runs the
  // executor to make room. The limit of 1000 rounds ends the loop if the buffer no longer takes
  // anything.
  for (int i = 0; i < 1000 && sent < input.size(); ++i) {
    sent += static_cast<size_t>(tqcommWriteCmd(link, input.data() + sent, static_cast<int32_t>(input.size() - sent)));
    out += exchange(link, "");
  }
  return out;
}

// An overlong message is cut at its last comma: the FREQ list before the cut
// is complete and ends; only the POW list at the cut goes on in the next piece.
TEST(ScpiExecuteTree, ListBeforeTheCutEndsWithItsUnit) {
  // In the 64-byte buffer "LIST:FREQ 1,2;POW " takes 18 bytes, the values up to "19," end at index
  // 61 and "20" fills the rest. The cut falls after 19, and 20 to 30 follow in a second run. There
  // must still be one P0 and one P2 in all, with F2 ahead of P0.
  TreeWithLists tree;
  Link link(64, 256);
  std::string message = "LIST:FREQ 1,2;POW ";
  std::vector<std::string> expected = {"F0", "F1 1", "F1 2", "F2", "P0"};
  for (int i = 3; i <= 30; ++i) {
    message += (i > 3 ? "," : "") + std::to_string(i);
    expected.push_back("P1 " + std::to_string(i));
  }
  expected.push_back("P2");
  EXPECT_EQ(feed(&link.rec, message + "\n"), "");
  EXPECT_EQ(listCalls, expected);
  EXPECT_EQ(tree.errors(), std::vector<int32_t>{});
  EXPECT_EQ(link->listHook, nullptr);
}

// A list reply whose chunk fills the answer without a carry keeps the stream
// open; the unit behind it is answered once the stream has ended.
TEST(ScpiExecuteTree, UnitAfterAnOpenListReplyIsAnswered) {
  TreeWithLists tree;
  std::string elements[2];
  for (int i = 0; i < 2; ++i) {
    tq_freq f;
    double2tqfreq(&kFreqElements[i], &f);
    char text[64];
    scpi_tq_freq2str(&f, text, sizeof text, nullptr);
    elements[i] = text;
  }
  // Room = capacity - 2 = both elements without their ',': the chunk reaches
  // the room and fits the capacity.
  const int32_t capacity = static_cast<int32_t>(elements[0].size() + elements[1].size()) + 2;
  // The chunk, both elements with their ',', is one byte more than the room and one less than the
  // capacity: nothing is carried, yet the stream is not known to be over until the next poll.
  Link link(128, capacity);
  EXPECT_EQ(exchange(&link.rec, "LIST:FREQ?;DWEL? MAX\n"),
            elements[0] + "," + elements[1] + ";1.000000E+00\n");
  EXPECT_EQ(tree.errors(), std::vector<int32_t>{});
  EXPECT_EQ(link->listHook, nullptr);
}

// --- blocks inside messages ---

TEST(ScpiExecuteBlocks, HeaderHandsTheDataBytesUnchanged) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string data;  // what the receiver gets
    std::string answer;
    bool end = false;  // END on the last byte of the last piece
  };
  // In the fragments row the header "#210" is complete only with the first byte of "0012", so the
  // "012" behind it is already data. The row with control bytes is built with an explicit length
  // of 12 because it holds a NUL, and its LF and ';' must reach the file rather than end a message
  // or unit.
  const Row rows[] = {
      {"one piece", {"REC #15abcde\nA?\n"}, "abcde", "<A?>\n"},
      {"control and '#' bytes", {std::string("REC #15\x01#\n\0;", 12) + "\nA?\n"}, std::string("\x01#\n\0;", 5), "<A?>\n"},
      {"header and data in fragments", {"REC #", "2", "1", "0012", "345", "67", "89", "\nA?\n"}, "0123456789", "<A?>\n"},
      {"units before the header", {"A?;REC #13xyz\nB?\n"}, "xyz", "<A?>\n<B?>\n"},
      {"empty block", {"REC #10\nA?\n"}, "", "<A?>\n"},
      {"empty block whose header ends with END", {"REC #10"}, "", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dfwtest::TempRoot root;
    Fakes fakes;
    Link link(64, 64);
    std::string out;
    for (size_t i = 0; i < r.pieces.size(); ++i)
      out += exchange(&link.rec, r.pieces[i], r.end && i + 1 == r.pieces.size());
    EXPECT_EQ(out, r.answer);
    EXPECT_TRUE(root.exists("/tolvane/temp/rec"));
    EXPECT_EQ(root.read("/tolvane/temp/rec"), r.data);
    EXPECT_EQ(doneNames, std::vector<std::string>{"/tolvane/temp/rec"});
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec));
  }
}

TEST(ScpiExecuteBlocks, PayloadNobodyReceivesIsSkippedWithMinus200) {
  Fakes fakes;
  Link link(64, 64);
  // The ten skipped bytes are "A?;B?" from the first piece and "\nC?\n;" from the second, so none
  // of these queries may run. Command reading resumes at "D?", and the whole block costs one -200.
  std::string out = exchange(&link.rec, "X #210A?;B?");
  out += exchange(&link.rec, "\nC?\n;D?\nE?\n");
  EXPECT_EQ(out, "<D?>\n<E?>\n");
  EXPECT_EQ(units, (std::vector<UnitCall>{{"X #210", 0}, {"D?", 0}, {"E?", 0}}));
  EXPECT_EQ(errors, std::vector<int32_t>{-200});
}

// --- device clear ---

TEST(ScpiExecuteClear, ClearDuringReceiveCancelsEverything) {
  dfwtest::TempRoot root;
  root.write("/tolvane/temp/rec", "old");
  Fakes fakes;
  Link link(64, 16);
  exchange(&link.rec, "REC #19abc");
  ASSERT_TRUE(scpi_exec_receivingBlockData(&link.rec));
  // A send and an open list stream as well: the clear ends all of them.
  scpi_exec_startBdSend_memory(&link.rec, 3, "xyz", recordDone, nullptr);
  // This stream would never fill an answer or end through a real list; only the clear is expected
  // to remove the hook.
  link->listHook = [](scpi_link_record*, char*, char*, int32_t, int32_t, int32_t) -> int32_t { return 0; };
  link->replyOpen = 1;
  tqcommWriteCmd(&link.rec, "de", 2);
  {
    // The clear is requested on one thread and served by the executor on another. Both have ended
    // when this block closes, so the checks below read the link without a race. With a period of
    // an hour the clear cannot depend on a period ending.
    ExecutorThread executor(link.list, 3600 * 1000);
    std::thread transport([&] { tqcommClear(&link.rec); });
    transport.join();
  }
  EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec));
  EXPECT_FALSE(scpi_exec_sendingBlockData(&link.rec));
  EXPECT_EQ(link->listHook, nullptr);
  EXPECT_EQ(link->cmdFill, 0);
  EXPECT_EQ(link->ansFill, 0);
  EXPECT_EQ(link->more, 0);
  EXPECT_EQ(doneNames.size(), 2u);
  EXPECT_EQ(events, std::vector<int32_t>{7});
  EXPECT_EQ(root.read("/tolvane/temp/rec"), "old");
  EXPECT_FALSE(root.exists("/tolvane/temp/rec.part"));
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
}

TEST(ScpiExecuteClear, ClearDropsACutReplyAndAWaitingMessage) {
  Fakes fakes;
  Link link(64, 16);
  // The pass is run by hand on this thread, inside the synchronous device access bracket, because
  // no executor thread exists yet. One pass leaves part of the second reply waiting and B? not yet
  // run, which more = 1 confirms; only then is there something for the clear to drop.
  tqcommWriteCmd(&link.rec, "LONG?14;LONG?14;B?\n", 19);
  scpi_link_doHandle(&link.rec);
  openSynchronousDeviceAccess();
  scpi_execute_link(&link.rec);
  closeSynchronousDeviceAccess();
  ASSERT_EQ(link->more, 1);
  {
    ExecutorThread executor(link.list, 3600 * 1000);
    tqcommClear(&link.rec);
  }
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
  EXPECT_EQ(units.back().text, "A?");
  EXPECT_EQ(units.size(), 3u);  // B? never ran
}

// A controller's clear whose stop ends the running unit at once: however
// soon the unit ends after the stop, the clear is already pending, so
// nothing of the message (answer, error, later unit) is left. The cancel
// hook holds the clearing thread right after the stop until the unit has
// reported, the worst interleaving.
TEST(ScpiExecuteClear, StoppedUnitOfAClearedMessageLeavesNothing) {
  Fakes fakes;
  Link link(64, 64);
  std::atomic<bool> running{false};
  std::atomic<bool> reported{false};
  extra = [&](scpi_link_record* l, char* unit, char* answer, int32_t, int32_t) -> int32_t {
    if (std::strcmp(unit, "MEAS?") != 0) return -1;
    {
      // The run must be open before `running` is set, or the clear could come with no run to stop.
      // The 20 s wait is only an upper bound that the stop cuts short, and the inner block closes
      // the run before the stop is asked about.
      const TqStopRun run;
      running = true;
      tqstop_waitUs(20000000);
    }
    // As the command tree reports a stopped run (scpi_parser).
    if (tqstop_takeStopped() != 0 && scpi_link_clearPending(l) == 0) errors.push_back(-230);
    // Set only after the pending clear has been looked at: the cancel hook holds the clearing
    // thread until this point, so the unit must find the clear already marked while its stop is
    // just being given.
    reported = true;
    std::strcpy(answer, "stale");
    return 5;
  };
  tqstop_setCancelHook([](void* r) { waitFor([r] { return static_cast<std::atomic<bool>*>(r)->load(); }); },
                       &reported);
  std::string out = "unset";
  std::thread transport([&] { out = exchange(&link.rec, "MEAS?;A?\n"); });
  // The clear is sent only once the unit is inside its wait; earlier it would empty the link
  // before MEAS? had started and the stop path would not be tested.
  ASSERT_TRUE(waitFor([&] { return running.load(); }));
  tqcommDeviceClear(&link.rec);
  transport.join();
  // The hook holds a pointer to the local `reported`, so it has to be removed before this test
  // returns.
  tqstop_setCancelHook(nullptr, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(errors, std::vector<int32_t>{});
  EXPECT_EQ(units, (std::vector<UnitCall>{{"MEAS?", 0}}));
  EXPECT_EQ(events, std::vector<int32_t>{7});
  EXPECT_EQ(exchange(&link.rec, "B?\n"), "<B?>\n");
}

// A lost peer empties its own link as a clear does (transfers, list stream,
// buffers) but reaches nothing else: no device clear event, no stop of a run.
TEST(ScpiExecuteClear, LostLinkEmptiesItsLinkOnly) {
  dfwtest::TempRoot root;
  root.write("/tolvane/temp/rec", "old");
  Fakes fakes;
  Link link(64, 16);
  exchange(&link.rec, "REC #19abc");
  ASSERT_TRUE(scpi_exec_receivingBlockData(&link.rec));
  link->listHook = [](scpi_link_record*, char*, char*, int32_t, int32_t, int32_t) -> int32_t { return 0; };
  link->replyOpen = 1;
  tqcommWriteCmd(&link.rec, "de", 2);
  {
    // A run opened on the test thread stands for work that does not belong to the lost link. It
    // stays open until after the check, so a stop caused by the loss would show in
    // tqstop_requested().
    const TqStopRun run;  // another client's measurement
    ExecutorThread executor(link.list, 3600 * 1000);
    std::thread transport([&] { tqcommLinkLost(&link.rec); });
    transport.join();
    EXPECT_EQ(tqstop_requested(), 0);
  }
  EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec));
  EXPECT_EQ(link->listHook, nullptr);
  EXPECT_EQ(link->cmdFill, 0);
  EXPECT_EQ(link->ansFill, 0);
  EXPECT_EQ(events, std::vector<int32_t>{});
  EXPECT_EQ(root.read("/tolvane/temp/rec"), "old");
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
}

// --- hand-off ---

TEST(ScpiExecuteHandOff, RequestsAreServedWithoutWaitingForThePeriod) {
  Fakes fakes;
  scpi_link_record* list = nullptr;
  scpi_link_initAll(&list);
  constexpr int kLinks = 3;
  scpi_link_record links[kLinks] = {};
  for (int i = 0; i < kLinks; ++i) scpi_link_init(&list, &links[i], 64, 64, "t");
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  {
    // A period of an hour: a request that had to wait for it would never finish.
    ExecutorThread executor(list, 3600 * 1000);
    std::vector<std::thread> transports;
    for (int i = 0; i < kLinks; ++i) {
      transports.emplace_back([&, i] {
        for (int k = 0; k < 300; ++k) {
          // Each request has its own text, such as "Q1_7?", answered by "<Q1_7?>", so a reply
          // handed to the wrong link or left over from an earlier request is counted as wrong.
          std::string q = "Q" + std::to_string(i) + "_" + std::to_string(k) + "?\n";
          if (transportExchange(&links[i], q) != "<" + q.substr(0, q.size() - 1) + ">\n") ++wrong;
        }
        ++done;
      });
    }
    // Waiting on the counter reports a stuck request as a failed check before the joins. The
    // transports are joined while the executor still runs, because they depend on it for their
    // replies.
    EXPECT_TRUE(waitFor([&] { return done.load() == kLinks; }));
    for (std::thread& t : transports) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (scpi_link_record& l : links) scpi_link_destroy(&l);
}

TEST(ScpiExecuteHandOff, EventWithoutLinkIsHandledAtOnce) {
  Fakes fakes;
  // No executor thread runs here, so an event without a link has to be handled inside the call
  // itself.
  tqcommEvent(nullptr, 3);
  EXPECT_EQ(events, std::vector<int32_t>{3});
}

TEST(ScpiExecuteHandOff, EventWaitsWhileABlockIsReceived) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(64, 64);
  // Four bytes are announced and two have come, so the transfer is open when the event arrives.
  // The event has to wait until "cd" completes the block; handled at once, it would fall into the
  // middle of the data.
  exchange(&link.rec, "REC #14ab");
  {
    ExecutorThread executor(link.list, 3600 * 1000);
    tqcommEvent(&link.rec, 2);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(transportExchange(&link.rec, "cd\nA?\n"), "<A?>\n");
  }
  EXPECT_EQ(events, std::vector<int32_t>{2});
  EXPECT_EQ(root.read("/tolvane/temp/rec"), "abcd");
}

TEST(ScpiExecuteHandOff, EventWithLinkIsHandledByThePass) {
  Fakes fakes;
  Link link(64, 64);
  // Without an LF these two bytes are no message, so the pass has only the event to handle: it
  // must deliver it and still keep "A?" in the buffer for the rest of the line.
  tqcommWriteCmd(&link.rec, "A?", 2);
  {
    ExecutorThread executor(link.list, 3600 * 1000);
    tqcommEvent(&link.rec, 1);
  }
  EXPECT_EQ(events, std::vector<int32_t>{1});
  EXPECT_EQ(link->pendingEvent, 0);
  EXPECT_EQ(link->cmdFill, 2);  // the incomplete message waits
}

// --- periodic work ---

std::vector<std::pair<uint32_t, uint32_t>> periodicCalls;
// The test polls this counter while the executor thread runs; the vector beside it is not
// synchronised and is read only after that thread has ended.
std::atomic<int> periodicCount{0};

int32_t recordPeriodic(DeviceRecord*, uint32_t bits, uint32_t count) {
  periodicCalls.emplace_back(bits, count);
  ++periodicCount;
  return 0;
}

std::atomic<int> deferredTick{-1};
void deferredProbe(uintptr_t) { deferredTick = scpi_execute_tickCount(); }

TEST(ScpiExecutePeriodic, TickBitsAndDeferredCallCountdown) {
  Fakes fakes;
  Link link(64, 64);
  periodicCalls.clear();
  periodicCount = 0;
  scpi_execute_hooks.periodic = recordPeriodic;
  scpi_execute_resetPeriod();
  // Tick at which the unit queued the call. The tick count is compared modulo 256, so a wrap in
  // between does no harm: queued at 254 and called at 1 gives (1 - 254 + 256) % 256 = 3.
  int queuedAt = -1;
  extra = [&](scpi_link_record*, char* unit, char*, int32_t, int32_t) {
    if (std::string(unit) != "DEFER") return -1;
    queuedAt = scpi_execute_tickCount();
    EXPECT_EQ(tqstuff_deferredCall(deferredProbe, 0, 5000), 0);
    return 0;
  };
  {
    ExecutorThread executor(link.list, 2);
    ASSERT_TRUE(waitFor([] { return periodicCount.load() >= 2; }));
    transportExchange(&link.rec, "DEFER\n");
    ASSERT_TRUE(waitFor([] { return deferredTick.load() >= 0; }));
    // 260 periods take the 8-bit count past its wrap from 255 to 0, so the loop below checks that
    // step as well.
    ASSERT_TRUE(waitFor([] { return periodicCount.load() >= 260; }));
  }
  // 5 ms at 2 ms a period: counted down twice, called at the third period end.
  EXPECT_EQ((deferredTick.load() - queuedAt + 256) % 256, 3);
  // The bits passed are those that change from 0 to 1 with the new count, which is its lowest set
  // bit: count 4 after 3 gives 4, count 6 after 5 gives 2. Bit 0 thus comes every second period,
  // bit 1 every fourth. At the wrap, count 0 after 255 gives no bit.
  for (size_t i = 0; i < periodicCalls.size(); ++i) {
    const uint8_t count = static_cast<uint8_t>(i + 1);
    const uint8_t old = static_cast<uint8_t>(i);
    ASSERT_EQ(periodicCalls[i].second, count) << i;
    ASSERT_EQ(periodicCalls[i].first, static_cast<uint8_t>(count & ~old)) << i;
  }
}

TEST(ScpiExecutePeriodic, PeriodEndFollowsTheNextWholeSecondRule) {
  struct Row {
    long sec, nsec;
    int32_t periodMs;
    long endSec, endNsec;
  };
  // Whole seconds of the period are added as they are; when the fractions add up to a second or
  // more, the end is pulled back to the full second. 100.8 s + 250 ms would be 101.05 and becomes
  // 101.0, and 100.6 s + 1500 ms becomes 102.0, while 100.0 s + 1500 ms has no carry and stays
  // 101.5. A period of 0 returns the start.
  const Row rows[] = {
      {100, 500000000, 250, 100, 750000000}, {100, 800000000, 250, 101, 0},
      {100, 750000000, 250, 101, 0},         {100, 0, 1500, 101, 500000000},
      {100, 600000000, 1500, 102, 0},        {7, 999999999, 0, 7, 999999999},
  };
  for (const Row& r : rows) {
    timespec end = scpi_execute_nextPeriodEnd({r.sec, r.nsec}, r.periodMs);
    EXPECT_EQ(end.tv_sec, r.endSec) << r.sec << "." << r.nsec << "+" << r.periodMs;
    EXPECT_EQ(end.tv_nsec, r.endNsec) << r.sec << "." << r.nsec << "+" << r.periodMs;
  }
}

// --- the block-header test ---

TEST(ScpiExecuteBlockHeader, Table) {
  struct Row {
    const char* bytes;
    int32_t n;
    // -1 means more bytes are needed to decide, 0 that this is no block header, 1 that the header
    // is complete. "#21" still lacks a digit, while "#21\n" has a wrong byte in its place. "#9"
    // calls for nine digits, so 10 bytes give -1 and 11 give 1; data behind the header changes
    // nothing.
    int32_t expected;
  };
  const Row rows[] = {
      {"", 0, -1},       {"#", 1, -1},     {"x", 1, 0},        {"#0", 2, 0},       {"#1", 2, -1},
      {"#15", 3, 1},     {"#2", 2, -1},    {"#21", 3, -1},     {"#21\n", 4, 0},    {"#212", 4, 1},
      {"#9123456789", 11, 1}, {"#912345678", 10, -1}, {"#a5", 3, 0}, {"#1x", 3, 0}, {"#15abc", 6, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(tqscpi_isArbitraryBlock(r.bytes, r.n), r.expected) << r.bytes;
}

// --- the command file ---

TEST(ScpiExecuteCommandFile, RunsCompleteLinesOnly) {
  struct Row {
    const char* name;
    std::string file;
    std::string out;
    std::vector<std::string> units;
    std::vector<int32_t> errors;
  };
  const std::string longLine = "X" + std::string(300, 'y') + "?\n";
  // The command buffer holds 128 bytes, so 126 characters and their LF still fit, while the line
  // of 302 characters is dropped with one -350 and the next line runs. An overlong last line is
  // reported even without its LF; a short one is silently left out. The long answer is 122 bytes
  // and has to come through a 64-byte answer buffer in several parts.
  const Row rows[] = {
      {"last line without LF does not run", "A?\nB?\nC?", "<A?>\n<B?>\n", {"A?", "B?"}, {}},
      {"over-long line dropped with -350", "A?\n" + longLine + "B?\n", "<A?>\n<B?>\n", {"A?", "B?"}, {-350}},
      {"over-long last line without LF", "A?\n" + std::string(400, 'z'), "<A?>\n", {"A?"}, {-350}},
      {"line that just fits", std::string(126, 'Q') + "\n", "", {std::string(126, 'Q')}, {}},
      {"long answer", "LONG?60;LONG?60\n", letters(60) + ";" + letters(60) + "\n", {"LONG?60", "LONG?60"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dfwtest::TempRoot root;
    root.write("/tolvane/cust/sav0", r.file);
    Fakes fakes;
    Link link(128, 64, "File");
    // Replies to a command file have no peer to go to and are written to standard output, so they
    // are captured there.
    testing::internal::CaptureStdout();
    scpi_execute_commandFile(&link.rec, "/tolvane/cust/sav0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    std::vector<std::string> seen;
    for (const UnitCall& u : units) seen.push_back(u.text);
    EXPECT_EQ(seen, r.units);
    EXPECT_EQ(errors, r.errors);
  }
}

TEST(ScpiExecuteCommandFile, MissingFileDoesNothing) {
  Fakes fakes;
  Link link(128, 64, "File");
  scpi_execute_commandFile(&link.rec, "/tolvane/cust/none");
  EXPECT_TRUE(units.empty());
}

}  // namespace
