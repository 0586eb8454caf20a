// The MEMory root through the command tree and the executor: each row runs a
// program message with some fake device operations registered (every other
// slot the root uses holds its default) and checks the bytes answered (blocks
// included), the error queue, the operations called and the files left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

namespace {

// Shared by the recording fakes and compared whole, in order, with Row::calls; SetUp empties it
// because it outlives each fixture. Path lookups, name getters and sampler reads are not recorded,
// so rows that use them need not list them.
std::vector<std::string> calls;
void called(const std::string& what) { calls.push_back(what); }
// A null name stands for the temporary list. It must be replaced before the string is built, since
// constructing a std::string from a null pointer is undefined.
std::string nameOf(const char* name) { return name == nullptr ? "(temp)" : name; }

// ---- fakes ----

// Flatness and list files live below /tolvane/cust (the name "out" maps
// outside it); a name "bad" makes the operations fail.
int32_t flatnessPath(DeviceRecord*, const char* name, char* path, uint32_t room) {
  // Reports success with a path outside the customer directory, so the refusal expected by the
  // "out" row has to come from the command's own check and not from this fake.
  if (std::strcmp(name, "out") == 0) return std::snprintf(path, room, "/tolvane/dev/out") > 0 ? 0 : -200;
  // The path is written even for "bad", so the row shows that the returned -256 decides the
  // outcome and not the state of the buffer.
  std::snprintf(path, room, "/tolvane/cust/flat/%s", name);
  return std::strcmp(name, "bad") == 0 ? -256 : 0;
}
int32_t flatnessStore(DeviceRecord*, const char* name) {
  called("flatnessStore " + nameOf(name));
  return 0;
}
int32_t flatnessLoad(DeviceRecord*, const char* name) {
  called("flatnessLoad " + nameOf(name));
  return std::strcmp(name, "bad") == 0 ? -222 : 0;
}
// Only records the name; the file stays. The rows therefore check that ALL arrives here as "*" and
// a quoted name arrives unchanged.
int32_t flatnessDelete(DeviceRecord*, const char* name) {
  called("flatnessDelete " + nameOf(name));
  return 0;
}
int32_t deleteList(DeviceRecord*, const char* name) {
  called("deleteList " + nameOf(name));
  return 0;
}
// A null name gives list/tmp, the file that SetUp creates. Together with storeList, which writes
// nothing, this makes "1,2" the content sent for the current list.
int32_t listPath(DeviceRecord*, const char* name, char* path, uint32_t room) {
  std::snprintf(path, room, "/tolvane/cust/list/%s", name == nullptr ? "tmp" : name);
  return 0;
}
int32_t storeList(DeviceRecord*, const char* name) {
  called("storeList " + nameOf(name));
  return 0;
}
int32_t setCurrentListName(DeviceRecord*, const char* name) {
  called("setCurrentListName " + nameOf(name));
  return 0;
}
const char* currentListName(DeviceRecord*) { return "cur"; }
// Serves the next, previous and first slots alike, so those rows check the keyword and the
// quoting, not which of the three slots was asked.
const char* nextListName(DeviceRecord*) { return "nx"; }
// Used for the last-name slot: a null name is expected to be answered as a pair of quotes with
// nothing between them, not as an error.
const char* nullListName(DeviceRecord*) { return nullptr; }
const char* loadedListName(DeviceRecord*) { return "loaded"; }
int32_t loadList(DeviceRecord*, const char* name) {
  called("loadList " + nameOf(name));
  return 0;
}
// Records its argument as received, which shows that a received list is verified by its absolute
// path, /tolvane/cust/list/x, and not by the name x.
int32_t verifyList(DeviceRecord*, const char* name) {
  called("verifyList " + nameOf(name));
  return 0;
}
uint32_t peekList(DeviceRecord*, const char*) { return 42; }

// Sampler: part p of channel c holds p + 1 samples of value 0x100 * c + p.
uint16_t samples[2][6][6];
// Hands out a pointer into the static samples array, so the data stays valid after the return. The
// result is a size in bytes, not a sample count: part 2 has three samples and returns 6.
int32_t fbuffer(DeviceRecord*, uint32_t channel, uint32_t part, uint16_t** out) {
  // A part above 5 gives 0 bytes and leaves *out untouched; it also keeps the index inside the
  // array.
  if (part > 5) return 0;
  uint16_t* p = samples[channel == 0 ? 0 : 1][part];
  // Channel 1, part 2 is filled with 0x0102 three times. The high byte names the channel and the
  // low byte the part, so a mix-up of either shows in the reply. Part 5 uses all six elements of
  // its row.
  for (uint32_t i = 0; i <= part; ++i) p[i] = static_cast<uint16_t>(0x100 * (channel == 0 ? 0 : 1) + part);
  *out = p;
  return static_cast<int32_t>(2 * (part + 1));
}
// Adds the part to 100 so that the suffix can be read off the reply: FNA3 answers 103 and FNB5
// answers 105. The channel plays no role in the value.
uint32_t fnSize(DeviceRecord*, uint32_t part) { return 100 + part; }
// A buffer slot that claims bytes without an address.
int32_t fdBufferNull(DeviceRecord*, uint32_t, float**) { return 8; }

// Bits to be combined in Row::fakes. kDelete is apart from kList and kFlat so that a row can fill
// only the list's delete slot and show that the flatness delete command still fails with -113.
enum : uint32_t { kFlat = 1, kList = 2, kSampler = 4, kFdNull = 8, kDelete = 16 };

class Slots : public dfwtest::HookSlots {
 public:
  // Clears the slots before filling the chosen groups, so nothing from an earlier install remains.
  // The rows that expect -113 or empty data from an unregistered slot depend on this.
  void install(uint32_t groups) {
    clear(Device_getFlatnessAbsolutePath);
    clear(Device_flatnessStore);
    clear(Device_flatnessLoad);
    clear(Device_flatnessDelete);
    clear(Device_deleteList);
    clear(Device_getListAbsolutePath);
    clear(Device_storeList);
    clear(Device_setCurrentListName);
    clear(Device_getCurrentListName);
    clear(Device_getNextListName);
    clear(Device_getPrevListName);
    clear(Device_getFirstListName);
    clear(Device_getLastListName);
    clear(Device_getLoadedListName);
    clear(Device_loadList);
    clear(Device_verifyList);
    // No group fills this slot, the sample count slot or the FD buffer size slot, so they are at
    // their defaults in each row. That is where the 0 answered for SAMP? and for the FD size comes
    // from.
    clear(Device_isRamList);
    clear(Device_peekList);
    clear(Device_getPhaseNoiseFbuffer);
    clear(Device_getFNSize);
    clear(Device_getFNSamplesCount);
    clear(Device_getPhaseNoiseFdBuffer);
    clear(Device_getPhaseNoiseFdBufferSize);
    if (groups & kFlat) {
      set(Device_getFlatnessAbsolutePath, flatnessPath);
      set(Device_flatnessStore, flatnessStore);
      set(Device_flatnessLoad, flatnessLoad);
      set(Device_flatnessDelete, flatnessDelete);
    }
    if (groups & kDelete) set(Device_deleteList, deleteList);
    if (groups & kList) {
      set(Device_getListAbsolutePath, listPath);
      set(Device_storeList, storeList);
      set(Device_setCurrentListName, setCurrentListName);
      set(Device_getCurrentListName, currentListName);
      set(Device_getNextListName, nextListName);
      set(Device_getPrevListName, nextListName);
      set(Device_getFirstListName, nextListName);
      set(Device_getLastListName, nullListName);
      set(Device_getLoadedListName, loadedListName);
      set(Device_loadList, loadList);
      set(Device_verifyList, verifyList);
      set(Device_peekList, peekList);
    }
    if (groups & kSampler) {
      set(Device_getPhaseNoiseFbuffer, fbuffer);
      set(Device_getFNSize, fnSize);
    }
    if (groups & kFdNull) set(Device_getPhaseNoiseFdBuffer, fdBufferNull);
  }
};

// ---- expected bytes ----

std::string le32(uint32_t v) {
  // Built with shifts, so the expected bytes are least significant first whatever the host's
  // order: 10 becomes 0A 00 00 00.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// Binary framing: L, the area's words, N, the payload.
std::string binary(const std::vector<uint32_t>& area, const std::string& payload) {
  // L counts bytes, not words: the seven-word area of a fragmented reply gives 28, and an empty
  // area gives 0. binary({}, "xyz") is thus four zero bytes, 03 00 00 00 and the three letters. No
  // line feed is added, because the binary replies end with their payload.
  std::string s = le32(static_cast<uint32_t>(4 * area.size()));
  for (uint32_t w : area) s += le32(w);
  return s + le32(static_cast<uint32_t>(payload.size())) + payload;
}
std::string testPattern() {
  std::string s;
  for (int r = 0; r < 5; ++r) {
    for (int c = 1; c <= 11; ++c) {
      // The division is done in double and the sum is rounded to float once, so the second row
      // starts with exactly 1.1f. An integer division would lose the tenths and make all five rows
      // equal.
      const float f = static_cast<float>(c + r / 10.0);
      // Copies the float as it lies in memory, four bytes in host order; 5 rows of 11 values make
      // the 220 bytes named in the block header.
      s.append(reinterpret_cast<const char*>(&f), sizeof f);
    }
  }
  return s;
}
// Byte image of what fbuffer fills in: p + 1 samples, low byte first. part(1, 2) is 02 01 three
// times, the same as 0x0102 in little-endian order.
std::string part(int channel, int p) {
  std::string s;
  for (int i = 0; i <= p; ++i) {
    s += static_cast<char>(p);
    s += static_cast<char>(channel);
  }
  return s;
}
// Joins the six parts in ascending order with nothing between them. Their sizes 2, 4, 6, 8, 10 and
// 12 add up to 42 bytes and are the fragment lengths listed in the area of the FNA row.
std::string channelA() {
  std::string s;
  for (int p = 0; p < 6; ++p) s += part(0, p);
  return s;
}

// ---- fixture and rows ----

struct Row {
  // A std::string and not a C string, because a message with a binary payload holds NUL bytes. The
  // WRIT row builds that part with an explicit length of 10, as it would otherwise end at its
  // first byte.
  std::string message;
  uint32_t fakes;
  std::string reply;
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> files;  // logical path, content ("" missing)
};

// GoogleTest finds this by the argument's type and prints the message for a failing row instead of
// the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the parser is installed; afterwards the globals would already hold this
    // fixture's state and TearDown could not bring the former one back.
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    calls.clear();
    // Source files for the rows that send: "a" is the flatness file that is read back, and tmp is
    // the file to which listPath maps the temporary list. Both contents are three bytes long,
    // hence the 3 in their block headers.
    root_.write("/tolvane/cust/flat/a", "xyz");
    root_.write("/tolvane/cust/list/tmp", "1,2");
  }
  // Must run before context_ is destroyed with the fixture, so that no global is left pointing
  // into it.
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
  }
  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  dfwtest::TempRoot root_;
  Slots slots_;
  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
};

class MemoryRows : public Memory, public ::testing::WithParamInterface<Row> {};

TEST_P(MemoryRows, AnswersQueuesCallsAndFiles) {
  const Row& row = GetParam();
  slots_.install(row.fakes);
  exectest::Link link(256, 256, "Socket Port 18");
  EXPECT_EQ(exectest::exchange(&link.rec, row.message), row.reply);
  EXPECT_EQ(drainErrors(), row.errors);
  EXPECT_EQ(calls, row.calls);
  for (const auto& [path, content] : row.files) {
    // Checks existence apart from content, so a file that was created but left empty also fails a
    // row that expects it to be missing.
    EXPECT_EQ(root_.exists(path), !content.empty()) << path;
    EXPECT_EQ(root_.read(path), content) << path;
  }
}

// The leading 1 is followed by six zero lengths and no payload: 4 + 28 + 4 = 36 bytes. It has to
// stand above kRows, since objects in one source file are initialised from top to bottom.
const std::string kEmptyFragments = binary({1, 0, 0, 0, 0, 0, 0}, "");

// In a definite-length block the first digit tells how many length digits follow: "#3220"
// announces 220 bytes, and "#131,2" is one digit, length 3 and the text "1,2". The WRIT payload is
// the binary framing in reverse: L = 0, N = 2, then "ok". A single sampler part comes without an
// area, while a whole channel has the seven words. The "out" row expects -200 twice from one
// command and no file.
const Row kRows[] = {
    // The test pattern: definite-length block, or the binary framing.
    {"MEM:RAM:TEST?\n", 0, "#3220" + testPattern() + "\n", {}, {}, {}},
    {"memory:ram:test:data?\n", 0, "#3220" + testPattern() + "\n", {}, {}, {}},
    {"MEM:RAM:TEST:READ?\n", 0, binary({}, testPattern()), {}, {}, {}},
    {"MEM:RAM:TEST? 1\n", 0, "", {-108}, {}, {}},
    {"MEM:RAM:TEST\n", 0, "", {-113}, {}, {}},
    // Sampler buffers: all six parts of a channel as fragments, one part by
    // its suffix; an unregistered buffer slot sends empty parts.
    {"MEM:RAM:FNA:READ?\n", kSampler, binary({1, 2, 4, 6, 8, 10, 12}, channelA()), {}, {}, {}},
    {"MEM:RAM:FNB2:READ?\n", kSampler, binary({}, part(1, 2)), {}, {}, {}},
    {"MEM:RAM:FNA7:READ?\n", kSampler, binary({}, ""), {}, {}, {}},
    {"MEM:RAM:FNA:READ?\n", 0, kEmptyFragments, {}, {}, {}},
    {"MEM:RAM:FNB:READ?\n", 0, kEmptyFragments, {}, {}, {}},
    {"MEM:RAM:FNA3:SIZE?;:MEM:RAM:FNB5:SIZE?\n", kSampler, "103;105\n", {}, {}, {}},
    {"MEM:RAM:FNA:SIZE?\n", kSampler, "", {-113}, {}, {}},
    {"MEM:RAM:FNA1:SAMP?\n", 0, "0\n", {}, {}, {}},
    {"MEM:RAM:FD2:READ?\n", 0, binary({}, ""), {}, {}, {}},
    {"MEM:RAM:FD2:READ?\n", kFdNull, "", {-200}, {}, {}},
    {"MEM:RAM:FD1:SIZE?\n", 0, "0\n", {}, {}, {}},
    // Flatness files: unregistered slots, sends, receives, the path slot's
    // error, a destination outside the customer directory.
    {"MEM:FILE:CORR:FLAT? \"a\"\n", 0, "", {-113}, {}, {}},
    {"MEM:FILE:CORR:FLAT? \"a\"\n", kFlat, "#13xyz\n", {}, {}, {}},
    {"MEM:FILE:CORR:FLAT:READ? \"a\"\n", kFlat, binary({}, "xyz"), {}, {}, {}},
    {"MEM:FILE:CORR:FLAT? \"bad\"\n", kFlat, "", {-256}, {}, {}},
    {"MEM:FILE:CORR:FLAT \"b\",#15hello\n", kFlat, "", {}, {}, {{"/tolvane/cust/flat/b", "hello"}}},
    {"MEM:FILE:CORR:FLAT \"out\",#13abc\n", kFlat, "", {-200, -200}, {}, {{"/tolvane/dev/out", ""}}},
    {"MEM:FILE:CORR:FLAT:WRIT \"c\"\n" + std::string("\0\0\0\0\2\0\0\0ok", 10), kFlat, "", {}, {},
     {{"/tolvane/cust/flat/c", "ok"}}},
    {"MEM:FILE:CORR:FLAT \"b\"\n", kFlat, "", {-109}, {}, {}},
    {"MEM:FILE:CORR:FLAT:DEL ALL;DEL \"a\"\n", kFlat, "", {}, {"flatnessDelete *", "flatnessDelete a"}, {}},
    {"MEM:FILE:CORR:FLAT:DEL ALL\n", kDelete, "", {-113}, {}, {}},  // the list slot is not the flatness one
    {"MEM:FILE:CORR:FLAT:LOAD \"a\";STOR \"b\"\n", kFlat, "", {}, {"flatnessLoad a", "flatnessStore b"}, {}},
    {"MEM:FILE:CORR:FLAT:LOAD \"bad\"\n", kFlat, "", {-222}, {"flatnessLoad bad"}, {}},
    {"MEM:FILE:CORR:FLAT:LOAD a\n", kFlat, "", {-224}, {}, {}},
    // List names: plain text for the current list, quoted for the others.
    {"MEM:FILE:LIST?\n", kList, "cur\n", {}, {}, {}},
    {"MEM:FILE:LIST? NEXT;LIST? prev;LIST? FIRST;LIST? LAST\n", kList, "\"nx\";\"nx\";\"nx\";\"\"\n", {}, {}, {}},
    {"MEM:FILE:LIST? FOO\n", kList, "", {-113}, {}, {}},
    {"MEM:FILE:LIST?\n", 0, "", {-113}, {}, {}},
    {"MEM:FILE:LIST \"x\"\n", kList, "", {}, {"setCurrentListName x"}, {}},
    {"MEM:FILE:LIST:LOAD?\n", kList, "\"loaded\"\n", {}, {}, {}},
    {"MEM:FILE:LIST:LOAD \"x\"\n", kList, "", {}, {"loadList x"}, {}},
    {"MEM:FILE:LIST:PEEK? \"x\"\n", kList, "42\n", {}, {}, {}},
    {"MEM:FILE:LIST:STOR \"x\"\n", kList, "", {}, {"storeList x"}, {}},
    {"MEM:FILE:LIST:DEL ALL\n", kList | kDelete, "", {}, {"deleteList *"}, {}},
    // List files: the current list through the temporary list, which the
    // callback removes; a received list is verified.
    {"MEM:FILE:LIST:DATA?\n", kList | kDelete, "#131,2\n", {}, {"storeList (temp)", "deleteList (temp)"}, {}},
    {"MEM:FILE:LIST:READ? \"\"\n", kList | kDelete, binary({}, "1,2"), {},
     {"storeList (temp)", "deleteList (temp)"}, {}},
    {"MEM:FILE:LIST:DATA \"x\",#12ab\n", kList | kDelete, "", {},
     {"verifyList /tolvane/cust/list/x", "deleteList (temp)"}, {{"/tolvane/cust/list/x", "ab"}}},
    {"MEM:FILE:LIST:DATA? \"x\"\n", 0, "", {-113}, {}, {}},
};

// Turns each row into a test of its own with a fresh fixture, so calls, errors and files do not
// carry over between rows.
INSTANTIATE_TEST_SUITE_P(Rows, MemoryRows, ::testing::ValuesIn(kRows));

// Checks the pattern against literal values, without testPattern(), so a mistake shared by the
// command and that helper would still be noticed.
TEST_F(Memory, TestPatternStartsWithOneAndItsSecondRowWithOnePointOne) {
  slots_.install(0);
  exectest::Link link(256, 256, "Socket Port 18");
  const std::string reply = exectest::exchange(&link.rec, "MEM:RAM:TEST?\n");
  // An ASSERT, because the copies below read up to byte 53 of the reply and must not run on a
  // shorter one.
  ASSERT_EQ(reply.size(), 226u);  // "#3220", 220 bytes, LF
  float first = 0;
  float twelfth = 0;
  // The data starts at offset 5, right after the block header, where a float need not be aligned;
  // memcpy reads it without a misaligned access.
  std::memcpy(&first, reply.data() + 5, 4);
  // One row is 11 floats of 4 bytes, so 44 bytes further on lies the twelfth value, the first of
  // the second row.
  std::memcpy(&twelfth, reply.data() + 5 + 44, 4);
  EXPECT_EQ(first, 1.0f);
  EXPECT_EQ(twelfth, 1.1f);
}

}  // namespace
