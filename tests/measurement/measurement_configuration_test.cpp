// The measurement settings: stage split, setters and their board writes,
// selection rules, reset and the registration of the Automeasure_ slots.
#include "measurement/measurement_configuration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "measurement/pn_measure.h"
#include "tests/support/hook_slots.h"

namespace {

// The hooks that the Boards fixture installs ignore their device argument too, so a null device is
// enough throughout.
DeviceRecord* const kDevice = nullptr;  // the settings accessors ignore it

// ---- stages ----

struct StagingRow {
  // Passed to getStaging; the fields below are what the resulting table must hold.
  double offsetMin;
  int32_t stages;
  double lowest;   // lower bound of the last stage
  // Upper bound of the same last stage, so it is read at index stages - 1 like the lower one.
  double upperOfLowest;
  // All eight entries are compared, also those past the last used stage, where the table is
  // expected to hold 1.
  int32_t correlations[8];
  // Expected segmentLength[6] and [7], checked even for rows with fewer than seven stages, where
  // both stay at 512.
  int32_t segment7, segment8;
};

// Rows come in pairs around the switching points, which belong to the longer table: 50.0 still
// gives six stages down to 10 Hz, while 50.5 drops to five. The lowest bound can therefore lie
// above the requested minimum, as with 50.5, whose last stage starts at 100.
const StagingRow kStaging[] = {
    {10.0, 6, 10.0, 500.0, {100000, 10000, 1000, 100, 10, 1, 1, 1}, 512, 512},
    {50.0, 6, 10.0, 500.0, {100000, 10000, 1000, 100, 10, 1, 1, 1}, 512, 512},
    {50.5, 5, 100.0, 5000.0, {10000, 1000, 100, 10, 1, 1, 1, 1}, 512, 512},
    {5000.0, 4, 1000.0, 5e4, {1000, 100, 10, 1, 1, 1, 1, 1}, 512, 512},
    {5000.5, 3, 1e4, 5e5, {100, 10, 1, 1, 1, 1, 1, 1}, 512, 512},
    // The exact half-decade and decade values take longer lowest segments.
    {5.0, 7, 1.0, 50.0, {500000, 50000, 5000, 500, 50, 5, 1, 1}, 256, 256},
    {2.0, 8, 1.0, 5.0, {500000, 100000, 10000, 1000, 100, 10, 1, 1}, 512, 512},
    {1.0, 8, 1.0, 5.0, {500000, 200000, 20000, 2000, 200, 20, 4, 1}, 512, 1024},
    {0.5, 8, 0.5, 5.0, {500000, 400000, 40000, 4000, 400, 40, 10, 1}, 512, 2048},
    {0.3, 8, 0.1, 5.0, {500000, 100000, 10000, 1000, 100, 10, 1, 1}, 512, 512},
    {0.1, 8, 0.1, 5.0, {500000, 500000, 80000, 8000, 800, 80, 22, 1}, 512, 4096},
};

// Stage 0 is the highest in frequency and ends at 5e7 whatever the minimum; a lower minimum
// appends stages at the end. That is why the lowest stage is looked up through the stage count and
// not at a fixed index.
TEST(MeasurementStaging, TableByOffsetMinimum) {
  for (const StagingRow& r : kStaging) {
    SCOPED_TRACE(r.offsetMin);
    StagingTable t{};
    getStaging(r.offsetMin, &t);
    EXPECT_EQ(t.stages, r.stages);
    EXPECT_DOUBLE_EQ(t.lower[r.stages - 1], r.lowest);
    EXPECT_DOUBLE_EQ(t.upper[r.stages - 1], r.upperOfLowest);
    EXPECT_DOUBLE_EQ(t.upper[0], 5e7);
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(t.correlations[i], r.correlations[i]) << "stage " << i;
    EXPECT_EQ(t.segmentLength[6], r.segment7);
    EXPECT_EQ(t.segmentLength[7], r.segment8);
    // Stages join without a gap, each a decade wide above the lowest two.
    for (int32_t i = 0; i + 1 < r.stages; ++i) EXPECT_DOUBLE_EQ(t.lower[i], t.upper[i + 1]) << "stage " << i;
  }
}

// Spells out one full table. The last stage runs from 10 to 500 and so covers more than a decade,
// while the five above it span exactly one.
TEST(MeasurementStaging, TenHertzBounds) {
  StagingTable t{};
  getStaging(10.0, &t);
  const double lower[] = {5e6, 5e5, 5e4, 5e3, 500, 10};
  const double upper[] = {5e7, 5e6, 5e5, 5e4, 5e3, 500};
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(t.lower[i], lower[i]);
    EXPECT_DOUBLE_EQ(t.upper[i], upper[i]);
  }
}

// The count is points per decade times stages plus one: 250 * 6 + 1 = 1501, and 500 * 8 + 1 = 4001
// just reaches the limit. With 0xFFFFFFFF points the product does not fit in 32 bits, and the
// result must still be the limit and not a wrapped small number. Zero stages leave the single
// extra point.
TEST(MeasurementStaging, PointCountNeverExceedsTheArrays) {
  EXPECT_EQ(config_pointCount(250, 6), 1501);
  EXPECT_EQ(config_pointCount(500, 8), PN_POINTS_MAX);
  EXPECT_EQ(config_pointCount(0xFFFFFFFFu, 8), PN_POINTS_MAX);
  EXPECT_EQ(config_pointCount(500, 0), 1);
  EXPECT_EQ(PN_POINTS_MAX, 4001);
}

// ---- setters with board writes ----

// Board writes in order, each as "<board>:<what> <value>".
std::vector<std::string> writes;
// Board chosen by the last select hook; record() puts it in front of each write, so a write made
// before its board is selected shows up under the wrong letter.
char board = 'A';

// %g keeps six significant digits, so expected strings are rounded the same way and values that
// differ only beyond the sixth digit look equal here.
void record(const char* what, double v) {
  char line[64];
  std::snprintf(line, sizeof line, "%c:%s %g", board, what, v);
  writes.push_back(line);
}

// Replaces the device hooks with recorders, so that a test can call a setter and compare the exact
// sequence of board writes. The recorders share the globals writes and board, which SetUp brings
// to a known state before the test body runs.
class Boards : public ::testing::Test {
 protected:
  void SetUp() override {
    writes.clear();
    board = 'A';
    // The unary plus turns the lambda into a plain function pointer, which is possible only
    // without captures; this is why the recorders work on globals. The comma expression does the
    // work first and then returns 0 for success.
    hooks.set(Device_selectPhaseNoiseAlgBoardA, +[](DeviceRecord*) -> int32_t { return board = 'A', 0; });
    hooks.set(Device_selectPhaseNoiseAlgBoardB, +[](DeviceRecord*) -> int32_t { return board = 'B', 0; });
    hooks.set(Device_setLnaGain, +[](DeviceRecord*, uint32_t v) -> int32_t { return record("lna", v), 0; });
    hooks.set(Device_setTotalStepAttenuation, +[](DeviceRecord*, uint32_t v) -> int32_t { return record("att", v), 0; });
    // Logs the integer part of the frequency only; a fraction would not show in the writes.
    hooks.set(Device_setFrequencyFixed,
              +[](DeviceRecord*, const tq_freq* f) -> int32_t { return record("freq", double(f->integer)), 0; });
    hooks.set(Device_setVoutPosVoltage, +[](DeviceRecord*, float v) -> int32_t { return record("vout", v), 0; });
    hooks.set(Device_setReferenceSourceInternal, +[](DeviceRecord*) -> int32_t { return record("int", 0), 0; });
    hooks.set(Device_setReferenceSourceExternal, +[](DeviceRecord*) -> int32_t { return record("ext", 0), 0; });
    hooks.set(Device_enableRf, +[](DeviceRecord*) -> int32_t { return record("rf", 1), 0; });
    hooks.set(Device_disableRf, +[](DeviceRecord*) -> int32_t { return record("rf", 0), 0; });
    // The hooks have to be in place before this call, since a reset may write to the boards.
    // Clearing the log afterwards leaves a test with just its own writes.
    config_reset(kDevice);
    writes.clear();
  }
  // The selection is a global that outlives the fixture, so a test that changed it must not pass
  // it on to the next one.
  void TearDown() override { selected_config = 0; }
  dfwtest::HookSlots hooks;
};

// An offset the spot measurement refuses is not stored in either record;
// one it takes (also beyond its band, which it keeps) is.
TEST_F(Boards, SpotFrequencyTheMeasurementRefusesIsNotStored) {
  // Stands in for the measurement's own limit by looking at whole hertz: 2.5 has integer part 2
  // and passes, 1.0 and 0.1 are refused.
  hooks.set(Device_setSpotFreq, +[](DeviceRecord*, const tq_freq* f) -> int32_t {
    return f->integer < 2 ? SCPI_ERROR_DATA_OUT_OF_RANGE : 0;
  });
  for (int32_t config : {0, 1}) {
    selected_config = config;
    // Gives the record a known value first. The refused rows come before the accepted ones, so
    // 1000 must survive both refusals.
    ASSERT_EQ(config_setSpotFrequency(kDevice, 1000.0), 0);
    const struct {
      double hz;
      int32_t result;
      double held;
    } rows[] = {{1.0, SCPI_ERROR_DATA_OUT_OF_RANGE, 1000.0}, {0.1, SCPI_ERROR_DATA_OUT_OF_RANGE, 1000.0},
                {2.5, 0, 2.5}, {40000.0, 0, 40000.0}};
    for (const auto& r : rows) {
      EXPECT_EQ(config_setSpotFrequency(kDevice, r.hz), r.result) << config << " " << r.hz;
      EXPECT_EQ(config_getSpotFrequency(kDevice), r.held) << config << " " << r.hz;
    }
  }
}

// Requests are mapped to three gains: below 10 gives 0, from 10 to below 30 gives 26, and from 30
// up to and including 50 gives 46. Negative values, values above 50 and NaN are refused without a
// write and without touching the automatic flag.
TEST_F(Boards, IfGainSteps) {
  struct Row {
    double requested;
    int32_t result;
    double used;
  } rows[] = {{0.0, 0, 0.0},   {9.99, 0, 0.0},  {10.0, 0, 26.0}, {27.0, 0, 26.0},       {29.9, 0, 26.0},
              {30.0, 0, 46.0}, {50.0, 0, 46.0}, {50.1, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, -1}, {-0.1, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, -1},
              {NAN, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.requested);
    writes.clear();
    meas_data.ifGain = -1.0;
    // Set before each row so that an accepted manual gain can be seen to clear it and a refused
    // one to leave it on.
    configPN.autoIFgain = 1;
    EXPECT_EQ(config_setIFgain(kDevice, r.requested), r.result);
    if (r.result != 0) {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(configPN.autoIFgain, 1u);
      continue;
    }
    EXPECT_EQ(config_getIFgain(kDevice), r.used);
    EXPECT_EQ(configPN.autoIFgain, 0u);
    char b[32], a[32];
    std::snprintf(b, sizeof b, "B:lna %g", r.used);
    std::snprintf(a, sizeof a, "A:lna %g", r.used);
    // Board B is written before board A, and A is the one left selected.
    EXPECT_EQ(writes, (std::vector<std::string>{b, a}));
    EXPECT_EQ(board, 'A');
  }
}

// The board receives twice the decibels with the remainder cut off: 0.75 gives 1.5 and so 1 step,
// 63.9 gives 127.8 and so 127. The getter still answers the value as requested, not the rounded
// step. 64.0 is the first refused value here.
TEST_F(Boards, AttenuationStepsOfHalfDecibels) {
  struct Row {
    double dB;
    int32_t result;
    const char* steps;
  } rows[] = {{0.0, 0, "0"},       {0.75, 0, "1"},       {31.5, 0, "63"},
              // The setter takes more than the attenuator's 32 dB; the board limits it.
              {40.0, 0, "80"},     {63.9, 0, "127"},     {64.0, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
              {-0.5, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dB);
    writes.clear();
    // A value that no row requests, so a refused call that stored something would be noticed.
    configPN.attenuation = 5.0;
    EXPECT_EQ(config_setAttenuation(kDevice, r.dB), r.result);
    if (!r.steps) {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(config_getAttenuation(kDevice), 5.0);
      continue;
    }
    EXPECT_EQ(config_getAttenuation(kDevice), r.dB);
    EXPECT_EQ(writes, (std::vector<std::string>{std::string("B:att ") + r.steps, std::string("A:att ") + r.steps}));
  }
  // With selection 1 even an attenuation that is valid for selection 0 is refused.
  selected_config = 1;
  EXPECT_EQ(config_setAttenuation(kDevice, 1.0), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
}

// An accepted frequency goes to B and then A and switches the automatic search flag off. The two
// refused values lie below and above the range, and the last check shows that they did not replace
// the stored one.
TEST_F(Boards, FrequencyTunesBothBoardsToWholeHertz) {
  EXPECT_EQ(config_setFrequency(kDevice, 1.234567899e9), 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"B:freq 1.23457e+09", "A:freq 1.23457e+09"}));
  EXPECT_EQ(configPN.autoFrequency, 0u);
  EXPECT_EQ(config_setFrequency(kDevice, 4.9e6), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_setFrequency(kDevice, 2.66e10), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_getFrequency(kDevice), 1.234567899e9);
}

// With selection 0 and reference 0, methods 0 and 1 are refused while 2 and 3 pass; reference 1
// admits 0 and 1 as well. Selection 1 refuses method 1 under reference 0 but takes method 0, and
// selection 2 is refused outright.
TEST_F(Boards, MethodNeedsTheExternalReferenceForOneChannel) {
  struct Row {
    int32_t selection;
    uint32_t reference;
    uint32_t method;
    int32_t result;
  } rows[] = {
      {0, 0, 0, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE}, {0, 0, 1, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE},
      {0, 0, 2, 0},  {0, 0, 3, 0},  {0, 1, 0, 0},  {0, 1, 1, 0},
      {1, 0, 1, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE}, {1, 0, 0, 0},  {1, 0, 2, 0},
      {2, 1, 2, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.selection << "/" << r.reference << "/" << r.method);
    selected_config = 0;
    ASSERT_EQ(config_setReference(kDevice, r.reference), 0);
    // 99 is not a method in any row, so finding it afterwards proves that a refused call stored
    // nothing.
    configPN.method = configBB.method = 99;
    selected_config = r.selection;
    EXPECT_EQ(config_setMeasurementMethod(kDevice, r.method), r.result);
    const uint32_t stored = r.selection == 1 ? configBB.method : configPN.method;
    // Selections 0 and 1 have a record to look at, configPN and configBB; for selection 2 the
    // result code alone is checked.
    if (r.selection <= 1) {
      EXPECT_EQ(stored, r.result == 0 ? r.method : 99u);
    }
  }
}

// Reference voltage 1 belongs to board B and voltage 2 to board A. External reference sets the
// voltage, selects the source and then turns RF off; internal does the same steps with 15 and RF
// on. Changing one voltage while the reference is external writes both boards again.
TEST_F(Boards, ReferenceSwitchesBothBoards) {
  configPN.refVoltage1 = 4.0;
  configPN.refVoltage2 = 6.0;
  EXPECT_EQ(config_setReference(kDevice, 1), 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"B:vout 4", "B:ext 0", "B:rf 0", "A:vout 6", "A:ext 0", "A:rf 0"}));
  writes.clear();
  EXPECT_EQ(config_setReferenceVoltage(kDevice, 2, 7.5), 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"B:vout 4", "A:vout 7.5"}));
  EXPECT_EQ(config_setReferenceVoltage(kDevice, 3, 7.5), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_setReferenceVoltage(kDevice, 1, 2.9), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  writes.clear();
  EXPECT_EQ(config_setReference(kDevice, 0), 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"B:vout 15", "B:int 0", "B:rf 1", "A:vout 15", "A:int 0", "A:rf 1"}));
  EXPECT_EQ(config_setReference(kDevice, 2), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(configPN.reference, 0u);
}

// Mode 1 clears the full measurement flag and turns RF off on both boards. Mode 4 leaves the flag
// at 0 and writes nothing, so RF comes back only through mode 0, whose six writes are three for
// each board.
TEST_F(Boards, ModeOneSwitchesRfOff) {
  EXPECT_EQ(config_setMeasurementMode(kDevice, 1), 0);
  EXPECT_EQ(measureFullPnWithEverything, 0u);
  EXPECT_EQ(writes, (std::vector<std::string>{"B:rf 0", "A:rf 0"}));
  writes.clear();
  EXPECT_EQ(config_setMeasurementMode(kDevice, 4), 0);
  EXPECT_EQ(measureFullPnWithEverything, 0u);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(config_setMeasurementMode(kDevice, 0), 0);
  EXPECT_EQ(measureFullPnWithEverything, 1u);
  EXPECT_EQ(writes.size(), 6u);  // the internal reference applied again
}

// Fields are first moved away from their defaults, including the selection, so the checks cannot
// pass on values left by SetUp.
TEST_F(Boards, ResetRestoresTheDefaults) {
  configPN.offsetMin = 0.1;
  configPN.pointsPerDecade = 10;
  configPN.redoKphi = CONFIG_REDO_NEVER;
  meas_data.kphiA = 12.0;
  selected_config = 1;
  EXPECT_EQ(config_reset(kDevice), 0);
  EXPECT_EQ(selected_config, 0);
  EXPECT_EQ(configPN.offsetMin, 10.0);
  EXPECT_EQ(configPN.offsetMax, 5e7);
  EXPECT_EQ(configPN.pointsPerDecade, 250u);
  EXPECT_EQ(configPN.redoKphi, CONFIG_REDO_ALWAYS);
  EXPECT_EQ(configPN.frequency, 1e8);
  EXPECT_EQ(configPN.method, CONFIG_METHOD_CROSS);
  EXPECT_EQ(configPN.autoIFgain, 1u);
  // Follows from the restored minimum of 10, which gives six stages in the staging table; the
  // stages must be recomputed together with the limits.
  EXPECT_EQ(meas_data.stages.stages, 6);
  // -1 marks a measured value as not yet known, here as for the gain and the capacitor index
  // below.
  EXPECT_EQ(meas_data.kphiA, -1.0);
  EXPECT_EQ(meas_data.ifGain, -1.0);
  EXPECT_EQ(meas_data.loopA.capacitorIndex, -1);
  EXPECT_EQ(configPN.functionStart, 10.0);
  EXPECT_EQ(configPN.functionEnd, 5e7);
}

// ---- selection rules ----

TEST(MeasurementSelection, AccessorsBySelection) {
  // These tests use no fixture, so they put the shared settings into a known state themselves.
  config_reset(kDevice);
  selected_config = 1;
  // 3 is the answer when the selection has no such redo mode.
  EXPECT_EQ(config_getRedoFrequency(kDevice), 3u);
  EXPECT_EQ(config_enableAutoKphi(kDevice), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_isAutoKphi(kDevice), 0);
  EXPECT_EQ(config_isAutoAttenuation(kDevice), 1);  // the PN flag whatever the selection
  EXPECT_EQ(config_setLoopBandwidth(kDevice, 5.0), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_getLoopBandwidth(kDevice), -1.0);
  EXPECT_EQ(config_setIterations(kDevice, 7), 0);
  EXPECT_EQ(configBB.iterations, 7u);
  EXPECT_EQ(config_setOffsetMin(kDevice, 3.0), 0);
  EXPECT_EQ(config_getOffsetMin(kDevice), 3.0);
  selected_config = 2;
  // Getters signal an unsupported selection in different ways: the spot frequency and the lower
  // offset answer -224, the SCPI code for an illegal parameter value, as a double, while the upper
  // offset, spur threshold and counts answer -1.
  EXPECT_EQ(config_getSpotFrequency(kDevice), -224.0);
  EXPECT_EQ(config_getOffsetMin(kDevice), -224.0);
  EXPECT_EQ(config_getOffsetMax(kDevice), -1.0);
  EXPECT_EQ(config_getSpurThreshold(kDevice), -1.0);
  EXPECT_EQ(config_getPointsPerDecade(kDevice), -1);
  EXPECT_EQ(config_getIterations(kDevice), -1);
  EXPECT_EQ(config_getRedoKphi(kDevice), 3u);
  EXPECT_EQ(config_setIterations(kDevice, 7), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  EXPECT_EQ(config_setSpotFrequency(kDevice, 100.0), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE);
  selected_config = 0;
  EXPECT_EQ(config_setRedoKphi(kDevice, CONFIG_REDO_ONCE), 0);
  EXPECT_EQ(config_getRedoKphi(kDevice), CONFIG_REDO_ONCE);
  EXPECT_EQ(config_getRedoFrequency(kDevice), CONFIG_REDO_ALWAYS);
  EXPECT_EQ(config_setLoopBandwidth(kDevice, 5.0), 0);
  EXPECT_EQ(config_isAutoLoopBW(kDevice), 0);
}

// The largest accepted settings together, 500 points per decade and a minimum of 0.1 with its
// eight stages, fill the arrays exactly: 500 * 8 + 1 = 4001. Raising either limit without
// enlarging PN_POINTS_MAX would break this match.
TEST(MeasurementSelection, SettingsThatWouldOverrunTheArraysAreRefused) {
  config_reset(kDevice);
  EXPECT_EQ(config_setPointsPerDecade(kDevice, 500), 0);
  EXPECT_EQ(config_setOffsetMin(kDevice, 0.1), 0);
  EXPECT_EQ(config_pointCount(configPN.pointsPerDecade, meas_data.stages.stages), PN_POINTS_MAX);
  for (int32_t bad : {501, 1, 0, -5, 100000}) EXPECT_EQ(config_setPointsPerDecade(kDevice, bad), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE) << bad;
  EXPECT_EQ(config_getPointsPerDecade(kDevice), 500);
  // NaN is included because it compares false with everything, so a check written only as "below
  // minimum or above maximum" would let it through.
  for (double bad : {0.0, 0.09, -1.0, 5.1e7, double(NAN)}) {
    EXPECT_EQ(config_setOffsetMin(kDevice, bad), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE) << bad;
    EXPECT_EQ(config_setOffsetMax(kDevice, bad), SCPI_ERROR_ILLEGAL_PARAMETER_VALUE) << bad;
  }
  EXPECT_EQ(config_getOffsetMin(kDevice), 0.1);
  // A refused minimum must not have recomputed the stages either.
  EXPECT_EQ(meas_data.stages.stages, 8);
  config_reset(kDevice);
}

// ALWAYS answers 1 on each call and ONCE a single time until the flags are reset. NEVER also
// answers 1 on the first call after config_reset, but resetting the detect flags does not arm it
// again.
TEST(MeasurementSelection, DetectFlagsFollowTheRedoModes) {
  config_reset(kDevice);
  configPN.redoFrequency = CONFIG_REDO_ALWAYS;
  configPN.redoKphi = CONFIG_REDO_ONCE;
  configPN.redoIFgain = CONFIG_REDO_NEVER;
  EXPECT_EQ(config_doFrequency(), 1u);
  EXPECT_EQ(config_doFrequency(), 1u);
  EXPECT_EQ(config_doKphi(), 1u);
  EXPECT_EQ(config_doKphi(), 0u);
  EXPECT_EQ(config_doIFgain(), 1u);
  EXPECT_EQ(config_doIFgain(), 0u);
  config_resetDetectFlags(kDevice);
  EXPECT_EQ(config_doKphi(), 1u);
  EXPECT_EQ(config_doIFgain(), 0u);
  config_reset(kDevice);
}

// ---- registration ----

TEST(MeasurementRegistration, FillsTheSettingsSlots) {
  registerAutomeasureFunctions();
  // Every slot of the settings and of the engine is filled.
  struct Slot {
    const char* name;
    DeviceHookRegistrant registrant;
    bool registered;
  };
  // The slot list is expanded into this table: the registrant and group entries become nothing,
  // and a slot entry becomes its name, its registrant and whether it is filled now. Slots added to
  // the list are thus covered without editing the table.
  const Slot slots[] = {
#define DEVICE_FPTRS_REGISTRANT(name)
#define DEVICE_FPTRS_GROUP(count, title)
#define DEVICE_FPTRS_SLOT(name, registrant, known) {#name, DeviceHookRegistrant::registrant, device_hookRegistered(name)},
#include "device/device_fptrs_list.inc"
#undef DEVICE_FPTRS_REGISTRANT
#undef DEVICE_FPTRS_GROUP
#undef DEVICE_FPTRS_SLOT
  };
  int filled = 0;
  for (const Slot& s : slots) {
    // Slots of other registrants are not expected to be filled by this call.
    if (s.registrant != DeviceHookRegistrant::registerAutomeasureFunctions) continue;
    EXPECT_TRUE(s.registered) << s.name;
    filled += s.registered;
  }
  // An exact count, so adding or removing a slot for this registrant means changing the number
  // too; it also catches a filter that matches nothing.
  EXPECT_EQ(filled, 105);
  // Each offset slot answers its own limit.
  selected_config = 0;
  // Two different values, so that slots wired to each other's limit would fail the checks below.
  configPN.offsetMin = 20.0;
  configPN.offsetMax = 3e6;
  EXPECT_EQ(Automeasure_config_getOffsetMin(kDevice), 20.0);
  EXPECT_EQ(Automeasure_config_getOffsetMax(kDevice), 3e6);
  // The bounds on the two limits are the ends of the whole range, 0.1 and 5e7, and do not depend
  // on the values just set.
  EXPECT_EQ(Automeasure_config_getMinOffsetMax(kDevice), 0.1);
  EXPECT_EQ(Automeasure_config_getMaxOffsetMin(kDevice), 5e7);
}

}  // namespace
