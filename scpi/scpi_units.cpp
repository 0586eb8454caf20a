/*
 * Holds the unit tables used for suffix look-up and converts powers between their units and dBm.
 * scpi_unit_setPowerUnit stores the user's power unit in unitPower.current; scpi_parseSuffix reads
 * it for values without a suffix and scpi_tq_pow_unit_dev2user for replies, so both directions
 * follow one setting. Null there stands for dBmW. Relaxed atomic access is enough because the
 * pointer leads to constant entries.
 */
#include "scpi/scpi_units.h"

#include <cmath>
#include <cstring>

#include "scpi/scpi_codes.h"
#include "scpi/scpi_suffix.h"

namespace {

// dBm of 1 V and of 1 A into 50 ohm.
constexpr double kDbmOfOneVolt = 13.0102999566398;
// 1 V into 50 ohm is 1/50 W = 20 mW, and 10*log10(20) = 13.01; 1 A is 50 W = 50000 mW, which gives
// 46.99.
constexpr double kDbmOfOneAmpere = 46.9897000433602;

// The base unit must stand first, as it serves when no default is set. Case is ignored, so "mhz"
// is mega too.
constexpr scpi_unit_entry kFrequencyEntries[] = {
    {"Hz", SCPI_UNIT_CLASS_LINEAR, 0},  {"kHz", SCPI_UNIT_CLASS_LINEAR, 3},
    {"MHz", SCPI_UNIT_CLASS_LINEAR, 6}, {"MAHz", SCPI_UNIT_CLASS_LINEAR, 6},
    {"GHz", SCPI_UNIT_CLASS_LINEAR, 9}, {"", SCPI_UNIT_CLASS_END, 0},
};

// An alias must stand directly behind the entry it names, since the look-up steps back to it; its
// own exponent is not used.
constexpr scpi_unit_entry kPowerEntries[] = {
    {"dBmW", SCPI_UNIT_CLASS_DBW, -3},  {"dBm", SCPI_UNIT_CLASS_ALIAS, 0},
    {"uW", SCPI_UNIT_CLASS_LINEAR, -6}, {"mW", SCPI_UNIT_CLASS_LINEAR, -3},
    {"W", SCPI_UNIT_CLASS_LINEAR, 0},   {"uV", SCPI_UNIT_CLASS_VOLT, -6},
    {"mV", SCPI_UNIT_CLASS_VOLT, -3},   {"V", SCPI_UNIT_CLASS_VOLT, 0},
    {"uA", SCPI_UNIT_CLASS_AMPERE, -6}, {"mA", SCPI_UNIT_CLASS_AMPERE, -3},
    {"A", SCPI_UNIT_CLASS_AMPERE, 0},   {"dBuW", SCPI_UNIT_CLASS_DBW, -6},
    {"dBW", SCPI_UNIT_CLASS_DBW, 0},    {"dB", SCPI_UNIT_CLASS_ALIAS, 0},
    {"dBuA", SCPI_UNIT_CLASS_DBA, -6},  {"dBmA", SCPI_UNIT_CLASS_DBA, -3},
    {"dBA", SCPI_UNIT_CLASS_DBA, 0},    {"dBuV", SCPI_UNIT_CLASS_DBV, -6},
    {"dBmV", SCPI_UNIT_CLASS_DBV, -3},  {"dBV", SCPI_UNIT_CLASS_DBV, 0},
    {"", SCPI_UNIT_CLASS_END, 0},
};

constexpr scpi_unit_entry kTimeEntries[] = {
    {"s", SCPI_UNIT_CLASS_LINEAR, 0},   {"ps", SCPI_UNIT_CLASS_LINEAR, -12},
    {"ns", SCPI_UNIT_CLASS_LINEAR, -9}, {"us", SCPI_UNIT_CLASS_LINEAR, -6},
    {"ms", SCPI_UNIT_CLASS_LINEAR, -3}, {"", SCPI_UNIT_CLASS_END, 0},
};

constexpr scpi_unit_entry kAngleEntries[] = {
    {"rad", SCPI_UNIT_CLASS_RADIAN, 0},
    {"deg", SCPI_UNIT_CLASS_DEGREE, 0},
    {"", SCPI_UNIT_CLASS_END, 0},
};

// The first entry has an empty name so that a plain number is its own base unit. The end of a
// table is therefore recognised by class, not by an empty name.
constexpr scpi_unit_entry kRatioEntries[] = {
    {"", SCPI_UNIT_CLASS_LINEAR, 0},
    {"PCT", SCPI_UNIT_CLASS_LINEAR, -2},
    {"PPM", SCPI_UNIT_CLASS_LINEAR, -6},
    {"", SCPI_UNIT_CLASS_END, 0},
};

bool hasLetter(const char* text) {
  for (; *text != '\0'; ++text) {
    if ((*text >= 'A' && *text <= 'Z') || (*text >= 'a' && *text <= 'z') || *text == '.' || *text == '/') return true;
  }
  return false;
}

}  // namespace

scpi_unit_table unitFrequency{nullptr, kFrequencyEntries};
scpi_unit_table unitPower{nullptr, kPowerEntries};
scpi_unit_table unitTime{nullptr, kTimeEntries};
scpi_unit_table unitAngle{nullptr, kAngleEntries};
scpi_unit_table unitRatio{nullptr, kRatioEntries};

int isLogUnit(uint8_t unitClass) {
  return (unitClass >= SCPI_UNIT_CLASS_DBW && unitClass <= SCPI_UNIT_CLASS_DBA) ? 1 : 0;
}

int scpi_unit_setPowerUnit(char* text) {
  // A text without any suffix character changes nothing and still answers 0.
  if (text == nullptr || !hasLetter(text)) return 0;
  const scpi_unit_entry* entry = nullptr;
  int err = scpi_parseSuffix(text, &unitPower, 0, &entry);
  if (err != 0) return err;
  // Of the linear units only W, V and A can be selected; mW or uV answers -131. The linear cases
  // of scpi_tq_pow_unit_dev2user rely on this, as they apply no exponent.
  if (scpi_isLinearSuffix(entry) && entry->exponent != 0) return SCPI_ERROR_INVALID_SUFFIX;
  unitPower.current.store(entry, std::memory_order_relaxed);
  return 0;
}

int scpi_unit_getPowerUnit(char* text, const scpi_unit_entry** entry) {
  const scpi_unit_entry* current = unitPower.current.load(std::memory_order_relaxed);
  // The caller's buffer must hold the longest power unit name and its terminator, five bytes.
  if (text != nullptr) std::strcpy(text, current != nullptr ? current->name : "dBmW");
  if (entry != nullptr) *entry = current;
  return 0;
}

// Linear values must arrive already scaled to W, V or A, as their cases ignore the exponent. For
// decibel units it becomes an offset: 0 dBuV is -120 + 13.01 = -106.99 dBm.
int scpi_tq_powIndBm(float value, int exponent, uint8_t unitClass, double* result) {
  double dBm = 0.0;
  switch (unitClass) {
    case SCPI_UNIT_CLASS_LINEAR:
      // The 30 turns dBW into dBm: 0.01 W gives -20 + 30 = 10 dBm.
      dBm = 10.0 * std::log10(static_cast<double>(value)) + 30.0;
      break;
    case SCPI_UNIT_CLASS_VOLT:
      dBm = 20.0 * std::log10(static_cast<double>(value)) + kDbmOfOneVolt;
      break;
    case SCPI_UNIT_CLASS_AMPERE:
      dBm = 20.0 * std::log10(static_cast<double>(value)) + kDbmOfOneAmpere;
      break;
    case SCPI_UNIT_CLASS_DBW: {
      // Offset first, so that dBmW (offset 0) leaves the value bit for bit.
      const float offset = 10.0f * static_cast<float>(exponent) + 30.0f;
      dBm = static_cast<double>(value + offset);
      break;
    }
    case SCPI_UNIT_CLASS_DBV:
      dBm = static_cast<double>(value) + (20.0 * exponent + kDbmOfOneVolt);
      break;
    case SCPI_UNIT_CLASS_DBA:
      dBm = static_cast<double>(value) + (20.0 * exponent + kDbmOfOneAmpere);
      break;
    default:
      dBm = static_cast<double>(value);
      break;
  }
  // The logarithm of zero is minus infinity and that of a negative value is NaN, so both are
  // caught here, as is a value too large for a float. The result then stays unwritten.
  if (!std::isfinite(dBm) || !std::isfinite(static_cast<float>(dBm))) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  if (result != nullptr) *result = dBm;
  return 0;
}

int scpi_tq_pow_unit_dev2user(float dBm, float* result) {
  const scpi_unit_entry* unit = unitPower.current.load(std::memory_order_relaxed);
  // Without a selected unit, class and exponent are those of dBmW.
  const uint8_t unitClass = unit != nullptr ? unit->unitClass : SCPI_UNIT_CLASS_DBW;
  const int e = unit != nullptr ? unit->exponent : -3;
  const double p = dBm;
  double value = p;
  switch (unitClass) {
    case SCPI_UNIT_CLASS_LINEAR:
      // Inverse of the LINEAR case above: 30 dBm gives 10^0 = 1 W.
      value = std::pow(10.0, (p - 30.0) / 10.0);
      break;
    case SCPI_UNIT_CLASS_VOLT:
      value = std::pow(10.0, (p - kDbmOfOneVolt) / 20.0);
      break;
    case SCPI_UNIT_CLASS_AMPERE:
      value = std::pow(10.0, (p - kDbmOfOneAmpere) / 20.0);
      break;
    case SCPI_UNIT_CLASS_DBW:
      // dBmW is passed through unchanged, as subtracting 30 and adding it back could round.
      value = (e == -3) ? p : (p - 30.0) - 10.0 * e;
      break;
    case SCPI_UNIT_CLASS_DBV:
      // 13.01 dBm is 0 dBV, and with exponent -3 it becomes 60 dBmV.
      value = (p - kDbmOfOneVolt) - 20.0 * e;
      break;
    case SCPI_UNIT_CLASS_DBA:
      value = (p - kDbmOfOneAmpere) - 20.0 * e;
      break;
    default:
      break;
  }
  const float out = static_cast<float>(value);
  if (result != nullptr) *result = out;
  // The infinity has been stored before the error is answered; scpi_tq_pow2strf ignores the error
  // and prints that value.
  return std::isinf(out) ? SCPI_ERROR_DATA_OUT_OF_RANGE : 0;
}
