// Calibration files: the analyser's region walk and its TQPN18G region
// readers on small golden files, and the generator files' reader and writer.
#include "device/csvtables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/device_config.h"
#include "frame/tqdebug.h"
#include "tests/support/hook_slots.h"
#include "tests/support/debug_output.h"
#include "tests/support/test_support.h"

namespace {

using dfwtest::debugOutput;

constexpr char kPath[] = "/tolvane/dev/calibration.csv";
constexpr char kGenPath[] = "/tolvane/temp/generator.csv";
// A region after the one under test: its single value shows that the region
// reader left the file at the right line.
constexpr char kNextRegion[] = "33001;a;b;c;d;e;f;g;7\n";

// The readers under test fill g_model, and g_defaults is the record it is compared with byte by
// byte. SetUp zeroes both but calls CalibrationTQPN_reset only on g_defaults, so atDefaults() can
// hold only if the reader resets the model itself.
AnalyserCalibrationRecord g_model;
AnalyserCalibrationRecord g_defaults;
// g_gen holds the filled generator model and g_back what is read back from its file. SetUp touches
// neither, so a test that uses them must prepare them first.
GeneratorCalibrationRecord g_gen;
GeneratorCalibrationRecord g_back;

// What the device saw of the VCO-sensitivity hand-over.
std::string g_deviceLog;
// SetUp does not restore this value; GainCalibration sets it for each row before the hook can be
// called.
int32_t g_defaultGainStages = 0;

// The two select hooks and setVco append to one string, so the log shows the order of the calls as
// well as their arguments.
int32_t selectA(DeviceRecord*) {
  g_deviceLog += "A;";
  return 0;
}
int32_t selectB(DeviceRecord*) {
  g_deviceLog += "B;";
  return 0;
}
int32_t setVco(DeviceRecord*, double v) {
  char buf[32];
  // Nine significant digits tell a float from a double: 0.1 held in single precision prints as
  // 0.100000001, while a double would print as 0.1.
  std::snprintf(buf, sizeof buf, "%.9g;", v);
  g_deviceLog += buf;
  return 0;
}
int32_t defaultGainStages(DeviceRecord*) { return g_defaultGainStages; }

// root and hooks are members, so each test gets new ones. The records and the log are globals that
// outlive a test, which is why SetUp has to clear those it relies on.
class Csvtables : public testing::Test {
 protected:
  void SetUp() override {
    device_config_testSetSN(DEVICE_CONFIG_DEFAULT_SN);
    // Both records are zeroed before the reset so that bytes the reset does not write, such as
    // padding, are equal too; memcmp would otherwise report a difference that no field shows.
    std::memset(&g_model, 0, sizeof g_model);
    std::memset(&g_defaults, 0, sizeof g_defaults);
    CalibrationTQPN_reset(&g_defaults);
    g_deviceLog.clear();
    hooks.set(Device_selectPhaseNoiseAlgBoardA, &selectA);
    hooks.set(Device_selectPhaseNoiseAlgBoardB, &selectB);
    hooks.set(Device_setVcoSensitivity, &setVco);
  }
  // g_model is not cleared here, so a second call within a test starts from what the first one
  // left, and stale values become visible. The null device only travels through to the hooks
  // above, which do not use it.
  int32_t read18G(const std::string& content) {
    root.write(kPath, content);
    return Csvtables_TQPN18G_Csv2Cal(nullptr, &g_model, kPath);
  }
  // This compares the whole record, the valid flag included. A test that expects another flag
  // changes g_defaults first, as ReaderInUse does.
  bool atDefaults() const { return std::memcmp(&g_model, &g_defaults, sizeof g_model) == 0; }

  dfwtest::TempRoot root;
  dfwtest::HookSlots hooks;
};

// ---- cells and markers ----

TEST_F(Csvtables, ExtractRegion) {
  // Digits are collected from the first cell and other characters skipped, so "R33x001" gives
  // 33001. A cell without digits answers 0 and leaves the marker alone. A line with neither
  // separator nor line end, like "33002", gives -1 in both places, and a number too large stops at
  // INT32_MAX.
  struct Row {
    const char* line;
    int32_t result;
    int32_t stored;  // marker after the call, starting from 77
  } rows[] = {
      {"33000;1;2\n", 33000, 33000}, {"R33x001;5", 33001, 33001}, {"abc;def", 0, 77},
      {"\r\n", 0, 77},               {";", 0, 77},                {"33002", -1, -1},
      {"", -1, -1},                  {"99999999999;", INT32_MAX, INT32_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The marker starts again at 77 for each row, so a value stored by an earlier row cannot pass
    // for this one's.
    int32_t marker = 77;
    EXPECT_EQ(extractRegion(r.line, &marker), r.result);
    EXPECT_EQ(marker, r.stored);
  }
}

TEST_F(Csvtables, Cells) {
  // Leading blanks and tabs are skipped and a cell ends at the next one: "  a b " yields "a" and
  // the b is lost. Two separators in a row give an empty cell, not a skipped one.
  char line[] = "  a b ;;\tc\t;d";
  char* next = nullptr;
  std::string cells;
  // The call in the loop body sets next before the loop step reads it, and a null next after the
  // last cell ends the loop.
  for (char* cursor = line; cursor; cursor = next) cells += std::string("[") + csvtables_getCell(cursor, &next) + "]";
  EXPECT_EQ(cells, "[a][][c][d]");

  // The kind separates two sorts of empty row: 1 for no text at all (null or ""), 2 for a bare
  // line end. A lone separator already makes the row non-empty, with kind 0.
  struct Row {
    const char* line;
    int32_t result, kind;
  } rows[] = {{nullptr, 1, 1}, {"", 1, 1}, {"\r\n", 1, 2}, {"\n", 1, 2}, {" ;", 0, 0}, {"1", 0, 0}};
  for (const Row& r : rows) {
    // 9 is not among the expected kinds, so a call that failed to write the kind would be noticed,
    // also where 0 is expected.
    int32_t kind = 9;
    EXPECT_EQ(Csvtables_CsvIsemptyrow(r.line, &kind), r.result);
    EXPECT_EQ(kind, r.kind);
  }
}

// ---- the reader in use ----

TEST_F(Csvtables, ReaderInUse) {
  // The present flag decides whether the file exists, not the content: the first two rows both
  // have empty content, but one ends with -100 and the other with 0.
  struct Row {
    const char* what;
    std::string content;  // empty name: no file
    bool present;
    int32_t result;
    // The flag expected in the model: 1 whenever the result is 0, even if no region was found, and
    // 0 after a failed open or an overlong line.
    uint32_t valid;
    const char* debug;
  } rows[] = {
      {"missing file", "", false, -100, 0, "status=-100 in row=0, col=1\n"},
      {"empty file", "", true, 0, 1, ""},
      {"no markers", "name;value\r\n\r\nfoo;bar\n", true, 0, 1, ""},
      {"last line without line end", "a;b\nc;d", true, 0, 1, ""},
      {"last line without any separator", "33000;1\nabc", true, 0, 1, "reading marker 33000\n"},
      {"unknown marker reported and ignored", "33001;1;2\n40000;x\n", true, 0, 1,
       "reading marker 33001\nreading marker 40000\n"},
      {"line over 32767 characters", std::string(40000, 'x') + ";\n", true, 1, 0, "status=1 in row=0, col=1\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.present) {
      root.write(kPath, r.content);
    } else {
      // Without this a file from an earlier row would still be there and the row would not test a
      // missing one.
      root.remove(kPath);
    }
    // Both records start from the same non-zero pattern, then only g_defaults is reset. A reader
    // that left the model alone would keep 0x5A bytes and fail the comparison, while bytes the
    // reset skips still match.
    std::memset(&g_model, 0x5A, sizeof g_model);
    std::memcpy(&g_defaults, &g_model, sizeof g_model);
    CalibrationTQPN_reset(&g_defaults);
    g_defaults.valid = r.valid;
    int32_t result = 0;
    // debugOutput returns the printed text, so the reader's own result leaves the lambda through
    // the captured variable.
    EXPECT_EQ(debugOutput([&] { result = Csvtables_TQPN_Csv2Cal(&g_model, kPath); }), r.debug);
    EXPECT_EQ(result, r.result);
    EXPECT_TRUE(atDefaults());  // no values are taken
  }
}

// ---- the TQPN18G reader, region by region ----

TEST_F(Csvtables, SingleValuesAndVcoSensitivities) {
  // The value is the eighth non-empty cell after the marker. Here an empty cell comes first and
  // 1.1 stands one column further right than the 7 in kNextRegion, yet both are found.
  EXPECT_EQ(read18G("head;x\n33001;;a;b;c;d;e;f;g;1.1;0.5;0.1\n"), 0);
  // The text is read in single precision and then widened, so the stored double equals 1.1f and
  // not 1.1.
  EXPECT_EQ(g_model.singleValue, static_cast<double>(1.1f));
  EXPECT_EQ(g_deviceLog, "A;0.5;B;0.100000001;");  // single precision; B stays selected
}

TEST_F(Csvtables, PowerCalibration) {
  // The marker line itself carries the frequencies. The next line fills powerValue2 and the one
  // after it powerValue1, so the order in the file is the reverse of the field numbers.
  EXPECT_EQ(read18G("33002;1e8;2e8;;3e8\n"
                    "v2;0.1;0.2;0.3\n"
                    "v1;1.5;2.5\n" +
                    std::string(kNextRegion)),
            0);
  EXPECT_EQ(g_model.powerPoints, 2u);  // the third line ends first
  EXPECT_EQ(g_model.powerFrequency[0], 1e8);
  EXPECT_EQ(g_model.powerFrequency[1], 2e8);
  EXPECT_EQ(g_model.powerValue2[0], static_cast<double>(0.1f));
  EXPECT_EQ(g_model.powerValue2[1], static_cast<double>(0.2f));
  EXPECT_EQ(g_model.powerValue1[0], 1.5);
  EXPECT_EQ(g_model.powerValue1[1], 2.5);
  EXPECT_EQ(g_model.singleValue, 7.0);  // the region's lines were consumed, the next marker read

  EXPECT_EQ(read18G("33002\n"), 0);  // the file ends inside the region
  // The model still held two points from the first read, so 0 shows that a region cut short drops
  // the old count.
  EXPECT_EQ(g_model.powerPoints, 0u);
}

TEST_F(Csvtables, GainCalibration) {
  // The cell after the marker counts the region's lines including the marker line: 7 is 1 + 3
  // stages * 2 paths. Lines with an equal second cell form one stage, and their order within it
  // gives the path. When the count is 0 the length is 1 + 3 * default stages: 7 lines for 2
  // stages, and only the marker line for 0.
  struct Row {
    const char* what;
    int32_t defaultStages;  // the hook's answer, -1 unregistered
    std::string content;
    uint32_t points, paths, stages;
    double path1[6], path2[6], path3[6];  // first gain of each stage
  } rows[] = {
      {"three stages, two paths", -1,
       "33000;7;1e8;2e8\n"
       "a;10;1.0;1.5\nb;10;2.0;2.5\n"
       "a;20;3.0;3.5\nb;20;4.0;4.5\n"
       "a;30;5.0;5.5\nb;30;6.0;6.5\n",
       2, 2, 3, {1.0, 3.0, 5.0, 0, 0, 0}, {2.0, 4.0, 6.0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"line count from the default stages", 2,
       "33000;0;1e8;2e8\n"
       "a;1;1;0\nb;1;2;0\nc;1;3;0\n"
       "a;2;4;0\nb;2;5;0\nc;2;6;0\n",
       2, 3, 2, {1, 4, 0, 0, 0, 0}, {2, 5, 0, 0, 0, 0}, {3, 6, 0, 0, 0, 0}},
      {"default with nothing registered: one line", -1, "33000;0;1e8;2e8\n", 2, 0, 0, {}, {}, {}},
      {"six stages", -1, "33000;7;1e8\n" "a;1;1\na;2;2\na;3;3\na;4;4\na;5;5\na;6;6\n", 1, 1, 6,
       {1, 2, 3, 4, 5, 6}, {}, {}},
      {"five stages: four are read", -1, "33000;6;1e8\n" "a;1;1\na;2;2\na;3;3\na;4;4\na;5;5\n", 1, 1, 5,
       {1, 2, 3, 4, 0, 0}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_defaultGainStages = r.defaultStages;
    // Declared inside the loop so that it ends with its row. A hook carried over from the second
    // row would give the third one two default stages instead of none.
    dfwtest::HookSlots local;
    if (r.defaultStages >= 0) local.set(Device_getDefaultGainStages, &defaultGainStages);
    std::string debug;
    // The appended region is found only if the gain reader consumed exactly its own lines; one too
    // many or too few and singleValue would not become 7.
    debug = debugOutput([&] { EXPECT_EQ(read18G(r.content + kNextRegion), 0); });
    char expected[128];
    std::snprintf(expected, sizeof expected, " > found %u gainstages, %u paths and %u calibration points\n", r.stages,
                  r.paths, r.points);
    // With nothing registered the default's own line falls between the two.
    const size_t first = debug.find("extracting gain calibration\n");
    EXPECT_NE(first, std::string::npos) << debug;
    EXPECT_NE(debug.find(expected, first), std::string::npos) << debug;
    EXPECT_EQ(g_model.gainPoints, r.points);
    EXPECT_EQ(g_model.gainPaths, r.paths);
    EXPECT_EQ(g_model.gainStages, r.stages);
    EXPECT_EQ(g_model.gainFrequency[0], 1e8);
    // All six stages are compared, also those the row does not fill. The model is not cleared
    // between rows, so the 5.0 that the first row puts in stage 3 must be gone after the second,
    // which has two stages.
    for (int s = 0; s < 6; ++s) {
      EXPECT_EQ(g_model.gainPath1[s][0], r.path1[s]) << s;
      EXPECT_EQ(g_model.gainPath2[s][0], r.path2[s]) << s;
      EXPECT_EQ(g_model.gainPath3Up[s][0], r.path3[s]) << s;
    }
    EXPECT_EQ(g_model.singleValue, 7.0);  // the line after the region
  }
  // The second point of the first case.
  read18G(rows[0].content);
  EXPECT_EQ(g_model.gainFrequency[1], 2e8);
  // Stage 3, path 2, second point: the last cell of "b;30;6.0;6.5". The loop above looks only at
  // the first point of each stage.
  EXPECT_EQ(g_model.gainPath2[2][1], 6.5);
}

TEST_F(Csvtables, DutSupplyCalibration) {
  // The marker line is also the first data line: after 33004 come the table number 1 and five
  // values, so eleven more lines complete two tables of six.
  std::string file = "33004;1;1;2;3;4;5\n";
  for (int l = 1; l < 12; ++l) {
    file += "row;" + std::to_string(l < 6 ? 1 : 2);
    for (int v = 0; v < 5; ++v) file += ";" + std::to_string(10 * l + v);
    file += "\n";
  }
  file += "row;2;99;99;99;99;99\n";  // a 13th line
  EXPECT_EQ(read18G(file), 0);
  for (int l = 0; l < 12; ++l) {
    const float* row = l < 6 ? g_model.dutSupply1[l] : g_model.dutSupply2[l - 6];
    for (int v = 0; v < 5; ++v) EXPECT_EQ(row[v], l == 0 ? static_cast<float>(v + 1) : static_cast<float>(10 * l + v));
  }

  struct Row {
    const char* line;
    int32_t lineInRegion;
    int32_t result;
  } rows[] = {
      {"33004;2;9;9;9;9;9", 0, -1},  // marker line must name table 1
      {"x;1;9;9;9;9;9", 6, -1},      // seventh line must name table 2
      {"x;2;9;9;9;9;9", 12, -1},     // past the two tables
      {"x;7;9;9;9;9;9", 3, 0},       // other lines are not checked
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::memset(&g_model, 0, sizeof g_model);
    // Zeroing and then resetting repeats what SetUp did to g_defaults, which makes the two records
    // equal byte for byte before the call.
    CalibrationTQPN_reset(&g_model);
    char line[64];
    std::snprintf(line, sizeof line, "%s", r.line);
    EXPECT_EQ(extractTqpnDutSupplyCalibration(&g_model, line, r.lineInRegion), r.result);
    const bool changed = std::memcmp(&g_model, &g_defaults, sizeof g_model) != 0;
    // A refused line must leave the whole record untouched, not just answer -1, and an accepted
    // one must change it.
    EXPECT_EQ(changed, r.result == 0);
  }
}

TEST_F(Csvtables, TQPN18GResults) {
  root.remove(kPath);
  EXPECT_EQ(Csvtables_TQPN18G_Csv2Cal(nullptr, &g_model, kPath), -100);
  EXPECT_EQ(g_model.valid, 0u);
  // One overlong line fails the whole file although the lines around it are readable; 32767
  // characters before the line end are already too many.
  EXPECT_EQ(read18G("a;b\n" + std::string(32767, 'x') + "\nc;d\n"), 1);
  EXPECT_EQ(g_model.valid, 0u);
  EXPECT_EQ(read18G("a;b\n40000;c\n"), 0);
  EXPECT_TRUE(atDefaults());
}

// ---- generator files ----

TEST_F(Csvtables, CellToInt) {
  // The call works as a chain over one line: status 0 means a separator followed and the cursor
  // stands behind it, 1 means the line ended. Bad text gives -1 but keeps the digits read so far,
  // so "12a;3" yields 12 and still moves on to "3". Numbers out of range stop at the 64-bit limits
  // without an error.
  struct Row {
    const char* text;
    // The status is also an input. With -1 the cell is still read, but the error stays and is not
    // turned back into 0; with -3 nothing is read, and value and cursor keep what they had.
    int32_t statusIn;
    int32_t result;
    int64_t value;
    int32_t status;
    const char* rest;  // nullptr: cursor cleared
  } rows[] = {
      {"12;34", 0, 1, 12, 0, "34"},
      {"-5", 0, 1, -5, 1, nullptr},
      {";7", 0, 1, 0, 0, "7"},
      {"", 0, 1, 0, 1, nullptr},
      {" 7 \r\n", 0, 1, 7, 1, nullptr},
      {"12a;3", 0, 1, 12, -1, "3"},
      {"x", 0, 1, 0, -1, nullptr},
      {"-;1", 0, 1, 0, -1, "1"},
      {"99999999999999999999;", 0, 1, INT64_MAX, 0, ""},
      {"-9223372036854775808", 0, 1, INT64_MIN, 1, nullptr},
      {"-99999999999999999999", 0, 1, INT64_MIN, 1, nullptr},
      {"5;", -1, 1, 5, -1, ""},
      {"5;", -3, 0, 99, -3, "5;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const char* cursor = r.text;
    int64_t value = 99;
    int32_t status = r.statusIn;
    EXPECT_EQ(Csvtables_CsvCellToInt(&cursor, &value, &status), r.result);
    EXPECT_EQ(value, r.value);
    EXPECT_EQ(status, r.status);
    if (r.rest) {
      ASSERT_NE(cursor, nullptr);
      EXPECT_STREQ(cursor, r.rest);
    } else {
      EXPECT_EQ(cursor, nullptr);
    }
  }
}

// A small generator model: two points, two powers, two AM powers.
void fillGenerator(GeneratorCalibrationRecord* m) {
  // Clearing and then resetting is the same preparation that g_back gets, so parts of the record
  // that the file does not carry still compare equal after a round trip.
  std::memset(m, 0, sizeof *m);
  Calibration_reset(m);
  m->frequencyCount = 2;
  m->powerCount = 2;
  m->frequency[0] = tq_freq{100000000, 0};
  m->frequency[1] = tq_freq{6000000000, 0};
  // Powers are stored in the file as tenths: -12.3 becomes -123 and 5.0 becomes 50.
  m->power[0] = -12.3f;
  m->power[1] = 5.0f;
  // The first index is the power row, the second the frequency point. The file puts element 0
  // last: {100, 1, 2} is written as 1;2;100, and the two trailing zeros are not written.
  const int16_t level[2][2][5] = {{{100, 1, 2, 0, 0}, {200, 3, 4, 0, 0}}, {{300, 5, 6, 0, 0}, {-400, 7, 8, 0, 0}}};
  // Copied row by row because the model's rows have room for far more than two frequency points;
  // one block copy would put the second row in the wrong place.
  for (int j = 0; j < 2; ++j) std::memcpy(m->level[j], level[j], sizeof level[j]);
  // Nominal attenuations are written divided by 100, so 10000 appears as 100 and -3000 as -30. The
  // deviations are written unscaled.
  const int32_t nominal[4] = {10000, 20000, 0, -3000};
  std::memcpy(m->extAttNominal, nominal, sizeof nominal);
  // Indexed by frequency, then attenuator, while the file has one line per attenuator: the line
  // for 10000 takes the first column, 1 and -5.
  const int16_t dev[2][4] = {{1, 2, 3, 4}, {-5, 6, -7, 8}};
  std::memcpy(m->extAttDeviation, dev, sizeof dev);
  m->alcMargin = 21;
  m->amPowerCount = 2;
  m->amPower[0] = -10.0f;
  m->amPower[1] = 0.5f;
  const int16_t am[2][2][2] = {{{11, 12}, {13, 14}}, {{15, 16}, {17, 18}}};
  for (int j = 0; j < 2; ++j) std::memcpy(m->am[j], am[j], sizeof am[j]);
}

constexpr char kGolden[] =
    "32512;100000000;6000000000\r\n"
    "-123;1;2;100;3;4;200\r\n"
    "50;5;6;300;7;8;-400\r\n"
    "32513\r\n"
    "100;1;-5\r\n"
    "200;2;6\r\n"
    "0;3;-7\r\n"
    "-30;4;8\r\n"
    "32515;21\r\n"
    "32516\r\n"
    "-100;11;12;13;14\r\n"
    "5;15;16;17;18\r\n";

TEST_F(Csvtables, GeneratorFileRoundTrip) {
  fillGenerator(&g_gen);
  ASSERT_EQ(Csvtables_Cal2Csv(&g_gen, kGenPath, 1), 0);
  EXPECT_EQ(root.read(kGenPath), kGolden);
  EXPECT_FALSE(root.exists(std::string(kGenPath) + ".part"));

  std::memset(&g_back, 0, sizeof g_back);
  Calibration_reset(&g_back);
  ASSERT_EQ(Csvtables_Csv2Cal(&g_back, kGenPath, 1), 0);
  // The match is exact to the bit, so -123 in the file must come back as the same float as -12.3f.
  EXPECT_EQ(std::memcmp(&g_back, &g_gen, sizeof g_gen), 0);

  // Mode 2: the level table is skipped and the model's frequency count kept.
  std::memset(&g_back, 0, sizeof g_back);
  Calibration_reset(&g_back);
  // Set beforehand because mode 2 does not take the count from the 32512 line, although that line
  // is in the file.
  g_back.frequencyCount = 2;
  ASSERT_EQ(Csvtables_Csv2Cal(&g_back, kGenPath, 2), 0);
  EXPECT_EQ(g_back.frequencyCount, 2);
  EXPECT_EQ(g_back.powerCount, 1);
  EXPECT_EQ(g_back.level[1][1][0], 0);
  EXPECT_EQ(g_back.extAttNominal[3], -3000);
  EXPECT_EQ(g_back.extAttDeviation[1][2], -7);
  EXPECT_EQ(g_back.am[1][1][1], 18);

  ASSERT_EQ(Csvtables_Cal2Csv(&g_gen, kGenPath, 2), 0);
  EXPECT_EQ(root.read(kGenPath), std::string(kGolden).substr(std::string(kGolden).find("32513")));
}

TEST_F(Csvtables, GeneratorFileFailures) {
  // These three files go one entry past a table: 2049 frequencies, 17 powers and 17 AM powers.
  std::string many = "32512";
  for (int i = 0; i < 2049; ++i) many += ";" + std::to_string(i);
  std::string powers17 = "32512;1\r\n";
  for (int i = 0; i < 17; ++i) powers17 += std::to_string(i) + ";1;2;3\r\n";
  std::string am17 = "32512;1\r\n32516\r\n";
  for (int i = 0; i < 17; ++i) am17 += std::to_string(i) + ";1;2\r\n";
  // Rows in the debug text count from 0 with the first marker line, and -1 means that no line was
  // reached. The 17th power is therefore in row 17, but the 17th AM power in row 18, since two
  // marker lines precede it. Column 2 names the cell that failed.
  struct Row {
    const char* what;
    std::string content;
    bool present;
    int32_t mode;
    int32_t status;
    const char* debug;
  } rows[] = {
      {"missing file", "", false, 1, -100, "status=-100 in row=-1, col=0\n"},
      {"mode", "32512;1\r\n", true, 3, -6, "status=-6 in row=-1, col=0\n"},
      {"2049 frequencies", many + "\r\n", true, 1, -3, "status=-3 in row=0, col=0\n"},
      {"power row too short", "32512;1;2\r\n-10;1;2;3\r\n", true, 1, -3, "status=-3 in row=1, col=0\n"},
      {"17 powers", powers17, true, 1, -4, "status=-4 in row=17, col=0\n"},
      {"17 AM powers", am17, true, 1, -7, "status=-7 in row=18, col=0\n"},
      {"no integer", "32512;1\r\n-10;1;x;3\r\n", true, 1, -2, "status=-2 in row=1, col=2\n"},
      {"beyond 16 bits", "32512;1\r\n-10;1;40000;3\r\n", true, 1, -2, "status=-2 in row=1, col=2\n"},
      {"no level table", "32515;3\r\n", true, 1, -5, "status=-5 in row=0, col=0\n"},
      {"fifth attenuator row", "32512;1\r\n32513\r\n1;1\r\n1;1\r\n1;1\r\n1;1\r\n1;1\r\n", true, 1, -5,
       "status=-5 in row=6, col=0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.present) {
      root.write(kGenPath, r.content);
    } else {
      root.remove(kGenPath);
    }
    // The counts are 2 before each read, so the zeros checked below show that a failed read clears
    // them, even when the mode is refused or the file is missing.
    fillGenerator(&g_gen);
    int32_t status = 0;
    EXPECT_EQ(debugOutput([&] { status = Csvtables_Csv2Cal(&g_gen, kGenPath, r.mode); }), r.debug);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(g_gen.frequencyCount, 0);
    EXPECT_EQ(g_gen.powerCount, 0);
  }
  // The writer refuses counts outside the tables and leaves no file.
  fillGenerator(&g_gen);
  g_gen.frequencyCount = 2049;
  // The last row of the loop left a file here, which would make the check for no file fail.
  root.remove(kGenPath);
  EXPECT_EQ(Csvtables_Cal2Csv(&g_gen, kGenPath, 1), -3);
  EXPECT_FALSE(root.exists(kGenPath));
}

TEST_F(Csvtables, HalvexFile) {
  fillGenerator(&g_gen);
  constexpr char kHalvex[] = "/tolvane/temp/halvex.csv";
  // This layout is the other way round from 32513: the nominal values stand unscaled on the marker
  // line, and each further line is one frequency index with its four deviations.
  ASSERT_EQ(Csvtables_HalvexCal2Csv(&g_gen, kHalvex), 0);
  EXPECT_EQ(root.read(kHalvex),
            "32528;100000000;6000000000\r\n"
            "32529;10000;20000;0;-3000\r\n"
            "0;1;2;3;4\r\n"
            "1;-5;6;-7;8\r\n");
  // There is no Calibration_reset here, so the checks below compare single fields and not the
  // whole record.
  std::memset(&g_back, 0, sizeof g_back);
  std::string debug = debugOutput([&] { EXPECT_EQ(Csvtables_HalvexCsv2Cal(&g_back, kHalvex), 0); });
  EXPECT_EQ(debug,
            "Csvtables_HalvexCsv2Cal()\n"
            "Csvtables_HalvexCsv2Cal(): region 32528\n"
            "REGION_V_FREQS: 2 frequencies\n"
            "Csvtables_HalvexCsv2Cal(): region 32529\n"
            "REGION_EATT: index 0\n"
            "REGION_EATT: index 1\n");
  EXPECT_EQ(g_back.frequencyCount, 2);
  EXPECT_EQ(g_back.frequency[1].integer, 6000000000);
  EXPECT_EQ(std::memcmp(g_back.extAttNominal, g_gen.extAttNominal, sizeof g_gen.extAttNominal), 0);
  EXPECT_EQ(std::memcmp(g_back.extAttDeviation[0], g_gen.extAttDeviation[0], 2 * sizeof g_gen.extAttDeviation[0]), 0);

  struct Row {
    const char* rows;
    const char* error;
  } rows[] = {
      {"1;0;0;0;0\r\n", "ERR_FINDEX 1\n"},             // out of order
      {"0;0;0;0;0\r\n2;0;0;0;0\r\n", "ERR_FINDEX 2\n "},  // beyond the frequency points
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rows);
    // Two frequency points allow the indices 0 and 1, which must come in that order. A first line
    // with index 1 and a second line with index 2 both end with -5.
    root.write(kHalvex, std::string("32528;1;2\r\n32529;0;0;0;0\r\n") + r.rows);
    int32_t status = 0;
    debug = debugOutput([&] { status = Csvtables_HalvexCsv2Cal(&g_back, kHalvex); });
    EXPECT_EQ(status, -5);
    EXPECT_NE(debug.find(std::string("Csvtables_HalvexCsv2Cal(): ") + r.error), std::string::npos) << debug;
  }
}

}  // namespace
