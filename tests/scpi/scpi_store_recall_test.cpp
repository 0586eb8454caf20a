// Settings files: recall on the File link (line rules, nested recall, list
// queries), delete and store (file content byte for byte, the write bracket
// recorded by the stand-in scripts), with a recording parser in the executor's
// place, and *SAV/*RCL/*SDS through the real command tree.
#include "scpi/scpi_store_recall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parameterListParser.h"
#include "scpi/scpi_parser.h"
#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"

namespace {

// A link with a list of its own, so the links of a test do not find each other through it. The
// destructor destroys the record; a copy would destroy it a second time.
struct TestLink {
  explicit TestLink(const char* name) {
    scpi_link_initAll(&list);
    scpi_link_init(&list, &rec, 128, 128, name);
  }
  ~TestLink() { scpi_link_destroy(&rec); }
  scpi_link_record rec{};
  scpi_link_record* list = nullptr;
};

// ---- recording parser -----------------------------------------------------------

struct Unit {
  // The name of the link the unit ran on. It tells a recall, which runs on "File", from a store,
  // which asks on the link that requested it.
  std::string link;
  std::string text;
  // Bytes the caller offered for the reply. The settings code passes 64 here although the links
  // are made with 128.
  int32_t room;
  int32_t partial;
  int32_t ignoreErrors;
  // Lets whole vectors of units be compared in one assertion, which covers their order and number
  // as well as their arguments.
  bool operator==(const Unit&) const = default;
};
void PrintTo(const Unit& u, std::ostream* os) {
  *os << "{" << u.link << ", \"" << u.text << "\", " << u.room << ", " << u.partial << ", " << u.ignoreErrors << "}";
}

std::vector<Unit> ran;
std::map<std::string, std::string> replies;  // query unit -> reply ("\0" for an empty reply)
const char* storePathOnRun = nullptr;        // a compound path the parser leaves behind

// Stands in for the real parser: it notes each unit, then answers from replies. List queries go to
// the real list code, so that streams behave as they do in the device.
int32_t recordingParser(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial,
                        int32_t ignoreErrors) {
  // While a list is being streamed its hook takes over the link. Those continuation calls are
  // passed on before anything is recorded, so ran holds only units that the code under test
  // started.
  if (link->listHook) return link->listHook(link, unit, answer, room, partial, ignoreErrors);
  ran.push_back({link->name, unit, room, partial, ignoreErrors});
  // Imitates a compound header changing the link's path. Callers of the parser have to put the old
  // path back, and the tests check that they do.
  if (storePathOnRun) std::strcpy(link->headerPath.text, storePathOnRun);
  // A leading colon only marks an absolute header, so the comparison below accepts the list query
  // with or without it.
  const char* header = unit[0] == ':' ? unit + 1 : unit;
  if (std::strncmp(header, "LIST:FREQ?", 10) == 0)
    return paramListParser_ListFreqQuery(link, unit + (header - unit) + 10, answer, room, partial, ignoreErrors);
  auto it = replies.find(unit);
  // A unit without an entry has no reply at all, length 0. That differs from an entry holding one
  // NUL, which is returned with length 1.
  if (it == replies.end()) return 0;
  std::memcpy(answer, it->second.data(), it->second.size());
  return static_cast<int32_t>(it->second.size());
}

// ---- fake device ------------------------------------------------------------

const char* storedList = nullptr;
// The register numbers asked for, which shows that a store passes its own number on and asks just
// once.
std::vector<uint32_t> storedAsked;
const char* storedParameters(DeviceRecord*, uint32_t n) {
  storedAsked.push_back(n);
  return storedList;
}

tq_freq element{1000000, 0};
// 500 elements, then null as the end. Each prints as 28 characters plus a comma, so the full list
// comes to more than 14000 characters, far beyond the room of one unit.
const tq_freq* manyElements(DeviceRecord*, uint32_t i) { return i < 500 ? &element : nullptr; }

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ran.clear();
    replies.clear();
    storePathOnRun = nullptr;
    storedList = nullptr;
    storedAsked.clear();
    savedLinkFile_ = link_file;
    link_file = &file.rec;
    savedHooks_ = scpi_execute_hooks;
    // Only the parser hook is replaced; the other hooks stay as they were. The complete record was
    // saved one line above and is put back in TearDown.
    scpi_execute_hooks.parser = recordingParser;
  }
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    link_file = savedLinkFile_;
    // These two slots go back to unregistered and not to a saved value, so a test that needs them
    // has to register them itself.
    Device_getStoredScpiParameters = Device_unregisteredHook<const char*(DeviceRecord*, uint32_t)>;
    Device_getListFrequency = Device_unregisteredHook<const tq_freq*(DeviceRecord*, uint32_t)>;
  }

  dfwtest::TempRoot root;
  TestLink file{"File"};
  // The link that asks for recalls and stores. Keeping it apart from "File" makes it visible on
  // which of the two a unit ran.
  TestLink console{"Console"};

 private:
  scpi_link_record* savedLinkFile_ = nullptr;
  scpi_execute_hooks_record savedHooks_{};
};

// A unit as a recall has to run it: on the File link, with room 64, as a whole unit and with
// errors ignored.
Unit onFile(const std::string& text) { return {"File", text, 64, 0, 1}; }

// ---- recall ---------------------------------------------------------------------

// The units a recall applied (the check's limit queries left out).
std::vector<Unit> applied() {
  // The header check asks for MIN and MAX through the same parser, so ran mixes queries with
  // settings. A setting contains no question mark, which is what separates them here.
  std::vector<Unit> out;
  for (const Unit& u : ran)
    if (u.text.find('?') == std::string::npos) out.push_back(u);
  return out;
}

// One row serves both the check and the recall, which must return the same result for the same
// file.
struct RecallRow {
  const char* name;
  std::string content;  // of /tolvane/cust/sav3; "-": no file
  int32_t n;
  int32_t result;
  std::vector<std::string> units;  // applied
};

// A file is applied whole or not at all: whatever refuses it, nothing runs.
TEST_F(SettingsFiles, Recall) {
  const std::string header = ":SENSE:PN:FREQUENCY:START";
  // The limit includes the LF: the header's 25 characters, 33 spaces, 4 digits and the LF make 63.
  // One space more gives 64 and refuses the file.
  const std::string line63 = header + std::string(33, ' ') + "1000\n";  // 63: the longest line
  const std::string line64 = header + std::string(34, ' ') + "1000\n";  // 64: too long
  // The unit as the parser gets it, without the LF, 62 characters long and with its inner spaces
  // untouched.
  const std::string long63 = line63.substr(0, line63.size() - 1);
  // The row with a NUL gives its length, 18, because a string built from a plain literal would end
  // at the NUL. The flipped bit turns 'O', 0x4f, into 0xcf. Most refused files start with a valid
  // line, to show that it is not applied either.
  const RecallRow rows[] = {
      {"settings and the empty end line", ":FREQ 1000\n:POW -3\n\n", 3, 0, {":FREQ 1000", ":POW -3"}},
      {"missing file", "-", 3, 0, {}},
      {"empty lines skipped", "\n\n:FREQ 1\n\n", 3, 0, {":FREQ 1"}},
      {"the longest line", line63 + "\n", 3, 0, {long63}},
      {"measurement settings, words and MIN",
       ":SENS:PN:FREQ:STAR 10\n:SENS:PN:AUTO ON\n:SENS:PN:METH CC\n:SENS:PN:DET ONCE\n:SENS:PN:PPD MIN\n\n", 3, 0,
       {":SENS:PN:FREQ:STAR 10", ":SENS:PN:AUTO ON", ":SENS:PN:METH CC", ":SENS:PN:DET ONCE", ":SENS:PN:PPD MIN"}},
      {"empty file (cut to nothing)", "", 3, -200, {}},
      {"cut after a line: no empty last line", ":FREQ 1\n:POW 2\n", 3, -200, {}},
      {"cut inside a line", ":FREQ 1\n:POW 2", 3, -200, {}},
      {"a line too long", line64 + ":POW 1\n\n", 3, -200, {}},
      {"';' joins nothing", ":FREQ 1;:POW 2\n\n", 3, -200, {}},
      {"a query", ":FREQ 1\n:FREQ?\n\n", 3, -200, {}},
      {"another command", ":FREQ 1\n:DIAG:FW:UPD\n\n", 3, -200, {}},
      {"a recall", ":FREQ 1\n*RCL4\n\n", 3, -200, {}},
      {"a NUL", std::string(":FREQ 1\n:POW \0 2\n\n", 18), 3, -200, {}},
      {"a flipped high bit", ":FREQ 1\n:P\xcfW 2\n\n", 3, -200, {}},
      {"not a number", ":FREQ 1\n:POW abc\n\n", 3, -200, {}},
      {"two values", ":FREQ 1\n:POW 1,2\n\n", 3, -200, {}},
      {"not a boolean", ":SENS:PN:AUTO MAYBE\n\n", 3, -200, {}},
      {"not one of the words", ":SENS:PN:METH FAST\n\n", 3, -200, {}},
      {"beyond the maximum", ":FREQ 1\n:SENS:PN:AVER 99999999\n\n", 3, -222, {}},
      {"below the minimum", ":SENS:PN:PPD 1\n:FREQ 1\n\n", 3, -222, {}},
      {"register 10", ":FREQ 1\n\n", 10, -113, {}},
      {"register -1", ":FREQ 1\n\n", -1, -113, {}},
  };
  // The limits behind the two -222 rows: 99999999 lies above 100000, and 1 lies below 2. The other
  // limit queries get no reply, and a setting without known limits is accepted.
  replies[":SENS:PN:AVER? MAX"] = "100000";
  replies[":SENS:PN:PPD? MIN"] = "2";
  // Register 4 exists and is valid, so the row with *RCL4 is refused for containing a recall and
  // not for a missing file.
  root.write("/tolvane/cust/sav4", ":FREQ 7\n\n");
  for (const RecallRow& row : rows) {
    SCOPED_TRACE(row.name);
    ran.clear();
    // Each row starts without the previous row's file, which is also how the "missing file" row
    // gets its state.
    root.remove("/tolvane/cust/sav3");
    if (row.content != "-") root.write("/tolvane/cust/sav3", row.content);
    // A file for the out-of-range registers, which must never be read.
    root.write("/tolvane/cust/sav10", ":FREQ 1\n\n");
    // The check alone comes first and must not apply anything. Since ran is not cleared in
    // between, the comparison after the recall covers both calls.
    EXPECT_EQ(scpi_checkDeviceSettings(row.n), row.result);
    EXPECT_TRUE(applied().empty());
    EXPECT_EQ(scpi_recallDeviceSettings(&console.rec, row.n), row.result);
    std::vector<Unit> want;
    // The recall is requested from the console, yet its units are expected on the File link.
    for (const std::string& u : row.units) want.push_back(onFile(u));
    EXPECT_EQ(applied(), want);
  }
}

TEST_F(SettingsFiles, CheckReadsTheLimitsThroughTheTree) {
  root.write("/tolvane/cust/sav3", ":SENS:PN:AVER 16\n:SENS:PN:PPD 10\n\n");
  EXPECT_EQ(scpi_checkDeviceSettings(3), 0);
  // Both limits are asked for in the order of the lines in the file. No replies are set up, so
  // nothing is known about the limits and the check still passes.
  EXPECT_EQ(ran, (std::vector<Unit>{onFile(":SENS:PN:AVER? MIN"), onFile(":SENS:PN:AVER? MAX"),
                                    onFile(":SENS:PN:PPD? MIN"), onFile(":SENS:PN:PPD? MAX")}));
}

TEST_F(SettingsFiles, RecallKeepsTheFileLinksHeaderPath) {
  root.write("/tolvane/cust/sav1", "FREQ 1\n\n");
  // A path left on the File link by whoever used it before. The recorded run overwrites it with
  // "POW:ALC:", and the recall has to bring "SOUR:" back.
  std::strcpy(file.rec.headerPath.text, "SOUR:");
  storePathOnRun = "POW:ALC:";
  EXPECT_EQ(scpi_recallDeviceSettings(&console.rec, 1), 0);
  EXPECT_STREQ(file.rec.headerPath.text, "SOUR:");
}

// A list query in a settings file would start a stream whose answer nobody
// reads: it refuses the file, and the File link is left without a stream.
TEST_F(SettingsFiles, ListQueryInARecallRefusesTheFile) {
  // With elements registered the query could be answered, so the refusal comes from the rule
  // against queries and not from an empty slot.
  Device_getListFrequency = manyElements;
  root.write("/tolvane/cust/sav2", "LIST:FREQ?\n:POW 2\n\n");
  EXPECT_EQ(scpi_recallDeviceSettings(&console.rec, 2), -200);
  // Not even a limit query has run: the first line already refuses the file.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(file.rec.listHook, nullptr);
}

// ---- delete -------------------------------------------------------------------

TEST_F(SettingsFiles, Delete) {
  struct Row {
    const char* name;
    bool present;
    int32_t n;
    int32_t result;
    const char* commands;
  };
  // Deleting a file that is not there counts as success and still opens and closes the write
  // bracket. A register out of range is refused before the bracket, so no command is recorded.
  const Row rows[] = {
      {"existing file", true, 3, 0, "write_tq\nprotect_tq\n"},
      {"missing file", false, 3, 0, "write_tq\nprotect_tq\n"},
      {"register 10", true, 10, -113, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A root for each row, so that commands() holds the commands of that row only.
    dfwtest::TempRoot fresh;
    if (row.present) fresh.write("/tolvane/cust/sav3", ":FREQ 1\n\n");
    fresh.write("/tolvane/cust/sav1", ":FREQ 1\n\n");
    EXPECT_EQ(scpi_deleteDeviceSettings(&console.rec, row.n), row.result);
    // Only a successful delete has to remove the file; in the refused row it may stay, and the
    // condition lets that pass.
    EXPECT_FALSE(fresh.exists("/tolvane/cust/sav3") && row.result == 0);
    // The neighbouring register shows that the delete takes exactly the file asked for.
    EXPECT_TRUE(fresh.exists("/tolvane/cust/sav1"));
    EXPECT_EQ(fresh.commands(), row.commands);
  }
}

// ---- store --------------------------------------------------------------------

TEST_F(SettingsFiles, StoreRefusals) {
  struct Row {
    const char* name;
    bool registered;
    const char* list;
    int32_t n;
  };
  const Row rows[] = {
      {"unregistered", false, "FREQ\n", 3},
      {"null list", true, nullptr, 3},
      {"register 10", true, "FREQ\n", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dfwtest::TempRoot fresh;
    // Nothing unregisters the slot between rows, so the "unregistered" row has to stay first.
    if (row.registered) Device_getStoredScpiParameters = storedParameters;
    storedList = row.list;
    EXPECT_EQ(scpi_storeDeviceSettings(&console.rec, row.n), -113);
    EXPECT_FALSE(fresh.exists("/tolvane/cust/sav3"));
    // The refusal comes before the file system is made writable and before any setting is queried.
    EXPECT_EQ(fresh.commands(), "");
    EXPECT_TRUE(ran.empty());
  }
}

TEST_F(SettingsFiles, StoreWritesEachQueryReply) {
  Device_getStoredScpiParameters = storedParameters;
  // One header per line, each ended by LF, with an empty line closing the list. "NOT:ENDED" stands
  // behind that line and has no LF of its own; it is neither queried nor stored.
  storedList = "FREQ\nPOW\nSOUR:LIST:MODE\nLIST:FREQ\n\nNOT:ENDED";
  replies[":FREQ?"] = "1000.5";
  replies[":SOUR:LIST:MODE?"] = std::string(1, '\0');  // an empty reply
  Device_getListFrequency = manyElements;               // a stream cut at the room
  // The paths in the list are meant from the root. With SOUR: stored on the link, each query needs
  // its leading colon, and the stored path must be back afterwards.
  std::strcpy(console.rec.headerPath.text, "SOUR:");
  storePathOnRun = "POW:";
  EXPECT_EQ(scpi_storeDeviceSettings(&console.rec, 7), 0);
  EXPECT_EQ(storedAsked, std::vector<uint32_t>{7});
  // Each line is a colon, the header, a space and the reply. POW has no reply and LIST:MODE an
  // empty one, and both leave just the header and the space. The empty last line marks the file as
  // complete for a later recall.
  EXPECT_EQ(root.read("/tolvane/cust/sav7"), ":FREQ 1000.5\n:POW \n:SOUR:LIST:MODE \n:LIST:FREQ " +
                                                 std::string("1000000.00000000000000000000,") +
                                                 "1000000.00000000000000000000,1000000.00000000000000000000\n\n");
  const Unit onConsole[] = {{"Console", ":FREQ?", 64, 0, 1},
                            {"Console", ":POW?", 64, 0, 1},
                            {"Console", ":SOUR:LIST:MODE?", 64, 0, 1},
                            {"Console", ":LIST:FREQ?", 64, 0, 1}};
  // The list query appears once although its answer is a stream: the continuation calls go to the
  // list hook and are not recorded.
  EXPECT_EQ(ran, std::vector<Unit>(std::begin(onConsole), std::end(onConsole)));
  // The file system is opened for writing once, around the whole store, and protected again at the
  // end.
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
  EXPECT_STREQ(console.rec.headerPath.text, "SOUR:");
  // The stream was cut short, so the store has to take the hook off the link itself; a hook left
  // there would swallow the console's next unit.
  EXPECT_EQ(console.rec.listHook, nullptr);

  // The list line is longer than a line may be (and no setting): the file
  // is not recalled at all.
  ran.clear();
  // The recall below is refused before it applies anything, so a path left behind by the parser
  // has no part in it.
  storePathOnRun = nullptr;
  EXPECT_EQ(scpi_recallDeviceSettings(&console.rec, 7), -200);
  EXPECT_TRUE(applied().empty());
}

TEST_F(SettingsFiles, StoreFailures) {
  Device_getStoredScpiParameters = storedParameters;
  // The file cannot be opened: -200, and the file system is protected again.
  storedList = "FREQ\n";
  // Creating a file below sav5 makes sav5 a directory, so no settings file can take that name.
  root.write("/tolvane/cust/sav5/x", "");
  EXPECT_EQ(scpi_storeDeviceSettings(&console.rec, 5), -200);
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
  EXPECT_TRUE(root.exists("/tolvane/cust/sav5/x"));
  // The attempt must not leave its partly written file behind either.
  EXPECT_FALSE(root.exists("/tolvane/cust/sav5.part"));

  // A header path longer than 63 characters is not stored; the others are.
  const std::string longPath(64, 'A');
  const std::string list = "FREQ\n" + longPath + "\nPOW\n";
  // storedList only points into list, so list has to live until the store has returned.
  storedList = list.c_str();
  replies[":FREQ?"] = "1";
  replies[":POW?"] = "2";
  // The result reports the path left out, but the file is still completed with the other settings
  // and its empty last line.
  EXPECT_EQ(scpi_storeDeviceSettings(&console.rec, 6), -200);
  EXPECT_EQ(root.read("/tolvane/cust/sav6"), ":FREQ 1\n:POW 2\n\n");
}

// ---- through the command tree ---------------------------------------------------

tq_freq fixedFrequency{};
tq_pow fixedPower = 0;
// Counts device resets. A recall resets once before it applies a file, and a refused file must
// leave this at 0.
int resets = 0;
int32_t setFixedFrequency(DeviceRecord*, const tq_freq* f) {
  fixedFrequency = *f;
  return 0;
}
const tq_freq* getFixedFrequency(DeviceRecord*) { return &fixedFrequency; }
int32_t setFixedPower(DeviceRecord*, const tq_pow* p) {
  fixedPower = *p;
  return 0;
}
const tq_pow* getFixedPower(DeviceRecord*) { return &fixedPower; }
int32_t countReset(DeviceRecord*) {
  ++resets;
  return 0;
}
// The same list for any register. It has no closing empty line, so here the end of the string ends
// it.
const char* frequencyAndPower(DeviceRecord*, uint32_t) { return "FREQ\nPOW\n"; }

class SettingsThroughTree : public ::testing::Test {
 protected:
  // Puts the real parser back in the executor's place and registers a small device of two
  // settings. The context is given no device, so the fakes ignore their DeviceRecord argument.
  void SetUp() override {
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    savedLinkFile_ = link_file;
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    link_file = &file.rec;
    fixedFrequency = {1000000000, 0};
    fixedPower = -5;
    resets = 0;
    Device_setFrequencyFixed = setFixedFrequency;
    Device_getFrequencyFixed = getFixedFrequency;
    Device_setPowerFixed = setFixedPower;
    Device_getPowerFixed = getFixedPower;
    Device_reset = countReset;
    Device_getStoredScpiParameters = frequencyAndPower;
    // No limits: earlier tests may have left the device's, which need a device.
    savedLimits_ = {Device_getFrequencyMin, Device_getFrequencyMax, Device_getPowerMin, Device_getPowerMax};
    // Without limits any frequency goes through unchanged, which lets the tests use values as
    // small as 5.
    Device_getFrequencyMin = Device_getFrequencyMax = Device_unregisteredHook<const tq_freq*(DeviceRecord*)>;
    Device_getPowerMin = Device_getPowerMax = Device_unregisteredHook<const tq_pow*(DeviceRecord*)>;
  }
  void TearDown() override {
    Device_setFrequencyFixed = Device_unregisteredHook<int32_t(DeviceRecord*, const tq_freq*)>;
    Device_getFrequencyFixed = Device_unregisteredHook<const tq_freq*(DeviceRecord*)>;
    Device_setPowerFixed = Device_unregisteredHook<int32_t(DeviceRecord*, const tq_pow*)>;
    Device_getPowerFixed = Device_unregisteredHook<const tq_pow*(DeviceRecord*)>;
    Device_reset = Device_unregisteredHook<int32_t(DeviceRecord*)>;
    Device_getStoredScpiParameters = Device_unregisteredHook<const char*(DeviceRecord*, uint32_t)>;
    // The limits go back to what they were before the test, while the other slots are left
    // unregistered.
    Device_getFrequencyMin = savedLimits_.frequencyMin;
    Device_getFrequencyMax = savedLimits_.frequencyMax;
    Device_getPowerMin = savedLimits_.powerMin;
    Device_getPowerMax = savedLimits_.powerMax;
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
    link_file = savedLinkFile_;
  }

  // One program message on the console link, the executor's pass done in place.
  std::string send(const std::string& message) {
    tqcommWriteCmd(&console.rec, message.data(), static_cast<int32_t>(message.size()));
    std::string out;
    int32_t more = 0;
    // Ends the loop after 100 passes should more stay set, so a fault shows as a wrong answer and
    // not as a test that hangs.
    int passes = 0;
    do {
      scpi_link_doHandle(&console.rec);
      openSynchronousDeviceAccess();
      scpi_execute_link(&console.rec);
      closeSynchronousDeviceAccess();
      scpi_link_waitHandled(&console.rec);
      char* answer = nullptr;
      const int32_t n = tqcommPeekAns(&console.rec, &answer, &more);
      // Copied out before the next call clears these bytes from the link.
      out.append(answer, static_cast<size_t>(n));
      tqcommClearAns(&console.rec, n, &more);
    } while (more && ++passes < 100);
    return out;
  }

  // Pops until the code is 0, which is how an empty queue answers. The queue is empty afterwards,
  // so each call covers only what happened since the last one.
  std::vector<int32_t> errors() {
    std::vector<int32_t> codes;
    for (;;) {
      char text[128];
      int32_t code = 0;
      scpi_popErrorQueue(&context_.errorQueue, &code, text, sizeof text, nullptr);
      if (code == 0) return codes;
      codes.push_back(code);
    }
  }

  dfwtest::TempRoot root;
  TestLink file{"File"};
  TestLink console{"Console"};

 private:
  scpi_parser_context context_{};
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
  scpi_link_record* savedLinkFile_ = nullptr;
  // Holds the limit hooks that SetUp replaces, filled in the order in which the members are
  // declared.
  struct {
    DeviceHook<const tq_freq*(DeviceRecord*)> frequencyMin, frequencyMax;
    DeviceHook<const tq_pow*(DeviceRecord*)> powerMin, powerMax;
  } savedLimits_{};
};

TEST_F(SettingsThroughTree, SaveThenRecall) {
  EXPECT_EQ(send("*SAV3\n"), "");
  EXPECT_EQ(errors(), std::vector<int32_t>{});
  EXPECT_EQ(root.read("/tolvane/cust/sav3"), ":FREQ 1000000000.00000000000000000000\n:POW -5.000000\n\n");
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");

  // Values different from the saved ones, so that only a recall can bring the old ones back.
  fixedFrequency = {5, 0};
  fixedPower = 3;
  // FREQ? stands in the same message, so the recall has to be finished before the next unit is
  // executed.
  EXPECT_EQ(send("*RCL3;FREQ?\n"), "1000000000.00000000000000000000\n");
  EXPECT_EQ(fixedPower, -5);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(errors(), std::vector<int32_t>{});
}

TEST_F(SettingsThroughTree, RecallRunsOnTheFileLink) {
  root.write("/tolvane/cust/sav4", ":FREQ 2000000\n:POW 3\n\n");
  EXPECT_EQ(send("*RCL4;FREQ?\n"), "2000000.00000000000000000000\n");
  EXPECT_EQ(fixedPower, 3);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(errors(), std::vector<int32_t>{});
}

// A file with anything but settings, or cut, changes nothing (not even by
// the reset before the recall) and says so.
TEST_F(SettingsThroughTree, DamagedFileChangesNothing) {
  // Three kinds of damage: a line that is a command but no stored setting, a recall inside the
  // file, and a file whose closing empty line is missing. The last holds nothing but valid
  // settings.
  const char* files[] = {":SYST:COMM:QUER:ECHO ON\n:FREQ 2 MHz\nNOT:A:COMMAND\n\n",
                         ":FREQ 5\n*RCL4\n:POW 3\n\n", ":FREQ 5\n:POW 3\n"};
  root.write("/tolvane/cust/sav4", ":FREQ 7\n\n");
  for (const char* content : files) {
    SCOPED_TRACE(content);
    root.write("/tolvane/cust/sav3", content);
    EXPECT_EQ(send("*RCL3\n"), "");
    EXPECT_EQ(errors(), std::vector<int32_t>{-200});
    EXPECT_EQ(fixedFrequency.integer, 1000000000);
    EXPECT_EQ(fixedPower, -5);
    // The file is checked before the reset, so a refused recall leaves the device as it was.
    EXPECT_EQ(resets, 0);
    // The first line of the first file would have switched query echo on for the File link.
    EXPECT_EQ(scpi_link_isQueryEchoEnabled(&file.rec), 0);
  }
}

TEST_F(SettingsThroughTree, Refusals) {
  struct Row {
    const char* message;
    std::vector<int32_t> errors;
  };
  // Present so that "*RCL 3" and "*SDS 3" have something to act on. The register number has to
  // follow the command directly; with a space it is refused, and the file must still exist at the
  // end.
  root.write("/tolvane/cust/sav3", ":FREQ 5\n");
  const Row rows[] = {
      {"*RCL10\n", {-113}}, {"*RCL 3\n", {-113}}, {"*RCL\n", {-113}},
      {"*SAV12\n", {-113}}, {"*SDS10\n", {-113}}, {"*SDS 3\n", {-113}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(send(row.message), "");
    EXPECT_EQ(errors(), row.errors);
  }
  EXPECT_EQ(fixedFrequency.integer, 1000000000);
  EXPECT_TRUE(root.exists("/tolvane/cust/sav3"));

  // The analyser registers no list of stored settings: *SAV touches nothing.
  Device_getStoredScpiParameters = Device_unregisteredHook<const char*(DeviceRecord*, uint32_t)>;
  EXPECT_EQ(send("*SAV3\n"), "");
  EXPECT_EQ(errors(), std::vector<int32_t>{-113});
  EXPECT_EQ(root.read("/tolvane/cust/sav3"), ":FREQ 5\n");
  // Covers the whole test: none of the refused commands, *SAV and *SDS included, made the file
  // system writable.
  EXPECT_EQ(root.commands(), "");
}

TEST_F(SettingsThroughTree, DeleteRemovesTheFile) {
  root.write("/tolvane/cust/sav3", ":FREQ 5\n");
  EXPECT_EQ(send("*SDS3\n"), "");
  EXPECT_FALSE(root.exists("/tolvane/cust/sav3"));
  // A second delete finds no file, succeeds all the same and goes through the write bracket again,
  // hence the two pairs of commands below.
  EXPECT_EQ(send("*SDS3\n"), "");
  EXPECT_EQ(errors(), std::vector<int32_t>{});
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\nwrite_tq\nprotect_tq\n");
  // Recalling a deleted register is no error; it simply changes nothing.
  EXPECT_EQ(send("*RCL3\n"), "");
  EXPECT_EQ(errors(), std::vector<int32_t>{});
}

// ---- no allocation per recall ----------------------------------------------------

int32_t linesRun = 0;
// Answers nothing and stores nothing. The recording parser would allocate for each unit and spoil
// the count.
int32_t countingParser(scpi_link_record*, char*, char*, int32_t, int32_t, int32_t) {
  ++linesRun;
  return 0;
}

TEST_F(SettingsFiles, RecallAllocatesNothing) {
  std::string content;
  for (int i = 0; i < 20; ++i) content += ":FREQ " + std::to_string(i) + "\n";
  root.write("/tolvane/cust/sav3", content + "\n");
  // Replaces the parser set up by the fixture; TearDown restores the saved hooks as usual.
  scpi_execute_hooks.parser = countingParser;
  linesRun = 0;
  // Started after the file and the hook are in place, so that only the recalls are counted.
  dfwtest::startCountingAllocations();
  for (int i = 0; i < 100; ++i) scpi_recallDeviceSettings(&console.rec, 3);
  EXPECT_EQ(dfwtest::stopCountingAllocations(), 0);
  EXPECT_EQ(linesRun, 100 * 20 * 3);  // each line: its two limits, then itself
}

}  // namespace
