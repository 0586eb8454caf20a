// Calibration models: the analyser model's defaults per DUT-supply variant,
// and the signal-generator look-ups (search, interpolation over power and
// frequency, limits of the tables, validation, ALC bands).
#include "device/calibration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/device_config.h"
#include "frame/tqdebug.h"

#include "tests/support/debug_output.h"
namespace {

using dfwtest::debugOutput;

tq_freq hz(int64_t v) { return tq_freq{v, 0}; }

// The models are large: one static instance each, refilled per case.
GeneratorCalibrationRecord g_model;
AnalyserCalibrationRecord g_analyser;

// A model with the given frequency points (Hz) and powers (dBm); the level
// table is zero.
GeneratorCalibrationRecord& model(std::initializer_list<int64_t> freqs, std::initializer_list<float> powers) {
  std::memset(&g_model, 0, sizeof g_model);
  Calibration_reset(&g_model);
  g_model.frequencyCount = static_cast<int32_t>(freqs.size());
  g_model.powerCount = static_cast<int32_t>(powers.size());
  int32_t i = 0;
  for (int64_t f : freqs) g_model.frequency[i++] = hz(f);
  i = 0;
  for (float p : powers) g_model.power[i++] = p;
  return g_model;
}

std::string coordText(const CalibrationCoord& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "f%d-%d p%d-%d", c.frequencyLow, c.frequencyUp, c.powerLow, c.powerUp);
  return buf;
}

// ---- analyser model ----

TEST(AnalyserCalibration, ResetDefaultsPerDutSupplyVariant) {
  struct Row {
    const char* sn;
    float row1[5];
  } rows[] = {
      {DEVICE_CONFIG_DEFAULT_SN, {0.0f, 0.26575f, 1000.0f, 5.0425f, 15000.0f}},
      {DEVICE_CONFIG_SIMULATION_SN, {0.0f, 0.5f, 1600.0f, 16.0f, 18190.0f}},  // 12 V / 1 A
  };
  const float rest[5][5] = {{0.0f, 0.0f, 0.0f, 0.5f, 16383.0f}, {1.0f, 0.0f, 0.0f, 0.5f, 16383.0f},
                            {0.0f, 0.0f, 0.0f, 5.0f, 16383.0f}, {0.0f, 0.0f, 200.1f, 1.0f, 32664.8f},
                            {1.0f, 0.0f, 200.1f, 1.0f, 32664.8f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sn);
    device_config_testSetSN(r.sn);
    std::memset(&g_analyser, 0xA5, sizeof g_analyser);
    g_analyser.gainPaths = 3;
    g_analyser.gainStages = 4;
    CalibrationTQPN_init(&g_analyser);
    EXPECT_EQ(g_analyser.valid, 1u);
    for (const CalibrationTQPNTable& t : g_analyser.tables) EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(g_analyser.singleValue, 0.0);
    EXPECT_EQ(g_analyser.powerPoints, 1u);
    EXPECT_EQ(g_analyser.powerFrequency[0], 100000000.0);
    EXPECT_EQ(g_analyser.powerValue1[0], 1.0);
    EXPECT_EQ(g_analyser.powerValue2[0], 0.0);
    EXPECT_EQ(g_analyser.gainPoints, 1u);
    EXPECT_EQ(g_analyser.gainPaths, 3u);  // kept
    EXPECT_EQ(g_analyser.gainStages, 4u);
    EXPECT_EQ(g_analyser.gainFrequency[0], 100000000.0);
    EXPECT_EQ(g_analyser.gainPath1[5][0], 0.0);
    EXPECT_EQ(g_analyser.gainPath3Up[0][0], 0.0);
    for (int v = 0; v < 5; ++v) {
      EXPECT_EQ(g_analyser.dutSupply1[0][v], r.row1[v]);
      EXPECT_EQ(g_analyser.dutSupply2[0][v], r.row1[v]);
      for (int row = 1; row < 6; ++row) {
        EXPECT_EQ(g_analyser.dutSupply1[row][v], rest[row - 1][v]);
        EXPECT_EQ(g_analyser.dutSupply2[row][v], rest[row - 1][v]);
      }
    }
  }
  device_config_testSetSN(DEVICE_CONFIG_DEFAULT_SN);
}

// ---- generator look-ups ----

TEST(GeneratorCalibration, FindCoord) {
  struct Row {
    int64_t frequency;
    float power;
    int32_t bandAt;  // point whose band flag is set, -1 none
    const char* coord;
  } rows[] = {
      {50000000, -20.0f, -1, "f0-1 p0-1"},    // below both tables
      {100000000, -10.0f, -1, "f0-1 p0-1"},   // on the first points
      {150000000, 5.0f, -1, "f0-1 p1-2"},
      {299999999, 9.9f, -1, "f1-2 p1-2"},
      {300000000, 10.0f, -1, "f2-2 p1-2"},    // last point: the last power interval
      {900000000, 40.0f, -1, "f2-2 p1-2"},
      {150000000, 0.0f, 1, "f0-0 p1-2"},      // point 1 starts a band: no interpolation across
      {200000000, 0.0f, 1, "f1-2 p1-2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frequency);
    GeneratorCalibrationRecord& m = model({100000000, 200000000, 300000000}, {-10.0f, 0.0f, 10.0f});
    std::memset(m.alcBand, 0, sizeof m.alcBand);
    if (r.bandAt >= 0) m.alcBand[r.bandAt] = 1;
    CalibrationCoord c{-1, -1, -1, -1};
    const tq_freq f = hz(r.frequency);
    EXPECT_EQ(Calibration_findCoord(&m, &f, r.power, &c), 0);
    EXPECT_EQ(coordText(c), r.coord);
  }
}

TEST(GeneratorCalibration, CountsOutsideTheirLimitsAreRefused) {
  struct Row {
    int32_t frequencies;
    int32_t powers;
  } rows[] = {{1, 3}, {0, 3}, {-5, 3}, {2049, 3}, {3, 1}, {3, 17}, {3, -1}, {INT32_MIN, INT32_MAX}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.frequencies) + "/" + std::to_string(r.powers));
    GeneratorCalibrationRecord& m = model({100, 200, 300}, {-10.0f, 0.0f, 10.0f});
    m.level[1][0][CALIBRATION_ALC_SETPOINT] = 1234;
    m.frequencyCount = r.frequencies;
    m.powerCount = r.powers;
    CalibrationCoord c{7, 7, 7, 7};
    const tq_freq f = hz(150);
    EXPECT_EQ(Calibration_findCoord(&m, &f, 0.0f, &c), -1);
    EXPECT_EQ(coordText(c), "f0-0 p0-0");
    EXPECT_EQ(Calibration_getAlcSetpoint(&m, 0.0f, &c), 0);
    EXPECT_EQ(Calibration_getAlcSetpoint2D(&m, 0.0f, &f, &c), 0);
    EXPECT_EQ(Calibration_getAlcSlope(&m, &c), 0.0f);
    EXPECT_EQ(Calibration_validate(&m), -1);
    EXPECT_EQ(m.frequencyCount, 1);  // reset
    EXPECT_EQ(m.powerCount, 1);
  }
  // Indices beyond the counts never reach the tables.
  GeneratorCalibrationRecord& m = model({100, 200, 300}, {-10.0f, 0.0f, 10.0f});
  const CalibrationCoord bad[] = {{0, 3, 0, 1}, {0, 1, 0, 16}, {-1, 0, 0, 1}, {0, 1, 2047, 2}};
  for (const CalibrationCoord& c : bad) {
    SCOPED_TRACE(coordText(c));
    EXPECT_EQ(Calibration_interpolate(&m, 0.0f, &c, 100, 200), 0);
    EXPECT_EQ(Calibration_getStepAttenuationA(&m, 0.0f, &c), 0);
    EXPECT_EQ(Calibration_getExtAttB(&m, &c), 0.0f);
    EXPECT_EQ(Calibration_getAlcAttConfig(&m, &c), 0u);
  }
}

TEST(GeneratorCalibration, InterpolateOverPower) {
  struct Row {
    const char* what;
    float powerLow, powerUp;  // the two calibration points, dBm
    int32_t indexUp;          // 0: both indices equal
    float power;
    int32_t valueLow, valueUp, result;
  } rows[] = {
      {"middle", -10.0f, 0.0f, 1, -5.0f, 1000, 2000, 1500},
      {"on the lower point", -10.0f, 0.0f, 1, -10.0f, 1000, 2000, 1000},
      {"on the upper point", -10.0f, 0.0f, 1, 0.0f, 1000, 2000, 2000},
      {"fraction of a dB", 0.0f, 10.0f, 1, 2.5f, 0, 1000, 250},
      {"truncated toward zero", 0.0f, 3.0f, 1, 1.0f, 0, 1000, 333},
      {"products beyond 32 bits", -100.0f, 100.0f, 1, 0.0f, 32000, 30000, 31000},
      {"1 dB interval", 0.0f, 1.0f, 1, 0.5f, 30000, 32000, 31000},
      {"1 dB interval at its top", 0.0f, 1.0f, 1, 1.0f, 30000, 32767, 32767},
      {"negative clamped to 0", 0.0f, 10.0f, 1, -20.0f, 100, 1100, 0},
      {"above 16 bits clamped", 0.0f, 10.0f, 1, 30.0f, 30000, 32000, 32767},
      {"equal powers", 10.0f, 10.0f, 1, 10.0f, 700, 900, 700},
      {"equal once truncated", 5.2f, 5.7f, 1, 5.5f, 700, 900, 700},
      {"equal indices", -10.0f, 0.0f, 0, -5.0f, 1000, 2000, 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GeneratorCalibrationRecord& m = model({100, 200}, {r.powerLow, r.powerUp});
    const CalibrationCoord c{0, 1, 0, r.indexUp};
    EXPECT_EQ(Calibration_interpolate(&m, r.power, &c, r.valueLow, r.valueUp), r.result);
  }
}

TEST(GeneratorCalibration, InterpolateOverFrequency) {
  struct Row {
    const char* what;
    int64_t freqLow, freqUp;
    int16_t setLowLow, setLowUp, setUpLow, setUpUp;  // [power][frequency]
    float power;
    int64_t frequency;
    int32_t result;
  } rows[] = {
      {"on the lower point", 1000000000, 3000000000, 1000, 3000, 2000, 4000, 0.0f, 1000000000, 1000},
      {"middle", 1000000000, 3000000000, 1000, 3000, 2000, 4000, 0.0f, 2000000000, 2000},
      {"middle of both", 1000000000, 3000000000, 1000, 3000, 2000, 4000, 5.0f, 2000000000, 2500},
      {"rounded to nearest", 0, 3, 0, 1, 0, 1, 0.0f, 2, 1},
      {"rounded down, falling", 0, 3, 1, 0, 1, 0, 0.0f, 1, 1},
      {"rounded, falling", 0, 3, 1, 0, 1, 0, 0.0f, 2, 0},
      {"below the interval", 1000000000, 3000000000, 1000, 3000, 2000, 4000, 0.0f, 500000000, 1000},
      {"above the interval", 1000000000, 3000000000, 1000, 3000, 2000, 4000, 0.0f, 9000000000, 3000},
      {"products beyond 32 bits", 0, 40000000000, 0, 32767, 0, 32767, 0.0f, 20000000000, 16384},
      {"span beyond 2^46 Hz", 0, int64_t{1} << 62, 0, 32767, 0, 32767, 0.0f, int64_t{1} << 61, 16384},
      {"equal frequencies", 2000000000, 2000000000, 1000, 3000, 2000, 4000, 5.0f, 2000000000, 1500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GeneratorCalibrationRecord& m = model({r.freqLow, r.freqUp}, {0.0f, 10.0f});
    m.level[0][0][0] = r.setLowLow;
    m.level[0][1][0] = r.setLowUp;
    m.level[1][0][0] = r.setUpLow;
    m.level[1][1][0] = r.setUpUp;
    const CalibrationCoord c{0, 1, 0, 1};
    const tq_freq f = hz(r.frequency);
    EXPECT_EQ(Calibration_getAlcSetpoint2D(&m, r.power, &f, &c), r.result);
  }
}

TEST(GeneratorCalibration, ValuesAtTheLowerFrequency) {
  GeneratorCalibrationRecord& m = model({100, 200}, {-10.0f, 0.0f});
  const int16_t cells[2][2][5] = {{{1000, 10, 20, 0, 0}, {9000, 90, 90, 0, 0}},
                                  {{2000, 30, 40, 0, 0}, {9000, 90, 90, 0, 0}}};
  std::memcpy(m.level[0], cells[0], sizeof cells[0]);
  std::memcpy(m.level[1], cells[1], sizeof cells[1]);
  m.extAttNominal[0] = 10000;
  m.extAttNominal[3] = -2000;
  m.extAttDeviation[0][0] = -250;
  m.extAttDeviation[0][3] = 5;
  m.alcAttConfig[1] = 1;
  m.amPathC[0][0] = 1500;
  m.amPathC[0][1] = 7;
  m.amPathC[0][2] = 2500;
  const CalibrationCoord c{0, 1, 0, 1};
  EXPECT_EQ(Calibration_getAlcSetpoint(&m, -5.0f, &c), 1500);
  EXPECT_EQ(Calibration_getStepAttenuationA(&m, -5.0f, &c), 20);
  EXPECT_EQ(Calibration_getStepAttenuationB(&m, -5.0f, &c), 30);
  EXPECT_FLOAT_EQ(Calibration_getAlcSlope(&m, &c), 0.01f);
  EXPECT_EQ(Calibration_getAlcAttConfig(&m, &c), 0u);
  EXPECT_EQ(Calibration_getExtAttA(&m, &c), 9750.0f * 0.001f);
  EXPECT_EQ(Calibration_getExtAttD(&m, &c), -1995.0f * 0.001f);
  EXPECT_EQ(Calibration_getNomExtAttA(&m), 10000.0f * 0.001f);
  EXPECT_EQ(Calibration_getAlcMargin(&m), 16u);
  EXPECT_EQ(Calibration_getAmDepthPathC(&m, &c), 1500.0f * 0.001f);
  EXPECT_EQ(Calibration_getAmPrewPathCVva(&m, &c), 7.0f);
  EXPECT_EQ(Calibration_getAmPrewPathCAlc(&m, &c), 2500.0f * 0.001f);
  // Equal setpoints give no slope rather than a division by zero.
  m.level[1][0][0] = 1000;
  EXPECT_EQ(Calibration_getAlcSlope(&m, &c), 0.0f);
}

TEST(GeneratorCalibration, AmOverItsPowerPoints) {
  struct Row {
    int32_t amPoints;
    float power;
    int32_t depth, prewarp;
  } rows[] = {{2, 0.0f, 200, 20}, {2, -10.0f, 100, 10}, {2, 30.0f, 500, 50}, {1, 0.0f, 100, 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.amPoints);
    GeneratorCalibrationRecord& m = model({100, 200}, {-10.0f, 0.0f});
    m.amPowerCount = r.amPoints;
    m.amPower[0] = -10.0f;
    m.amPower[1] = 10.0f;
    m.am[0][0][0] = 100;
    m.am[0][0][1] = 10;
    m.am[1][0][0] = 300;
    m.am[1][0][1] = 30;
    CalibrationCoord c{0, 1, 0, 0};
    EXPECT_EQ(Calibration_findAmPowerCoord(&m, r.power, &c), 0);
    const CalibrationAmTriple* am = Calibration_getAm(&m, r.power, &c);
    EXPECT_EQ(am->depth, r.depth);
    EXPECT_EQ(am->prewarp, r.prewarp);
    EXPECT_EQ(am->amPowerCount, r.amPoints);
  }
}

TEST(GeneratorCalibration, ValidateFactorsConfigurationsAndAttenuatorFormat) {
  GeneratorCalibrationRecord& m = model({100, 200, 300}, {-10.0f, 0.0f, 0.0f, 10.0f, 11.0f});
  std::memset(m.alcBand, 1, sizeof m.alcBand);
  const int16_t devs[3][4] = {{-5, 0, 3, 0}, {5, 0, 0, 0}, {0, 0, 400, 0}};  // widest span 400
  std::memcpy(m.extAttDeviation, devs, sizeof devs);
  std::string out = debugOutput([&] { EXPECT_EQ(Calibration_validate(&m), 0); });
  const uint32_t expected[] = {429496729u, 0u, 429496729u, UINT32_MAX, 0u};
  const uint32_t config[] = {0, 0, 1, 1, 1};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(m.powerFactor[j], expected[j]) << j;
    EXPECT_EQ(m.alcAttConfig[j], config[j]) << j;
  }
  EXPECT_EQ(m.alcBand[0] | m.alcBand[2047], 0);
  EXPECT_EQ(out, "Calibration_validate(): 1/1000 dB ext attformat -> ok\n");
  EXPECT_EQ(m.extAttDeviation[2][2], 400);

  // Spans of at most 99: tenths of a dB, brought to 1/1000 dB (saturated).
  const int16_t tenths[3][4] = {{-5, 0, 330, 0}, {5, 0, 330, 0}, {0, 99, 330, -99}};
  std::memcpy(m.extAttDeviation, tenths, sizeof tenths);
  out = debugOutput([&] { EXPECT_EQ(Calibration_validate(&m), 0); });
  EXPECT_EQ(out, "Calibration_validate(): 1/10 dB ext att format -> conversion to 1/1000 dB\n");
  const int16_t converted[3][4] = {{-500, 0, 32767, 0}, {500, 0, 32767, 0}, {0, 9900, 32767, -9900}};
  EXPECT_EQ(std::memcmp(m.extAttDeviation, converted, sizeof converted), 0);
}

TEST(GeneratorCalibration, AlcBands) {
  GeneratorCalibrationRecord& m = model({100, 200, 300, 400, 500}, {0.0f, 10.0f});
  std::memset(m.alcBand, 0, sizeof m.alcBand);
  const tq_freq limits[] = {hz(250), hz(300), hz(450), hz(600)};
  EXPECT_EQ(Calibration_defineAlcBands(&m, limits, 4), 3);
  const uint8_t flags[] = {0, 0, 1, 0, 1};
  EXPECT_EQ(std::memcmp(m.alcBand, flags, sizeof flags), 0);

  GeneratorCalibrationRecord& f = model({100, 200, 300, 400}, {0.0f, 10.0f});
  const tq_freq force[] = {hz(200), hz(250), hz(500)};
  const std::string out = debugOutput([&] { EXPECT_EQ(Calibration_forceAlcBands(&f, force, 3), 1); });
  EXPECT_EQ(out,
            "Band limit at 200 Hz is ok\n"
            "Band limit at 250 Hz is missing in the calibration table\n"
            "Shifting next point which was at 300 Hz\n"
            "Band limit at 500 is above last calibration point\n");
  EXPECT_EQ(f.frequency[2].integer, 250);
  EXPECT_EQ(f.frequency[3].integer, 400);
}

}  // namespace
