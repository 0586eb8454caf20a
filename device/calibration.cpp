/*
 * Sets the analyser calibration record to its defaults, and validates and searches the generator
 * calibration record. For the generator, a loaded record first goes through validation, which
 * derives per-power data and clears the band flags. Band limits are applied after that, because
 * they would otherwise be wiped. A look-up then takes two steps: a find function turns frequency
 * and power into table indices in a CalibrationCoord, and a getter reads or interpolates the
 * tables at those indices. Getters that take a coordinate check it against the current counts
 * before indexing and answer zeros when it does not fit.
 */
#include "device/calibration.h"

#include <cmath>
#include <cstring>

#include "frame/device_config_options.h"
#include "frame/tqdebug.h"

// ---------------------------------------------------------------------------
// Analyser calibration model

namespace {

using DutRows = float[CALIBRATION_TQPN_DUT_ROWS][CALIBRATION_TQPN_DUT_VALUES];

// Row 0 is the one that differs by supply variant; the reset overwrites it with
// kDutSupply12V1ARow1 on 12 V / 1 A units and leaves rows 1 to 5 as they are here.
constexpr DutRows kDutSupplyDefault = {
    {0.0f, 0.26575f, 1000.0f, 5.0425f, 15000.0f}, {0.0f, 0.0f, 0.0f, 0.5f, 16383.0f},
    {1.0f, 0.0f, 0.0f, 0.5f, 16383.0f},           {0.0f, 0.0f, 0.0f, 5.0f, 16383.0f},
    {0.0f, 0.0f, 200.1f, 1.0f, 32664.8f},         {1.0f, 0.0f, 200.1f, 1.0f, 32664.8f},
};
constexpr float kDutSupply12V1ARow1[CALIBRATION_TQPN_DUT_VALUES] = {0.0f, 0.5f, 1600.0f, 16.0f, 18190.0f};

}  // namespace

void CalibrationTQPN_reset(AnalyserCalibrationRecord* model) {
  model->valid = 1;
  // Only the counts are cleared. Old entries stay in memory, so readers must stop at count.
  for (CalibrationTQPNTable& table : model->tables) table.count = 0;
  model->singleValue = 0.0;
  model->powerPoints = 1;
  model->powerFrequency[0] = 100000000.0;
  model->powerValue1[0] = 1.0;
  model->powerValue2[0] = 0.0;
  model->gainPoints = 1;
  model->gainFrequency[0] = 100000000.0;
  // Just point 0 of each stage is written, matching gainPoints = 1; later points keep whatever
  // they held.
  for (uint32_t stage = 0; stage < CALIBRATION_TQPN_GAIN_STAGES; ++stage) {
    model->gainPath3Up[stage][0] = 0.0;
    model->gainPath2[stage][0] = 0.0;
    model->gainPath1[stage][0] = 0.0;
  }
  std::memcpy(model->dutSupply1, kDutSupplyDefault, sizeof kDutSupplyDefault);
  if (device_config_isTqpnDutSupply_12V_1A()) {
    std::memcpy(model->dutSupply1[0], kDutSupply12V1ARow1, sizeof kDutSupply12V1ARow1);
  }
  // Copied from the finished first table, not from the defaults, so the 12 V / 1 A row reaches
  // both tables. This must stay after the override.
  std::memcpy(model->dutSupply2, model->dutSupply1, sizeof model->dutSupply1);
}

void CalibrationTQPN_init(AnalyserCalibrationRecord* model) { CalibrationTQPN_reset(model); }

// ---------------------------------------------------------------------------
// Signal-generator calibration model

namespace {

// The lower limit of 2 gives every search an interval to work with. It also makes a freshly reset
// record, whose counts are 1, count as not loaded, so look-ups guarded by this check answer 0.
bool countsValid(const GeneratorCalibrationRecord* m) {
  return m->frequencyCount >= 2 && m->frequencyCount <= CALIBRATION_MAX_FREQUENCIES && m->powerCount >= 2 &&
         m->powerCount <= CALIBRATION_MAX_POWERS;
}

// A single AM power point is acceptable, unlike in the level table; findPower then returns index 0
// twice and the stored value is used without interpolation.
bool amCountValid(const GeneratorCalibrationRecord* m) {
  return m->amPowerCount >= 1 && m->amPowerCount <= CALIBRATION_MAX_POWERS;
}

bool inRange(int32_t index, int32_t count) { return index >= 0 && index < count; }

// Every index of the coordinate lies inside the model's tables.
bool coordValid(const GeneratorCalibrationRecord* m, const CalibrationCoord* c) {
  return countsValid(m) && inRange(c->frequencyLow, m->frequencyCount) && inRange(c->frequencyUp, m->frequencyCount) &&
         inRange(c->powerLow, m->powerCount) && inRange(c->powerUp, m->powerCount);
}

// The power indices are checked against amPowerCount instead of powerCount, and frequencyUp is not
// checked because AM values are read at the lower frequency only.
bool amCoordValid(const GeneratorCalibrationRecord* m, const CalibrationCoord* c) {
  return countsValid(m) && amCountValid(m) && inRange(c->frequencyLow, m->frequencyCount) &&
         inRange(c->powerLow, m->amPowerCount) && inRange(c->powerUp, m->amPowerCount);
}

// A power truncated toward zero to whole dBm, saturated.
int32_t wholeDbm(float p) {
  // NaN fails comparison with itself and becomes 0. Together with the two limits below, this keeps
  // the cast defined, since converting an out-of-range float to an integer is undefined behaviour.
  // Examples: 10.7 gives 10 and -10.7 gives -10.
  if (!(p == p)) return 0;
  if (p >= 2147483647.0f) return INT32_MAX;
  if (p <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(p);
}

// Power halving search over points[0..count): see findPowerCoord.
void findPower(const float* points, int32_t count, tq_pow power, int32_t* low, int32_t* up) {
  // The steps 8, 4, 2, 1 add up to 15, the last index of a 16-entry table, so raising
  // CALIBRATION_MAX_POWERS needs a larger first step. With points -20, -10, 0, 10, 20 and power 5,
  // steps 8 and 4 are refused, 2 is taken (0 <= 5) and 1 is refused (10 > 5), giving the interval
  // 2 to 3. Among equal points the last one wins. A power below all points leaves i at 0.
  int32_t i = 0;
  for (int32_t bit = 8; bit >= 1; bit >>= 1) {
    if (i + bit < count && points[i + bit] <= power) i += bit;
  }
  if (i + 1 < count) {
    *low = i;
    *up = i + 1;
  } else {
    *up = i;
    *low = i >= 1 ? i - 1 : i;
  }
}

// (low * (pUp - p) + up * (p - pLow)) / (pUp - pLow), in double so that no
// product can overflow; truncated toward zero into 0..32767.
int32_t lerpPower(float p, int32_t pLow, int32_t pUp, int32_t valueLow, int32_t valueUp) {
  // Equal powers would make the span 0, so the lower value is returned, clamped to the same
  // 0..32767 range as an interpolated one.
  if (pUp == pLow) return valueLow < 0 ? 0 : (valueLow > INT16_MAX ? INT16_MAX : valueLow);
  const double span = static_cast<double>(pUp) - static_cast<double>(pLow);
  // The power is not clamped to the interval, so powers outside it extrapolate along the same line
  // until the result limits apply. Example: p = -5 between -10 and 0 with values 100 and 200 gives
  // (100 * 5 + 200 * 5) / 10 = 150; p = 5 gives 250.
  const double num = static_cast<double>(valueLow) * (static_cast<double>(pUp) - p) +
                     static_cast<double>(valueUp) * (static_cast<double>(p) - static_cast<double>(pLow));
  const double r = num / span;
  // Written as a negated comparison so that NaN also ends up as 0 and never reaches the cast.
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(INT16_MAX)) return INT16_MAX;
  return static_cast<int32_t>(r);
}

// floor(a / b) for b > 0.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so a negative quotient with a remainder is one too high:
  // -7 / 2 gives -3 and is lowered to -4.
  int64_t q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}

// k selects attenuator A to D as 0 to 3. The whole coordinate must be valid, power indices
// included, although only frequencyLow is read. The sum is taken in 64 bits so that a large
// nominal value cannot overflow; 10000 with a deviation of -35 gives 9.965 dB.
float extAtt(const GeneratorCalibrationRecord* m, const CalibrationCoord* c, int k) {
  if (!coordValid(m, c)) return 0.0f;
  const int64_t sum = static_cast<int64_t>(m->extAttNominal[k]) + m->extAttDeviation[c->frequencyLow][k];
  return static_cast<float>(sum) * 0.001f;
}

// Path C values depend on frequency alone, so the power indices of the coordinate are neither used
// nor checked here.
float pathC(const GeneratorCalibrationRecord* m, const CalibrationCoord* c, int k, float scale) {
  if (!countsValid(m) || !inRange(c->frequencyLow, m->frequencyCount)) return 0.0f;
  return static_cast<float>(m->amPathC[c->frequencyLow][k]) * scale;
}

int32_t levelAtLowFrequency(const GeneratorCalibrationRecord* m, tq_pow power, const CalibrationCoord* c, int v) {
  if (!coordValid(m, c)) return 0;
  return Calibration_interpolate(m, power, c, m->level[c->powerLow][c->frequencyLow][v],
                                 m->level[c->powerUp][c->frequencyLow][v]);
}

unsigned long long hz(const tq_freq& f) { return static_cast<unsigned long long>(f.integer); }

}  // namespace

// Only the first entries are rewritten. The counts of 1 keep the old contents behind them out of
// reach of the checked look-ups.
void Calibration_reset(GeneratorCalibrationRecord* model) {
  model->frequencyCount = 1;
  model->powerCount = 1;
  model->frequency[0] = tq_freq{0, 0};
  model->power[0] = 0.0f;
  model->powerFactor[0] = 0;
  model->alcMargin = 16;
  model->amPowerCount = 1;
  model->amPower[0] = 0.0f;
  for (int v = 0; v < CALIBRATION_LEVEL_VALUES; ++v) model->level[0][0][v] = 0;
  for (int k = 0; k < 4; ++k) {
    model->extAttNominal[k] = 0;
    model->extAttDeviation[0][k] = 0;
  }
  model->am[0][0][0] = 0;
  model->am[0][0][1] = 0;
  for (int k = 0; k < 3; ++k) model->amPathC[0][k] = 0;
}

void Calibration_init(GeneratorCalibrationRecord* model) { Calibration_reset(model); }

int32_t Calibration_findFrequencyCoord(const GeneratorCalibrationRecord* model, const tq_freq* frequency,
                                       CalibrationCoord* coord) {
  if (!countsValid(model)) {
    coord->frequencyLow = coord->frequencyUp = 0;
    return -1;
  }
  const int32_t n = model->frequencyCount;
  int32_t i = 0;
  // The steps from 1024 down to 1 add up to 2047, the last index of a full table, so this start
  // value is tied to CALIBRATION_MAX_FREQUENCIES. The search relies on ascending frequencies.
  for (int32_t bit = 1024; bit >= 1; bit >>= 1) {
    if (i + bit < n && tqfreqCompare(&model->frequency[i + bit], frequency) <= 0) i += bit;
  }
  coord->frequencyLow = i;
  // Values must not be blended across an ALC band edge. If point 4 starts a band, a frequency
  // between points 3 and 4 gets 3 for both indices and uses point 3 unchanged.
  coord->frequencyUp = (i + 1 < n && (model->alcBand[i + 1] & 1) == 0) ? i + 1 : i;
  return 0;
}

int32_t Calibration_findPowerCoord(const GeneratorCalibrationRecord* model, tq_pow power, CalibrationCoord* coord) {
  if (!countsValid(model)) {
    coord->powerLow = coord->powerUp = 0;
    return -1;
  }
  findPower(model->power, model->powerCount, power, &coord->powerLow, &coord->powerUp);
  return 0;
}

// Both searches run even if the first fails, so all four indices are written in either case.
int32_t Calibration_findCoord(const GeneratorCalibrationRecord* model, const tq_freq* frequency, tq_pow power,
                              CalibrationCoord* coord) {
  const int32_t f = Calibration_findFrequencyCoord(model, frequency, coord);
  const int32_t p = Calibration_findPowerCoord(model, power, coord);
  return f != 0 ? f : p;
}

// Writes the same powerLow and powerUp fields as Calibration_findPowerCoord, but as indices into
// amPower. Keep a separate coordinate for AM, or search again before a level look-up: an AM index
// can also be in range for the level table, and the range check would not notice the mix-up.
int32_t Calibration_findAmPowerCoord(const GeneratorCalibrationRecord* model, tq_pow power, CalibrationCoord* coord) {
  if (!amCountValid(model)) {
    coord->powerLow = coord->powerUp = 0;
    return -1;
  }
  findPower(model->amPower, model->amPowerCount, power, &coord->powerLow, &coord->powerUp);
  return 0;
}

int32_t Calibration_interpolate(const GeneratorCalibrationRecord* model, tq_pow power, const CalibrationCoord* coord,
                                int32_t valueLow, int32_t valueUp) {
  if (!coordValid(model, coord)) return 0;
  // Passing two equal powers selects the branch of lerpPower that only clamps valueLow to
  // 0..32767.
  if (coord->powerLow == coord->powerUp) return lerpPower(0.0f, 0, 0, valueLow, 0);
  return lerpPower(power, wholeDbm(model->power[coord->powerLow]), wholeDbm(model->power[coord->powerUp]), valueLow,
                   valueUp);
}

int32_t Calibration_interpolate2D(const GeneratorCalibrationRecord* model, tq_pow power, const tq_freq* frequency,
                                  const CalibrationCoord* coord, int32_t valueIndex) {
  if (!coordValid(model, coord) || valueIndex < 0 || valueIndex >= CALIBRATION_LEVEL_VALUES) return 0;
  const int32_t fl = coord->frequencyLow;
  const int32_t fu = coord->frequencyUp;
  const int32_t pl = coord->powerLow;
  const int32_t pu = coord->powerUp;
  const int32_t atLow = Calibration_interpolate(model, power, coord, model->level[pl][fl][valueIndex],
                                                model->level[pu][fl][valueIndex]);
  // The indices are equal at the last calibration point and just below a band start; there is then
  // nothing to interpolate over frequency.
  if (fl == fu) return atLow;
  const int64_t freqLow = model->frequency[fl].integer;
  const int64_t freqUp = model->frequency[fu].integer;
  // Compares whole hertz only, so points that differ just in their fractional part also stop here,
  // before the division by the span.
  if (freqUp <= freqLow) return atLow;
  const int32_t atUp = Calibration_interpolate(model, power, coord, model->level[pl][fu][valueIndex],
                                               model->level[pu][fu][valueIndex]);
  // Offset and span in Hz, both below 2^62 here; scaled down together until
  // the product with a 16-bit difference fits 64 bits.
  const int64_t f = frequency->integer;
  uint64_t span = static_cast<uint64_t>(freqUp) - static_cast<uint64_t>(freqLow);
  // Unlike power, frequency is held to the interval, so the result never goes beyond the values at
  // its two ends.
  uint64_t offset = f <= freqLow ? 0 : (f >= freqUp ? span : static_cast<uint64_t>(f) - static_cast<uint64_t>(freqLow));
  while (span >= (uint64_t{1} << 46)) {
    span >>= 1;
    offset >>= 1;
  }
  const int64_t s = static_cast<int64_t>(span);
  const int64_t diff = static_cast<int64_t>(atUp) - atLow;
  // Adding half the span before a floor division rounds to nearest, for falling values too. With
  // atLow 103, atUp 100, span 1000000 and offset 900000 the numerator is -2700000 + 500000 =
  // -2200000, which floors to -3 and gives 100 (exact: 100.3). Truncation would give 101.
  return atLow + static_cast<int32_t>(floorDiv(diff * static_cast<int64_t>(offset) + s / 2, s));
}

int32_t Calibration_getAlcSetpoint(const GeneratorCalibrationRecord* model, tq_pow power, const CalibrationCoord* coord) {
  return levelAtLowFrequency(model, power, coord, CALIBRATION_ALC_SETPOINT);
}

int32_t Calibration_getStepAttenuationA(const GeneratorCalibrationRecord* model, tq_pow power,
                                        const CalibrationCoord* coord) {
  return levelAtLowFrequency(model, power, coord, CALIBRATION_STEP_ATT_A);
}

int32_t Calibration_getStepAttenuationB(const GeneratorCalibrationRecord* model, tq_pow power,
                                        const CalibrationCoord* coord) {
  return levelAtLowFrequency(model, power, coord, CALIBRATION_STEP_ATT_B);
}

int32_t Calibration_getAlcSetpoint2D(const GeneratorCalibrationRecord* model, tq_pow power, const tq_freq* frequency,
                                     const CalibrationCoord* coord) {
  return Calibration_interpolate2D(model, power, frequency, coord, CALIBRATION_ALC_SETPOINT);
}

float Calibration_getAlcSlope(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  if (!coordValid(model, coord)) return 0.0f;
  const int32_t f = coord->frequencyLow;
  const int32_t setUp = model->level[coord->powerUp][f][CALIBRATION_ALC_SETPOINT];
  const int32_t setLow = model->level[coord->powerLow][f][CALIBRATION_ALC_SETPOINT];
  // Guards the division, and also covers a coordinate whose two power indices are equal.
  if (setUp == setLow) return 0.0f;
  // Uses the powers as stored, not truncated to whole dBm as in the interpolation. Powers 0 and 10
  // with setpoints 1000 and 1500 give 10 / 500 = 0.02.
  return (model->power[coord->powerUp] - model->power[coord->powerLow]) / static_cast<float>(setUp - setLow);
}

// Reads the value that Calibration_validate derives for the lower power point; 0 is also the
// answer for an invalid coordinate.
uint32_t Calibration_getAlcAttConfig(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return coordValid(model, coord) ? model->alcAttConfig[coord->powerLow] : 0;
}

float Calibration_getExtAttA(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return extAtt(model, coord, 0);
}
float Calibration_getExtAttB(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return extAtt(model, coord, 1);
}
float Calibration_getExtAttC(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return extAtt(model, coord, 2);
}
float Calibration_getExtAttD(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return extAtt(model, coord, 3);
}
// The nominal getters need no coordinate and make no count check, so they also work on a reset
// record, where they give 0.
float Calibration_getNomExtAttA(const GeneratorCalibrationRecord* model) {
  return static_cast<float>(model->extAttNominal[0]) * 0.001f;
}
float Calibration_getNomExtAttB(const GeneratorCalibrationRecord* model) {
  return static_cast<float>(model->extAttNominal[1]) * 0.001f;
}
float Calibration_getNomExtAttC(const GeneratorCalibrationRecord* model) {
  return static_cast<float>(model->extAttNominal[2]) * 0.001f;
}
float Calibration_getNomExtAttD(const GeneratorCalibrationRecord* model) {
  return static_cast<float>(model->extAttNominal[3]) * 0.001f;
}
uint32_t Calibration_getAlcMargin(const GeneratorCalibrationRecord* model) { return model->alcMargin; }

const CalibrationAmTriple* Calibration_getAm(const GeneratorCalibrationRecord* model, tq_pow power,
                                             const CalibrationCoord* coord) {
  static CalibrationAmTriple triple;
  // Cleared before the check so that a refused coordinate does not show the previous answer. An
  // amPowerCount of 0 in the result tells this case apart from genuine zero values.
  triple = CalibrationAmTriple{0, 0, 0};
  if (!amCoordValid(model, coord)) return &triple;
  const int32_t f = coord->frequencyLow;
  const int32_t pl = coord->powerLow;
  const int32_t pu = coord->powerUp;
  triple.amPowerCount = model->amPowerCount;
  for (int v = 0; v < 2; ++v) {
    int32_t value = model->am[pl][f][v];
    // With one point or equal indices the stored value is passed on unclamped, sign included; only
    // interpolated values are limited to 0..32767.
    if (model->amPowerCount > 1 && pl != pu) {
      value = lerpPower(power, wholeDbm(model->amPower[pl]), wholeDbm(model->amPower[pu]), model->am[pl][f][v],
                        model->am[pu][f][v]);
    }
    (v == CALIBRATION_AM_DEPTH ? triple.depth : triple.prewarp) = value;
  }
  return &triple;
}

float Calibration_getAmDepthPathC(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return pathC(model, coord, 0, 0.001f);
}
float Calibration_getAmPrewPathCVva(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return pathC(model, coord, 1, 1.0f);
}
float Calibration_getAmPrewPathCAlc(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord) {
  return pathC(model, coord, 2, 0.001f);
}

// Flags are only added, never removed, so call this after Calibration_validate, which clears them.
// With points 100, 200, 300 and limits 150, 180, 300, point 200 uses up both 150 and 180, and
// point 300 uses the last limit: the answer is 3 although two points are marked.
int32_t Calibration_defineAlcBands(GeneratorCalibrationRecord* model, const tq_freq* limits, int32_t count) {
  if (model->frequencyCount < 1 || model->frequencyCount > CALIBRATION_MAX_FREQUENCIES || count < 0) return 0;
  int32_t used = 0;
  for (int32_t i = 0; i < model->frequencyCount && used < count; ++i) {
    if (tqfreqCompare(&model->frequency[i], &limits[used]) < 0) continue;
    model->alcBand[i] |= 1;
    // Limits that this same point reaches start no band of their own.
    while (used < count && tqfreqCompare(&model->frequency[i], &limits[used]) >= 0) ++used;
  }
  return used;
}

int32_t Calibration_forceAlcBands(GeneratorCalibrationRecord* model, const tq_freq* limits, int32_t count) {
  if (model->frequencyCount < 1 || model->frequencyCount > CALIBRATION_MAX_FREQUENCIES || count < 0) return 0;
  int32_t moved = 0;
  for (int32_t k = 0; k < count; ++k) {
    int32_t i = 0;
    while (i < model->frequencyCount && tqfreqCompare(&model->frequency[i], &limits[k]) < 0) ++i;
    if (i == model->frequencyCount) {
      printd("Band limit at %llu is above last calibration point\n", hz(limits[k]));
    } else if (tqfreqCompare(&model->frequency[i], &limits[k]) == 0) {
      printd("Band limit at %llu Hz is ok\n", hz(limits[k]));
    } else {
      printd("Band limit at %llu Hz is missing in the calibration table\n", hz(limits[k]));
      printd("Shifting next point which was at %llu Hz\n", hz(model->frequency[i]));
      // Only the frequency changes; the level, attenuator and AM values stay with the index and
      // now apply at the limit. Ascending order is kept, because the point before lies below the
      // limit. Each limit in the same gap takes another point: with 100, 200, 300 and limits 150,
      // 180, first 200 becomes 150, then 300 becomes 180.
      model->frequency[i] = limits[k];
      ++moved;
    }
  }
  return moved;
}

int32_t Calibration_validate(GeneratorCalibrationRecord* model) {
  if (!countsValid(model)) {
    Calibration_reset(model);
    return -1;
  }
  const int32_t np = model->powerCount;
  const int32_t nf = model->frequencyCount;
  uint32_t attConfig = 0;
  for (int32_t j = 0; j < np; ++j) {
    uint32_t factor = 0;
    if (j + 1 < np) {
      // Subtracted in 64 bits because the saturated powers can lie further apart than 32 bits
      // allow.
      const int64_t step = static_cast<int64_t>(wholeDbm(model->power[j + 1])) - wholeDbm(model->power[j]);
      if (step > 0) {
        // A step of 10 dB gives 429496729. A step of 1 gives exactly 2^32, one more than fits,
        // hence the saturation on the next line. The last point has no interval above it and keeps
        // 0.
        const uint64_t f = (uint64_t{1} << 32) / static_cast<uint64_t>(step);
        factor = f > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f);
      }
    }
    model->powerFactor[j] = factor;
    // A repeated power marks the switch to the second attenuator configuration, which then holds
    // for all higher points: -10, 0, 0, 10 gives 0, 0, 1, 1. As the power search settles on the
    // last of equal points, a request for exactly 0 dBm uses configuration 1.
    if (j > 0 && model->power[j] == model->power[j - 1]) attConfig = 1;
    model->alcAttConfig[j] = attConfig;
  }
  std::memset(model->alcBand, 0, sizeof model->alcBand);

  // The file's unit is inferred from the data: the largest spread over frequency within one
  // attenuator column decides. Columns are not compared with each other.
  int32_t widest = 0;
  for (int k = 0; k < 4; ++k) {
    int32_t lo = model->extAttDeviation[0][k];
    int32_t hi = lo;
    for (int32_t i = 1; i < nf; ++i) {
      lo = model->extAttDeviation[i][k] < lo ? model->extAttDeviation[i][k] : lo;
      hi = model->extAttDeviation[i][k] > hi ? model->extAttDeviation[i][k] : hi;
    }
    widest = hi - lo > widest ? hi - lo : widest;
  }
  // Deviations from -5 to 12 spread by 17, count as 1/10 dB and become -500 to 1200. The new
  // spread of 1700 would then be recognised as 1/1000 dB. Columns that are constant have spread 0
  // before and after scaling, so validate once per load.
  if (widest > 99) {
    printd("Calibration_validate(): 1/1000 dB ext attformat -> ok\n");
  } else {
    printd("Calibration_validate(): 1/10 dB ext att format -> conversion to 1/1000 dB\n");
    for (int32_t i = 0; i < nf; ++i) {
      for (int k = 0; k < 4; ++k) {
        // The product is formed in 32 bits and then saturated to the 16-bit field: 400 would
        // become 40000 and is stored as 32767.
        const int32_t v = model->extAttDeviation[i][k] * 100;
        model->extAttDeviation[i][k] = static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v));
      }
    }
  }
  return 0;
}
