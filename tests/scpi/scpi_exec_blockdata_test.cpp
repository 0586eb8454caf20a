// Block transfers: framings byte for byte, fragments, long sends over small
// rooms, receives into files (temporary file, rename, cancel, refused paths),
// refused second starts and peer lengths beyond 32 bits.
#include "scpi/scpi_exec_blockdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "scpi/scpi_link.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/test_support.h"

using namespace exectest;

namespace {

// Shifts the value out low byte first, so the result does not depend on the host's byte order:
// le32(12) is 0C 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Runs the send to its end over rooms of `room` bytes.
std::string drainSend(scpi_link_record* link, int32_t room, int* steps = nullptr) {
  std::string out;
  std::vector<uint8_t> buffer(static_cast<size_t>(room));
  int n = 0;
  // The step limit ends a send that makes no progress; the output is then wrong and the caller's
  // comparison fails, where an endless loop would only hang the run.
  while (scpi_exec_sendingBlockData(link) && n < 100000) {
    int32_t got = scpi_exec_handleBlockDataSend(link, buffer.data(), room);
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
    ++n;
  }
  if (steps) *steps = n;
  return out;
}

// 13 is odd, so a byte value repeats only after 256 positions and a payload resumed at a slightly
// wrong offset differs from the expected one. pattern(5) gives 5, 18, 31, 44, 57.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

TEST(ScpiBlockSend, Framings) {
  const std::vector<uint8_t> p123 = pattern(123);
  const std::vector<uint8_t> p5 = pattern(5);
  const uint8_t fragA[3] = {'a', 'b', 'c'};
  const uint8_t fragB[5] = {'1', '2', '3', '4', '5'};
  struct Row {
    const char* name;
    int kind;  // 0 memory ASCII, 1 memory binary, 2 fragments binary, 3 empty ASCII
    int32_t room;
    std::string expected;
    int steps;
  };
  // Step counts follow from the lengths. The ASCII block is 5 + 123 = 128 bytes, 32 rooms of 4.
  // The binary one is 4 + 4 + 5 = 13 bytes, so rooms of 3 need five steps. The fragmented one has
  // 20 bytes in front of its 8 payload bytes, 28 rooms of 1; in a large room the first step
  // carries those 20 bytes and "abc", the second "12345".
  const Row rows[] = {
      {"memory, ASCII header, one room", 0, 1024, "#3123" + bytesOf(p123), 1},
      {"memory, ASCII header, tiny rooms", 0, 4, "#3123" + bytesOf(p123), 32},
      {"memory, binary framing", 1, 1024, le32(0) + le32(5) + bytesOf(p5), 1},
      {"memory, binary framing, rooms of 3", 1, 3, le32(0) + le32(5) + bytesOf(p5), 5},
      {"fragments 3 and 5",
       2, 1024,
       le32(12) + le32(1) + le32(3) + le32(5) + le32(8) + "abc12345", 2},  // one fragment a step
      {"fragments, rooms of 1", 2, 1, le32(12) + le32(1) + le32(3) + le32(5) + le32(8) + "abc12345", 28},
      {"empty block", 3, 16, "#10", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fakes fakes;
    Link link(16, 16);
    switch (r.kind) {
      case 0:
        ASSERT_EQ(scpi_exec_startBdSend_memory(&link.rec, 123, p123.data(), recordDone, nullptr), 0);
        // The framing is chosen between the start and the first bytes sent; a memory send that
        // skips this call goes out with binary length words, as in the next case.
        ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
        break;
      case 1:
        ASSERT_EQ(scpi_exec_startBdSend_memory(&link.rec, 5, p5.data(), recordDone, nullptr), 0);
        break;
      case 2:
        scpi_exec_bd_clearFragments(&link.rec);
        ASSERT_EQ(scpi_exec_bd_appendFragment(&link.rec, 3, fragA), 0);
        ASSERT_EQ(scpi_exec_bd_appendFragment(&link.rec, 5, fragB), 0);
        ASSERT_EQ(scpi_exec_startBdSend_fragmentedMemory(&link.rec, recordDone, nullptr), 0);
        // A fragmented send has binary framing only. The request is refused with -200, and the
        // expected bytes show that the refusal leaves the started send as it was.
        EXPECT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), -200);
        break;
      case 3:
        ASSERT_EQ(scpi_exec_startBdSend_memory(&link.rec, 0, "", recordDone, nullptr), 0);
        ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
        break;
    }
    int steps = 0;
    EXPECT_EQ(drainSend(&link.rec, r.room, &steps), r.expected);
    EXPECT_EQ(steps, r.steps);
    EXPECT_EQ(doneNames.size(), 1u);
    EXPECT_TRUE(errors.empty());
  }
}

TEST(ScpiBlockSend, FragmentTableLimits) {
  Link link(16, 16);
  const uint8_t byte = 0;
  scpi_exec_bd_clearFragments(&link.rec);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(scpi_exec_bd_appendFragment(&link.rec, 1, &byte), 0);
  EXPECT_EQ(scpi_exec_bd_appendFragment(&link.rec, 1, &byte), -200);
  // Lengths that add up beyond 32 bits cannot be framed.
  scpi_exec_bd_clearFragments(&link.rec);
  // Each length fits on its own, so both appends pass; the sum 2^32 + 1 would wrap to 1 in 32 bits
  // and is caught at the start. That start must fail before it reads data, because `byte` is a
  // single byte.
  EXPECT_EQ(scpi_exec_bd_appendFragment(&link.rec, 0xFFFFFFFFu, &byte), 0);
  EXPECT_EQ(scpi_exec_bd_appendFragment(&link.rec, 2, &byte), 0);
  EXPECT_EQ(scpi_exec_startBdSend_fragmentedMemory(&link.rec, nullptr, nullptr), -200);
  EXPECT_FALSE(scpi_exec_sendingBlockData(&link.rec));
}

// The handler maps a payload offset to one fragment and copies no further than its end, so a short
// answer is normal and the caller asks again with a later offset. Offset 1 lies in `a` with 2
// bytes left, offset 3 is the start of `b`, and offset 5 is the end of the data and gives 0.
TEST(ScpiBlockSend, FragmentHandlerNeverSpansTwoFragments) {
  const uint8_t a[3] = {1, 2, 3};
  const uint8_t b[2] = {4, 5};
  scpi_bd_fragment table[SCPI_BD_FRAGMENTS] = {{a, 3}, {b, 2}};
  uint8_t out[8] = {};
  EXPECT_EQ(scpi_exec_bdSend_fragmentedMemoryHandler(table, 8, 1, out), 2);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(scpi_exec_bdSend_fragmentedMemoryHandler(table, 8, 3, out), 2);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(scpi_exec_bdSend_fragmentedMemoryHandler(table, 8, 5, out), 0);
}

TEST(ScpiBlockSend, FiveThousandBytesThroughTheExecutor) {
  Fakes fakes;
  Link link(64, 1024);
  int passes = 0;
  std::string out = exchange(&link.rec, "SEND?5000\n", false, &passes);
  EXPECT_EQ(out, "#45000" + bytesOf(sendPayload) + "\n");
  EXPECT_EQ(passes, 5);  // 5006 bytes over 1024-byte rooms
  EXPECT_EQ(doneNames.size(), 1u);
  EXPECT_EQ(link->more, 0);
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
}

// A definite-length block is one response unit of its message: joined to the
// replies around it by ';', and the message's LF follows it when it is last.
TEST(ScpiBlockSend, ABlockIsOneUnitOfItsResponseMessage) {
  const std::string data("\x01\x08\x0f", 3);
  struct Row {
    const char* input;
    std::string answer;
  };
  // SET 1 gives no reply, so the block before it is still the last response and takes the LF. An
  // empty block counts as a response too: "#10" is joined to the next block by ';'.
  const Row rows[] = {
      {"A?;SEND?3;B?\n", "<A?>;#13" + data + ";<B?>\n"},
      {"A?;SEND?3\n", "<A?>;#13" + data + "\n"},
      {"SEND?3\nA?\n", "#13" + data + "\n<A?>\n"},
      {"SEND?3;SET 1\n", "#13" + data + "\n"},
      {"SEND?0;SEND?3\n", "#10;#13" + data + "\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    Fakes fakes;
    Link link(64, 64);
    EXPECT_EQ(exchange(&link.rec, r.input), r.answer);
  }
}

TEST(ScpiBlockSend, SecondSendIsRefused) {
  Fakes fakes;
  Link link(16, 16);
  ASSERT_EQ(scpi_exec_startBdSend_memory(&link.rec, 3, "abc", recordDone, nullptr), 0);
  // A refused start must leave the running transfer untouched and must not call its own done
  // function: "abc" still comes out, and doneNames ends with one entry.
  EXPECT_EQ(scpi_exec_startBdSend_memory(&link.rec, 3, "xyz", recordDone, nullptr), -200);
  EXPECT_EQ(scpi_exec_startBdSend_file(&link.rec, "/tolvane/cust/x", recordDone, nullptr), -200);
  EXPECT_EQ(drainSend(&link.rec, 64), le32(0) + le32(3) + "abc");
  EXPECT_EQ(doneNames.size(), 1u);
}

struct Source {
  int32_t answer;  // what the data function reports
  int calls = 0;
};

int32_t fixedSource(void* context, uint32_t count, uint32_t /*offset*/, uint8_t* buffer) {
  Source* s = static_cast<Source*>(context);
  ++s->calls;
  // Only the smaller of `answer` and `count` is written, so the buffer is not overrun, yet the
  // full `answer` is returned: with count 5 and answer 1000, five bytes are written and 1000 is
  // reported.
  int32_t n = s->answer < static_cast<int32_t>(count) ? s->answer : static_cast<int32_t>(count);
  if (n > 0) std::memset(buffer, 'x', static_cast<size_t>(n));
  return s->answer;
}

// Once "#210" is out the receiver counts ten bytes whatever happens, so the bytes a failed source
// owes are made up with zeros; ending early would make the receiver take the next reply for
// payload.
TEST(ScpiBlockSend, SourceFailuresKeepTheFraming) {
  struct Row {
    const char* name;
    int32_t answer;
    std::vector<int32_t> errors;
  };
  const Row rows[] = {
      {"no progress", 0, {-200}},
      {"I/O error", -5, {}},
      {"I/O error with its SCPI error", -365, {-365}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fakes fakes;
    Link link(16, 16);
    Source source{r.answer};
    ASSERT_EQ(scpi_exec_startBdSend_handler(&link.rec, 10, fixedSource, &source, recordDone, nullptr), 0);
    ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
    int steps = 0;
    EXPECT_EQ(drainSend(&link.rec, 4, &steps), "#210" + std::string(10, '\0'));
    // After its first failure the source is not asked again, although the zeros take more than one
    // room of 4.
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(errors, r.errors);
    EXPECT_EQ(doneNames.size(), 1u);
  }
}

// The header takes 3 of the first 5 bytes, so 2 payload bytes fit while the source reports 1000.
// Taken at its word, the position would run past the 6-byte block; clamped, the second step still
// delivers the other 4.
TEST(ScpiBlockSend, OverReportingSourceIsClamped) {
  Fakes fakes;
  Link link(16, 16);
  Source source{1000};
  ASSERT_EQ(scpi_exec_startBdSend_handler(&link.rec, 6, fixedSource, &source, nullptr, nullptr), 0);
  ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
  EXPECT_EQ(drainSend(&link.rec, 5), "#16xxxxxx");
}

TEST(ScpiBlockSend, CancelDrainsTheDataFunctionAndRunsDoneOnce) {
  Fakes fakes;
  Link link(16, 16);
  Source source{256};
  ASSERT_EQ(scpi_exec_startBdSend_handler(&link.rec, 1000, fixedSource, &source, recordDone, nullptr), 0);
  uint8_t room[16];
  scpi_exec_handleBlockDataSend(&link.rec, room, 16);  // 8 header bytes, 8 payload bytes
  EXPECT_EQ(scpi_exec_cancelBlockDataSend(&link.rec), 0);
  // 992 = 3 * 256 + 224, hence four more calls: the data function is taken to the end of its block
  // although nobody receives the bytes.
  EXPECT_EQ(source.calls, 1 + 4);  // 992 bytes left in pieces of at most 256
  EXPECT_FALSE(scpi_exec_sendingBlockData(&link.rec));
  EXPECT_EQ(doneNames.size(), 1u);
}

TEST(ScpiBlockSend, FileSendOpensReadOnly) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  root.write("/tolvane/cust/list/f1", "0123456789");
  // The data file system is read-only (no write switch): the send still reads it.
  ASSERT_EQ(scpi_exec_startBdSend_file(&link.rec, "/tolvane/cust/list/f1", recordDone, nullptr), 0);
  ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
  EXPECT_EQ(drainSend(&link.rec, 7), "#2100123456789");
  EXPECT_EQ(doneNames, std::vector<std::string>{"/tolvane/cust/list/f1"});
  // A missing file is no start error: the send runs as an empty block, so the peer still gets a
  // well-formed answer.
  ASSERT_EQ(scpi_exec_startBdSend_file(&link.rec, "/tolvane/cust/list/none", nullptr, nullptr), 0);
  ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
  EXPECT_EQ(drainSend(&link.rec, 7), "#10");
}

TEST(ScpiBlockSend, TruncatedFileEndsTheBlockWithZeros) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  root.write("/tolvane/temp/f", "abcdef");
  ASSERT_EQ(scpi_exec_startBdSend_file(&link.rec, "/tolvane/temp/f", nullptr, nullptr), 0);
  ASSERT_EQ(scpi_exec_bdSend_asciiHeader(&link.rec), 0);
  // The length 6 was taken at the start, so the header already promises it when the file shrinks
  // to 2 bytes. The missing 4 go out as zeros and -200 is queued.
  ASSERT_EQ(truncate(root.host("/tolvane/temp/f").c_str(), 2), 0);
  EXPECT_EQ(drainSend(&link.rec, 64), "#16ab" + std::string(4, '\0'));
  EXPECT_EQ(errors, std::vector<int32_t>{-200});
}

// --- receives ---

TEST(ScpiBlockReceive, AsciiHeaderTakesThePayloadOnly) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  // The header is handed over apart from the payload: "#15" announces 5 bytes. Six are offered and
  // five taken; the LF stays with the caller as the end of the message.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/r", recordDone, nullptr, "#15"), 0);
  EXPECT_EQ(scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>("abcde\n"), 6), 5);
  EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec));
  EXPECT_EQ(root.read("/tolvane/temp/r"), "abcde");
  EXPECT_EQ(doneNames, std::vector<std::string>{"/tolvane/temp/r"});
  EXPECT_TRUE(root.commands().find("write_") == std::string::npos);  // no switch for temp paths
}

TEST(ScpiBlockReceive, BinaryFramingInFragments) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  const std::string stream = le32(8) + "skipskip" + le32(3) + "xyz" + "tail";
  // A null header selects the binary framing: a length L, L bytes to skip, a length N, then N
  // bytes for the file.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/r", recordDone, nullptr, nullptr), 0);
  int32_t taken = 0;
  // Pieces of 3 split both length words, at offsets 3 and 15, so each is put together over two
  // calls. The block ends after 19 bytes, inside the seventh piece, of which 1 byte is taken and
  // "ta" is left.
  for (size_t i = 0; i < stream.size() && scpi_exec_receivingBlockData(&link.rec); i += 3) {
    size_t n = std::min<size_t>(3, stream.size() - i);
    taken += scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>(stream.data() + i),
                                              static_cast<int32_t>(n));
  }
  EXPECT_EQ(taken, 4 + 8 + 4 + 3);
  EXPECT_EQ(root.read("/tolvane/temp/r"), "xyz");
}

TEST(ScpiBlockReceive, PeerLengthsBeyond32Bits) {
  struct Row {
    const char* name;
    uint32_t l;
    uint32_t n;
  };
  // In 32-bit arithmetic L + 8 wraps to 4 and L + 8 + N to small numbers:
  // the receive would end early and hand the rest of the stream to the parser.
  const Row rows[] = {{"L near 2^32", 0xFFFFFFFCu, 0}, {"N near 2^32", 8, 0xFFFFFFFFu}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dfwtest::TempRoot root;
    Fakes fakes;
    Link link(16, 16);
    ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/r", recordDone, nullptr, nullptr), 0);
    std::string stream = le32(r.l);
    // The first row never gets past the bytes to skip, so its N is not sent. The second sends L =
    // 8, 8 bytes and then N; L + 8 + N would be 15 in 32 bits.
    stream += r.l == 8 ? std::string(8, 's') + le32(r.n) : std::string();
    stream += std::string(100, 'p');
    EXPECT_EQ(scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>(stream.data()),
                                               static_cast<int32_t>(stream.size())),
              static_cast<int32_t>(stream.size()));
    EXPECT_TRUE(scpi_exec_receivingBlockData(&link.rec));
    EXPECT_EQ(link->bdReceive.position, stream.size());
    scpi_exec_cancelBlockDataReceive(&link.rec);
    EXPECT_FALSE(root.exists("/tolvane/temp/r"));
  }
}

TEST(ScpiBlockReceive, TemporaryFileRenamedOnlyWhenComplete) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  root.write("/tolvane/cust/list/l1", "old");
  // Six bytes are announced and come in two halves. After the first the target must still read
  // "old", since the data goes to the ".part" file until the last byte is in; a reader never meets
  // half a list.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/cust/list/l1", recordDone, nullptr, "#16"), 0);
  EXPECT_EQ(scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>("new"), 3), 3);
  EXPECT_EQ(root.read("/tolvane/cust/list/l1"), "old");
  EXPECT_TRUE(root.exists("/tolvane/cust/list/l1.part"));
  EXPECT_EQ(scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>("est"), 3), 3);
  EXPECT_EQ(root.read("/tolvane/cust/list/l1"), "newest");
  EXPECT_FALSE(root.exists("/tolvane/cust/list/l1.part"));
  struct stat st;
  ASSERT_EQ(stat(root.host("/tolvane/cust/list/l1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
  EXPECT_EQ(doneNames, std::vector<std::string>{"/tolvane/cust/list/l1"});
}

TEST(ScpiBlockReceive, CancelLeavesTheOldFile) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  root.write("/tolvane/cust/list/l1", "old");
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/cust/list/l1", recordDone, nullptr, "#16"), 0);
  scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>("new"), 3);
  EXPECT_EQ(scpi_exec_cancelBlockDataReceive(&link.rec), 0);
  EXPECT_EQ(root.read("/tolvane/cust/list/l1"), "old");
  EXPECT_FALSE(root.exists("/tolvane/cust/list/l1.part"));
  // The cancel closes the write switch just as a completed transfer does; left open, the file
  // system would stay writable. Done runs as well, and no error is queued.
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
  EXPECT_EQ(doneNames.size(), 1u);
  EXPECT_TRUE(errors.empty());
}

TEST(ScpiBlockReceive, RefusedStarts) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  // Both links lie under /tolvane/cust and lead out of it, one as a directory and one as the file
  // itself; a check on the path's text alone would accept them.
  ASSERT_EQ(symlink(root.host("/tolvane/dev").c_str(), root.host("/tolvane/cust/link").c_str()), 0);
  ASSERT_EQ(symlink(root.host("/tolvane/dev/sn").c_str(), root.host("/tolvane/cust/sn").c_str()), 0);
  const std::string tooLong = "/tolvane/temp/" + std::string(130, 'n');
  struct Row {
    const char* path;
    const char* header;
  };
  // The rows cover a climb through "..", both links, a relative path, an overlong one (14 + 130
  // characters), two headers without a usable length ("#0", and "#2" with its digits absent) and a
  // directory as target.
  const Row rows[] = {
      {"/tolvane/cust/../dev/sn", "#11"},  {"/tolvane/cust/link/sn", "#11"}, {"/tolvane/cust/sn", "#11"},
      {"tolvane/cust/x", "#11"},           {tooLong.c_str(), "#11"},         {"/tolvane/temp/x", "#0"},
      {"/tolvane/temp/x", "#2"},           {"/tolvane/cust", "#11"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(scpi_exec_startBdReceive_file(&link.rec, r.path, recordDone, nullptr, r.header), -200) << r.path;
    EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec)) << r.path;
  }
  EXPECT_FALSE(root.exists("/tolvane/dev/sn"));
  EXPECT_EQ(root.commands(), "");
  // A second receive while one runs.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/a", recordDone, nullptr, "#11"), 0);
  EXPECT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/b", recordDone, nullptr, "#11"), -200);
  EXPECT_STREQ(link->bdReceive.name, "/tolvane/temp/a");
  scpi_exec_cancelBlockDataReceive(&link.rec);
  EXPECT_TRUE(doneNames.size() == 1u);
}

TEST(ScpiBlockReceive, FileThatCannotBeCreatedDropsThePayload) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link link(16, 16);
  // The start succeeds although the directory does not exist: the payload is already on its way,
  // so the transfer has to take its 3 bytes from the stream, or they would be read as commands.
  // The failure shows as -200, and done still runs.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&link.rec, "/tolvane/temp/nodir/x", recordDone, nullptr, "#13"), 0);
  EXPECT_EQ(scpi_exec_handleBlockDataReceive(&link.rec, reinterpret_cast<const uint8_t*>("abcd"), 4), 3);
  EXPECT_FALSE(scpi_exec_receivingBlockData(&link.rec));
  EXPECT_EQ(doneNames, std::vector<std::string>{"/tolvane/temp/nodir/x"});
  EXPECT_EQ(errors, std::vector<int32_t>{-200});
}

TEST(ScpiBlockReceive, OneTransferDoesNotCloseAnothersWrite) {
  dfwtest::TempRoot root;
  Fakes fakes;
  Link a(16, 16, "a");
  Link b(16, 16, "b");
  // Both receives are open at once and share one write switch. `a` finishes first; closing the
  // switch then would cut off `b`. The log therefore holds one opening and one closing for the
  // two.
  ASSERT_EQ(scpi_exec_startBdReceive_file(&a.rec, "/tolvane/cust/list/a", recordDone, nullptr, "#12"), 0);
  ASSERT_EQ(scpi_exec_startBdReceive_file(&b.rec, "/tolvane/cust/list/b", recordDone, nullptr, "#12"), 0);
  scpi_exec_handleBlockDataReceive(&a.rec, reinterpret_cast<const uint8_t*>("aa"), 2);
  scpi_exec_handleBlockDataReceive(&b.rec, reinterpret_cast<const uint8_t*>("bb"), 2);
  EXPECT_EQ(root.read("/tolvane/cust/list/a"), "aa");
  EXPECT_EQ(root.read("/tolvane/cust/list/b"), "bb");
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
}

}  // namespace
