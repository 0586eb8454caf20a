/*
 * Tunes and switches the two parts of the board by way of the chip drivers. TQPN_RS450_each turns
 * a selector into an index range, and forEach or firstPart applies an operation to the parts in
 * it. TQPN_RS450_path has to wire a part before the operations that reach its chips, which
 * TQPN_RS450_init takes care of. Tuning goes from a frequency to a full-scale code and a tuning
 * word, and part.frequency keeps the last setting so that powerUp can restore it and
 * getFmSensitivity can scale by it. The bench menu at the end drives the same operations from
 * typed numbers.
 */
#include "hardware/TQPN_RS450.h"

#include <cmath>
#include <cstdio>

#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/tqdebug.h"
#include "hardware/TQCONT.h"

Rs450Record tqpn_rs450_instance;

namespace {

// Offsets added to a part's base address. They stay below 8, the distance between the two bases,
// so the chips of part A and part B never share an address.
constexpr uint32_t kControlAt = 0;
constexpr uint32_t kDdsAt = 1;
constexpr uint32_t kTuneAdcAt = 2;
constexpr uint32_t kStatusAt = 6;
constexpr uint32_t kRegisterBytes = 2;
constexpr double kDefaultSensitivityOcxo = 120.0;
constexpr double kDefaultSensitivityVcxo = 7000.0 / 3.0;
// With the 3.3 V reference this puts the top of the ADC range at 1.5106 x 3.3 = 4.985 V, and at
// 14.955 V once the factor 3 of the 15-V variant is applied.
constexpr float kVtuneScale = 1.5106f;
constexpr float kAdcReference = 3.3f;
constexpr float kAdcCodes = 16384.0f;
constexpr float kVtuneScale15V = 3.0f;

Rs450Part& partOf(Rs450Record* record, uint32_t index) { return record->part[index]; }

// The driver's result is passed up, but the callers here drop it: a failed transfer does not stop
// a switching sequence.
int32_t setBit(Rs450Part& part, uint32_t bit) { return SRI_setBit(&part.control, bit); }
int32_t clearBit(Rs450Part& part, uint32_t bit) { return SRI_clearBit(&part.control, bit); }

// Oscillator, X and amplifier on, DDS on: one write per line, in the order
// the board expects them.
void switchOn(Rs450Part& part) {
  setBit(part, TQPN_RS450_BIT_OSCILLATOR);
  setBit(part, TQPN_RS450_BIT_X);
  // This line is inverted: clearing the bit turns the DDS on.
  clearBit(part, TQPN_RS450_BIT_DDS_OFF);
  setBit(part, TQPN_RS450_BIT_PA);
}

// Integer megahertz of a frequency, as the board's line fits take it.
double wholeMegahertz(const tq_freq& f) { return static_cast<double>(f.integer / 1'000'000); }

// Compares whole hertz, so the band begins one hertz above 349 MHz: 349,000,000 is outside and
// 349,000,001 inside, although both count as 349 whole megahertz in the fit.
bool inUpperBand(const tq_freq& f) { return f.integer >= 349'000'001 && f.integer <= 400'999'999; }

// Calls fn(part, index) in the order A, B. An unknown selector gives an empty range, so fn is not
// called and the operation does nothing.
template <typename Fn>
void forEach(Rs450Record* record, uint32_t selector, Fn fn) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  for (uint32_t i = parts.first; i < parts.last; ++i) fn(record->part[i], i);
}

// Null for a selector that names no part, so callers test it before use. For both parts the answer
// is part A.
const Rs450Part* firstPart(const Rs450Record* record, uint32_t selector) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  return parts.first < parts.last ? &record->part[parts.first] : nullptr;
}

}  // namespace

TqpnRsParts TQPN_RS450_each(uint32_t selector) {
  switch (selector) {
    case TQPN_RS_PART_A:
      return {0, 1};
    case TQPN_RS_PART_B:
      return {1, 2};
    case TQPN_RS_PART_BOTH:
      return {0, 2};
    default:
      return {0, 0};
  }
}

// The cast to 16 bits wraps instead of clamping: y = -6.5 gives 219.7 - 440.05 + 195.27 = -25.08,
// floored to -26, which becomes 65510. Callers keep y well above that dip.
uint16_t TQPN_RS_fullScalePolynomial(double y) {
  const double code = std::floor(5.2 * y * y + 67.7 * y + 195.27);
  // Saturated into int64 first: a conversion of an out-of-range double is
  // undefined, and the register takes the low 16 bits of what fits.
  int64_t whole;
  // NaN needs its own branch because it fails both comparisons below and would reach the cast. The
  // upper limit is 2^63 itself, since INT64_MAX has no exact double.
  if (std::isnan(code))
    whole = 0;
  else if (code >= 9.2233720368547758e18)
    whole = INT64_MAX;
  else if (code < -9.2233720368547758e18)
    whole = INT64_MIN;
  else
    whole = static_cast<int64_t>(code);
  return static_cast<uint16_t>(static_cast<uint64_t>(whole));
}

// Needs part->board set beforehand, and has to run before any other access to the part's chips, as
// it fills in the chip records those accesses use.
int32_t TQPN_RS450_path(Rs450Part* part, uint32_t base) {
  const uint8_t zeros[kRegisterBytes] = {0, 0};
  SRI_init(&part->control, base + kControlAt, part->board, zeros, kRegisterBytes);
  SRO_init(&part->status, base + kStatusAt, part->board, kRegisterBytes);
  AD9912_init(&part->dds, base + kDdsAt, part->board);
  AD7940_init(&part->tuneAdc, base + kTuneAdcAt, part->board);
  return 0;
}

// The sensitivities are loaded first and need no wiring, since they come from the device
// configuration and not from a chip.
int32_t TQPN_RS450_init(Rs450Record* record, uint32_t selector) {
  TQPN_RS450_loadVcoSensitivity(record, selector);
  forEach(record, selector, [&](Rs450Part& part, uint32_t) {
    printd("TQPN_RS450_init\n");
    // Both parts are wired even when one is selected, and wiring writes zeros to the control
    // register. An unselected part therefore loses its oscillator, X and amplifier bits here.
    TQPN_RS450_path(&record->part[0], TQPN_RS450_BASE_A);
    TQPN_RS450_path(&record->part[1], TQPN_RS450_BASE_B);
    // Has to follow the wiring, whose zeros would otherwise clear the bits set here.
    switchOn(part);
    TQPN_RS450_powerUp(record, selector);
    TQPN_RS450_setDefaultValues(record);
  });
  return 0;
}

int32_t TQPN_RS450_setDefaultValues(Rs450Record* record) {
  for (Rs450Part& part : record->part) part.frequency = tq_freq{100'000'000, 0};
  return 0;
}

// Works on the shared oscillator bit, so on a board with a VCXO it switches the VCXO.
int32_t TQPN_RS450_enableOCXO(Rs450Record* record, uint32_t selector) {
  forEach(record, selector, [](Rs450Part& part, uint32_t) { setBit(part, TQPN_RS450_BIT_OSCILLATOR); });
  return 0;
}

int32_t TQPN_RS450_disableOCXO(Rs450Record* record, uint32_t selector) {
  forEach(record, selector, [](Rs450Part& part, uint32_t) { clearBit(part, TQPN_RS450_BIT_OSCILLATOR); });
  return 0;
}

// The oscillator and X bits are left as they are, and so is part.frequency, which lets
// TQPN_RS450_powerUp bring back the same output.
int32_t TQPN_RS450_powerDown(Rs450Record* record, uint32_t selector) {
  forEach(record, selector, [](Rs450Part& part, uint32_t) {
    // The amplifier goes off before the DDS, so the output is already cut when the DDS stops.
    clearBit(part, TQPN_RS450_BIT_PA);
    setBit(part, TQPN_RS450_BIT_DDS_OFF);
    AD9912_powerDown(&part.dds);
  });
  return 0;
}

int32_t TQPN_RS450_powerUp(Rs450Record* record, uint32_t selector) {
  // The part index can be passed on as a selector below because TQPN_RS_PART_A and TQPN_RS_PART_B
  // equal the indices 0 and 1.
  forEach(record, selector, [&](Rs450Part& part, uint32_t index) {
    AD9912_powerUp(&part.dds);
    switchOn(part);
    // This part only, at its own frequency: with both parts selected the
    // whole selector would leave both at part B's frequency.
    TQPN_RS450_setFrequency(record, index, part.frequency);
  });
  return 0;
}

// At 100 MHz, x = 1.46 - 0.2586 = 1.2014, y = -2.7986 and the polynomial gives 46.53, so the code
// is 46. At 400 MHz the steeper line gives x = 6.5634, y = 2.5634 and code 402. At 0 Hz the code
// is 1, so frequencies from zero up do not wrap.
uint16_t TQPN_RS450_fullScaleCode(const tq_freq* frequency) {
  // The fraction of a megahertz is dropped before the fit: 100.9 MHz gets the same code as 100
  // MHz.
  const double fM = wholeMegahertz(*frequency);
  const double x = inUpperBand(*frequency) ? fM * 0.0471 - 12.2766 : fM * 0.0146 - 0.2586;
  return TQPN_RS_fullScalePolynomial(x - 4.0);
}

int32_t TQPN_RS450_setFrequency(Rs450Record* record, uint32_t selector, tq_freq frequency) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) {
    // Writes to the whole selector on each pass. With both parts selected the second pass repeats
    // the same code, as it depends on the frequency alone.
    TQPN_RS450_setFSC(record, selector, TQPN_RS450_fullScaleCode(&frequency));
    part.frequency = frequency;
    const tq_freq reference = TQPN_RS_DDS_CLOCK;
    AD9912_presetDDSIn(&part.dds, &reference);
    AD9912_presetDDSOut(&part.dds, &frequency);
    // The preset input and output must both be in place before this call, and the word it works
    // out is what AD9912_writeFTW then sends.
    AD9912_calculatePreset(&part.dds);
    AD9912_writeFTW(&part.dds);
    // The AD9912 buffers these registers, so the new current and tuning word take effect together
    // at this update.
    TQCONT_ioupdate();
  });
  return 0;
}

// Gives no IO update itself. A caller that wants the code to take effect at once follows it with
// TQCONT_ioupdate, as the menu does.
int32_t TQPN_RS450_setFSC(Rs450Record* record, uint32_t selector, uint16_t code) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) { AD9912_setFsc(&part.dds, code); });
  return 0;
}

// Leaves part.frequency at its earlier value, so getFmSensitivity still goes by the old frequency
// and the next powerUp tunes back to it. The IO update is again left to the caller.
int32_t TQPN_RS450_setFTW(Rs450Record* record, uint32_t selector, uint64_t ftw) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) { AD9912_setFtw(&part.dds, ftw); });
  return 0;
}

int32_t TQPN_RS450_sendByte(Rs450Record* record, uint32_t selector, uint16_t regAddress, uint8_t data) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) { AD9912_sendByte(&part.dds, regAddress, data); });
  return 0;
}

// Code 8192 gives 8192 x 1.5106 x 3.3 / 16384 = 2.492 V, or 7.477 V on the 15-V variant. With both
// parts selected only part A's ADC is read.
float TQPN_RS450_getVtune(Rs450Record* record, uint32_t selector) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  if (parts.first >= parts.last) return 0.0f;
  const float code = static_cast<float>(AD7940_getValue(&partOf(record, parts.first).tuneAdc));
  float volts = code * kVtuneScale * kAdcReference / kAdcCodes;
  if (device_config_usesTQPN_RS450_15V()) volts *= kVtuneScale15V;
  return volts;
}

double TQPN_RS450_getVcoSensitivity(const Rs450Record* record, uint32_t selector) {
  const Rs450Part* part = firstPart(record, selector);
  return part ? part->vcoSensitivity : 0.0;
}

// The record changes before the store is tried, so after a failed write the new value is still in
// use although it was not saved.
int32_t TQPN_RS450_setVcoSensitivity(Rs450Record* record, uint32_t selector, double hzPerVolt) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) { part.vcoSensitivity = hzPerVolt; });
  return TQPN_RS450_storeVcoSensitivity(record, selector);
}

int32_t TQPN_RS450_loadVcoSensitivity(Rs450Record* record, uint32_t selector) {
  forEach(record, selector, [](Rs450Part& part, uint32_t index) {
    // The configuration call is handed the record's field directly. On failure the default
    // overwrites whatever the field then holds.
    if (device_config_getVcoSensitivity(&part.vcoSensitivity, static_cast<int32_t>(index)) != 0)
      part.vcoSensitivity = device_config_usesTQPN_RS450_OCXO() ? kDefaultSensitivityOcxo : kDefaultSensitivityVcxo;
  });
  return 0;
}

int32_t TQPN_RS450_storeVcoSensitivity(Rs450Record* record, uint32_t selector) {
  int32_t result = 0;
  forEach(record, selector, [&](Rs450Part& part, uint32_t index) {
    // After a failure the loop goes on without writing, so the first error is the one returned. If
    // part B fails, part A's value has already been written.
    if (result == 0) result = device_config_setVcoSensitivity(part.vcoSensitivity, static_cast<int32_t>(index));
  });
  return result;
}

// The stored sensitivity counts at 100 MHz and grows in proportion to the output: 120 Hz/V at 400
// MHz gives 4 x 120 = 480 Hz/V.
double TQPN_RS450_getFmSensitivity(Rs450Record* record, uint32_t selector) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  if (parts.first >= parts.last) return 0.0;
  Rs450Part& part = partOf(record, parts.first);
  part.fmSensitivity = tqfreq2double(&part.frequency, nullptr) / 1e8 * part.vcoSensitivity;
  return part.fmSensitivity;
}

// Sets the four lines outright, so a line the caller wants unchanged must be passed in its present
// state. The AD9912's own power-down is not touched.
int32_t TQPN_RS450_state(Rs450Record* record, uint32_t selector, int32_t dds, int32_t vcxo, int32_t pa, int32_t x) {
  forEach(record, selector, [&](Rs450Part& part, uint32_t) {
    if (dds) {
      clearBit(part, TQPN_RS450_BIT_DDS_OFF);
      printd("DDS is on\n");
    } else {
      setBit(part, TQPN_RS450_BIT_DDS_OFF);
      printd("DDS is off\n");
    }
    if (vcxo) {
      setBit(part, TQPN_RS450_BIT_OSCILLATOR);
      printd("VCXO is on\n");
    } else {
      clearBit(part, TQPN_RS450_BIT_OSCILLATOR);
      printd("VCXO is off\n");
    }
    if (pa) {
      setBit(part, TQPN_RS450_BIT_PA);
      printd("PA is on\n");
    } else {
      clearBit(part, TQPN_RS450_BIT_PA);
      printd("PA is off\n");
    }
    if (x) {
      setBit(part, TQPN_RS450_BIT_X);
      printd("X is on\n");
    } else {
      clearBit(part, TQPN_RS450_BIT_X);
      printd("X is off\n");
    }
  });
  return 0;
}

// Only the result of the AD7940 report is returned; those of the other three chips are dropped.
int32_t TQPN_RS450_printInfo(Rs450Record* record) {
  Rs450Part& a = record->part[0];
  std::printf("TQPN_RS450: %p\n", static_cast<void*>(record));
  std::printf("\tcontains: \n");
  std::printf("\t\tshift register: %p\n", static_cast<void*>(&a.control));
  std::printf("\t\tshift register: %p\n", static_cast<void*>(&a.status));
  std::printf("\t\tAD9912: %p\n", static_cast<void*>(&a.dds));
  std::printf("\t\tAD7940: %p\n", static_cast<void*>(&a.tuneAdc));
  std::printf("\n");
  SRI_printInfo(&a.control);
  SRO_printInfo(&a.status);
  AD9912_printInfo(&a.dds);
  return AD7940_printInfo(&a.tuneAdc);
}

// ---- bench menu ----

namespace {

void showMenu() {
  printd("\nRS450_dds_Menu\n\n");
  printd("1 Set FTW\n");
  printd("2 Set FSC\n");
  printd("3 Frequency\n");
  printd("4 PowerUp\n");
  printd("5 PowerDown\n");
  printd("6 Reset\n");
  printd("7 Get Vtune\n");
  printd("8 Set State \n");
  printd("9 Get State\n");
  printd("10 Sweep FTW\n");
  printd("11 Sweep FSC\n");
  printd("12 Spurkiller\n");
  printd("13 Chose Board Part\n");
  printd("Exit test environment with -1\n");
}

// The leading newline in the format skips the white space left by the previous answer. False
// covers both end of input and text that is not a number.
bool readInt(std::FILE* in, const char* prompt, int* value) {
  printd("%s", prompt);
  return std::fscanf(in, "\n%d", value) == 1;
}

bool readFrequency(std::FILE* in, const char* prompt, long long* value) {
  printd("%s", prompt);
  return std::fscanf(in, "\n%lld", value) == 1;
}

// The sweeps stop after this many steps whatever the numbers entered.
constexpr long long kMaxSweepSteps = 100'000;

}  // namespace

// The record must have been wired by TQPN_RS450_init first. Entries without a case, such as 0 or
// 14, just show the menu again.
int32_t TQPN_RS450_testStream(Rs450Record* record, std::FILE* in) {
  uint32_t selector = TQPN_RS_PART_A;
  // Every read that finds no number ends the menu: at the end of input it
  // returns instead of spinning.
  for (;;) {
    showMenu();
    int choice = 0;
    if (!readInt(in, "", &choice) || choice == -1) return 0;
    switch (choice) {
      case 1: {
        unsigned long long ftw = 0;
        printd("Enter FTW: ");
        if (std::fscanf(in, "\n%llu", &ftw) != 1) return 0;
        TQPN_RS450_setFTW(record, selector, ftw);
        TQCONT_ioupdate();
        break;
      }
      case 2:
        // Repeats until a code above 1023 is typed, which is not written but leads back to the
        // menu.
        for (;;) {
          unsigned code = 0;
          printd("Set FSC [0,1023]: ");
          if (std::fscanf(in, "\n%u", &code) != 1) return 0;
          if (code > 1023) break;
          TQPN_RS450_setFSC(record, selector, static_cast<uint16_t>(code));
          TQCONT_ioupdate();
        }
        break;
      case 3: {
        long long f = 0;
        if (!readFrequency(in, "Enter Frequency in Hz: ", &f)) return 0;
        TQPN_RS450_setFrequency(record, selector, tq_freq{f, 0});
        break;
      }
      case 4:
        TQPN_RS450_powerUp(record, selector);
        break;
      case 5:
        TQPN_RS450_powerDown(record, selector);
        break;
      case 6:
        // Down and up again ends at the stored frequency, because powerUp retunes each part to it.
        TQPN_RS450_powerDown(record, selector);
        TQPN_RS450_powerUp(record, selector);
        break;
      case 7:
        printd("Vtune: %f\n", static_cast<double>(TQPN_RS450_getVtune(record, selector)));
        break;
      case 8: {
        int dds = 0, vcxo = 0, pa = 0, x = 0;
        // The answers are all read before anything is switched, so input that ends halfway leaves
        // the board as it was.
        if (!readInt(in, "DDS [0/1]: ", &dds) || !readInt(in, "VCXO [0/1]: ", &vcxo) ||
            !readInt(in, "PA [0/1]: ", &pa) || !readInt(in, "X [0/1]: ", &x))
          return 0;
        TQPN_RS450_state(record, selector, dds, vcxo, pa, x);
        break;
      }
      case 9: {
        const TqpnRsParts parts = TQPN_RS450_each(selector);
        for (uint32_t i = parts.first; i < parts.last; ++i) {
          const ShiftRegisterInRecord* c = &record->part[i].control;
          // The DDS wording is the reverse of the others because its bit means off.
          printd("Part %c: DDS %s, VCXO %s, PA %s, X %s\n", i == 0 ? 'A' : 'B',
                 SRI_getBit(c, TQPN_RS450_BIT_DDS_OFF) ? "off" : "on",
                 SRI_getBit(c, TQPN_RS450_BIT_OSCILLATOR) ? "on" : "off", SRI_getBit(c, TQPN_RS450_BIT_PA) ? "on" : "off",
                 SRI_getBit(c, TQPN_RS450_BIT_X) ? "on" : "off");
        }
        break;
      }
      case 10: {
        long long start = 0, stop = 0, step = 0;
        if (!readFrequency(in, "Start Frequency in Hz: ", &start) ||
            !readFrequency(in, "Stop Frequency in Hz: ", &stop) || !readFrequency(in, "Step in Hz: ", &step))
          return 0;
        // A zero or negative step would never reach the stop frequency, so it goes back to the
        // menu.
        if (step <= 0) break;
        long long f = start;
        for (long long n = 0; f <= stop && n < kMaxSweepSteps; ++n) {
          TQPN_RS450_setFrequency(record, selector, tq_freq{f, 0});
          // Tested before adding, so f neither passes stop nor overflows near the top of the
          // range. From 100 to 105 in steps of 2 it sets 100, 102 and 104, then ends since 104 >
          // 103.
          if (f > stop - step) break;
          f += step;
        }
        break;
      }
      case 11:
        // Runs through 1024 codes and leaves 1023 in force until the next frequency setting writes
        // the fitted code.
        for (uint32_t code = 0; code <= 1023; ++code) {
          TQPN_RS450_setFSC(record, selector, static_cast<uint16_t>(code));
          TQCONT_ioupdate();
        }
        break;
      case 12: {
        int harmonic = 0, magnitude = 0, phase1 = 0, phase2 = 0;
        if (!readInt(in, "Enter Harmonic: ", &harmonic) || !readInt(in, "Enter Magnitude: ", &magnitude) ||
            !readInt(in, "Enter Phase1: ", &phase1) || !readInt(in, "Enter Phase2: ", &phase2))
          return 0;
        // The four values are written between the two writes to 0x0013, and one IO update closes
        // the sequence. Each typed number is cut to its low 8 bits: 300 is sent as 44.
        TQPN_RS450_sendByte(record, selector, 0x0013, 0x80);
        TQPN_RS450_sendByte(record, selector, 0x0500, static_cast<uint8_t>(harmonic));
        TQPN_RS450_sendByte(record, selector, 0x0501, static_cast<uint8_t>(magnitude));
        TQPN_RS450_sendByte(record, selector, 0x0503, static_cast<uint8_t>(phase1));
        TQPN_RS450_sendByte(record, selector, 0x0504, static_cast<uint8_t>(phase2));
        TQPN_RS450_sendByte(record, selector, 0x0013, 0x00);
        TQCONT_ioupdate();
        break;
      }
      case 13: {
        int part = 0;
        if (!readInt(in, "Board Part (0 A, 1 B, 2 both): ", &part)) return 0;
        // Other numbers keep the present selection, so the selector always names at least one
        // part.
        if (part >= 0 && part <= 2) selector = static_cast<uint32_t>(part);
        break;
      }
      default:
        break;
    }
  }
}

int32_t TQPN_RS450_test(Rs450Record* record) { return TQPN_RS450_testStream(record, stdin); }
