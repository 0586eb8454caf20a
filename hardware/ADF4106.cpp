/*
 * Finds the prescaler and the R, A and B counters that lock an RF input to a reference, and sends
 * them as three 24-bit latches. Frequency setters store one input and run calculate, which puts
 * the dividers in the record; buildLatches then merges them into the latch images and writeAll
 * transmits those. The manual setters fill the same fields without a search. The prescaler lives
 * in the function latch beside the polarity, MUX and power bits, so edits to that latch go through
 * its image to keep the rest.
 */
#include "hardware/ADF4106.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint32_t kCounterReset = 1u << 2;
constexpr uint32_t kPowerDown = 1u << 3;
constexpr uint32_t kMuxShift = 4;
constexpr uint32_t kPolarity = 1u << 7;
constexpr uint32_t kThreeState = 1u << 8;
constexpr uint32_t kRMask = 0x3FFFu << 2;
constexpr uint32_t kAMask = 0x3Fu << 2;
constexpr uint32_t kBMask = 0x1FFFu << 8;
constexpr uint32_t kPrescalerShift = 22;
constexpr uint32_t kPrescalerMask = 3u << kPrescalerShift;
// The search compares strictly, so a prescaler output of exactly 325 MHz already moves on to the
// next larger P.
constexpr uint64_t kPrescalerInputMax = 325'000'000;
constexpr uint64_t kRLimit = 16'383;

void printError(const ADF4106Record* record, const char* step) {
  std::fprintf(stderr, "ERROR - %s: ADF4106\n", step);
  std::fprintf(stderr, "\tIC: %p\n", static_cast<const void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
}

// 24-bit frame: the buffer holds the latch least significant byte first.
int sendLatch(ADF4106Record* record, uint32_t latch, const char* step) {
  const uint8_t buffer[3] = {static_cast<uint8_t>(latch), static_cast<uint8_t>(latch >> 8),
                             static_cast<uint8_t>(latch >> 16)};
  if (tqspiSend(record->address, 3, 0, buffer) != 0) {
    printError(record, step);
    return -1;
  }
  return 0;
}

// Only the first non-zero status is kept; later steps still run, because their calls are evaluated
// as arguments.
void keepFirst(int& result, int step) {
  if (result == 0) result = step;
}

// Latches from the record's R, A, B and prescaler field, each kept to its
// field's width (init leaves 8 in the prescaler field: code 0).
void buildLatches(ADF4106Record* record) {
  record->rCounter = (record->rCounter & ~kRMask) | ((record->R << 2) & kRMask);
  // A = 4 and B = 12 give 0x10 and 0xC00, which with the select bits 01 makes 0xC11.
  record->nCounter = (record->nCounter & ~(kAMask | kBMask)) | ((record->A << 2) & kAMask) | ((record->B << 8) & kBMask);
  record->funcLatch = (record->funcLatch & ~kPrescalerMask) | ((record->prescaler & 3) << kPrescalerShift);
}

// The function latch goes out too because it carries the prescaler, without which the new A and B
// would stand for a different N.
int writeAll(ADF4106Record* record) {
  int result = ADF4106_writeNCounter(record);
  keepFirst(result, ADF4106_writeRCounter(record));
  keepFirst(result, ADF4106_writeFuncLatch(record));
  return result;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Prescaler: the smallest P whose output stays below 325 MHz. R and N: the
// lcm quotients (f_ref / g and f_rf / g, no product formed), doubled until A
// and B fit (A <= 62, 4 <= B <= 8190, B >= A) while R stays below 16,383.
void calculate(ADF4106Record* record) {
  // Only the integer hertz are used. The setters have checked that both are above zero, so gcd
  // cannot return 0.
  const uint64_t ref = static_cast<uint64_t>(record->f_ref.integer);
  const uint64_t rf = static_cast<uint64_t>(record->f_rf.integer);
  // k is the prescaler code and P = 8 << k. For 6 GHz, P = 8 gives 750 MHz and P = 16 gives 375
  // MHz, both too high; P = 32 gives 187.5 MHz, so k = 2. The code stops at 3 even if the output
  // is still above the limit.
  uint32_t k = 0;
  while (k < 3 && rf / (uint64_t{8} << k) >= kPrescalerInputMax) ++k;
  const uint64_t g = gcd(rf, ref);
  uint64_t R = ref / g;
  uint64_t N = rf / g;
  // With 100 MHz and 1 GHz, R = 1 and N = 10, and P is 8. N = 10 gives B = 1 and N = 20 gives B =
  // 2, both too small; N = 40 gives B = 5 and A = 0, so R ends at 4 and both sides compare at 25
  // MHz.
  while (R < kRLimit) {
    const uint64_t B = N >> (k + 3);
    // P is a power of two, so the shift is N / P and this mask is N % P.
    const uint64_t A = N & ((uint64_t{8} << k) - 1);
    // B >= A is needed because a dual-modulus counter spends A of its B cycles on P + 1. The limit
    // on A matters only for P = 64, as smaller prescalers leave at most 31.
    if (A < 63 && B > 3 && B < 8191 && B >= A) {
      record->R = static_cast<uint32_t>(R);
      record->N = static_cast<uint32_t>(N);
      record->A = static_cast<uint32_t>(A);
      record->B = static_cast<uint32_t>(B);
      record->prescaler = k;
      break;
    }
    if (B >= 8191) break;  // doubling only makes B larger
    R <<= 1;
    N <<= 1;
  }
  // k reaches the record only together with a fitting A and B, so after a failed search the
  // latches are rebuilt from a matching older set.
  buildLatches(record);
}

// 1025 is 0x401: B = 4 in bits 8-20, A = 0 and the select bits 01.
void setDefaults(ADF4106Record* record, uint32_t funcLatch) {
  record->A = 0;
  record->B = 4;
  record->prescaler = 8;
  record->R = 1;
  record->rCounter = 4;
  record->nCounter = 1025;
  record->funcLatch = funcLatch;
  record->f_ref = tq_freq{1'000'000'000, 0};
  record->f_rf = tq_freq{1'000'000'000, 0};
}

int writeFunction(ADF4106Record* record, uint32_t bits, bool on) {
  record->funcLatch = on ? (record->funcLatch | bits) : (record->funcLatch & ~bits);
  return ADF4106_writeFuncLatch(record);
}

}  // namespace

int ADF4106_writeFuncLatch(ADF4106Record* record) {
  return sendLatch(record, record->funcLatch, "writing FUNCTION latch failed for");
}

int ADF4106_writeRCounter(ADF4106Record* record) {
  return sendLatch(record, record->rCounter, "writing R counter failed for");
}

int ADF4106_writeNCounter(ADF4106Record* record) {
  return sendLatch(record, record->nCounter, "writing N counter failed for");
}

// Address first, since each transfer reads it. The counters are loaded under reset, and clearing
// that bit comes last.
int ADF4106_init(ADF4106Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  setDefaults(record, 0x1F8006);
  int result = ADF4106_writeFuncLatch(record);
  keepFirst(result, ADF4106_writeRCounter(record));
  keepFirst(result, ADF4106_writeNCounter(record));
  keepFirst(result, writeFunction(record, kCounterReset, false));
  return result;
}

int ADF4106_setDefaultValues(ADF4106Record* record) {
  setDefaults(record, 0x1F8002);
  return 0;
}

// Both checks come before the store, so a refused frequency changes neither the record nor the
// chip.
int ADF4106_setPLLRf(ADF4106Record* record, tq_freq f_rf) {
  // The divider search divides by both frequencies.
  if (f_rf.integer <= 0 || record->f_ref.integer <= 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->f_rf = f_rf;
  calculate(record);
  return writeAll(record);
}

int ADF4106_setPLLRef(ADF4106Record* record, tq_freq f_ref) {
  if (f_ref.integer <= 0 || record->f_rf.integer <= 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->f_ref = f_ref;
  calculate(record);
  return writeAll(record);
}

// N = 1000 splits into B = 15 and A = 40, since 15 * 64 + 40 = 1000.
int ADF4106_setManualRNConfig(ADF4106Record* record, uint32_t R, uint32_t N) {
  uint32_t B = N / 64;
  uint32_t A = N % 64;
  if (B > 8191) {
    B = 8191;
    A = N - 8191 * 64;
  }
  // A beyond its 6 bits would spill into B's field.
  A &= 0x3F;
  record->R = R;
  record->A = A;
  record->B = B;
  // Recomputed from the limited counters, so it can differ from the argument: 524288 is limited to
  // B = 8191 and A = 0, which is 524224.
  record->N = A + 64 * B;
  record->prescaler = 3;
  buildLatches(record);
  return writeAll(record);
}

// Leaves the stored frequencies alone, so the next successful search overwrites this R.
int ADF4106_setRDivider(ADF4106Record* record, uint32_t R) {
  record->R = R;
  record->rCounter = (record->rCounter & ~kRMask) | ((R << 2) & kRMask);
  return writeAll(record);
}

// The argument is the modulus but the record keeps its code: 32 becomes 2, which sets bit 23 of
// the function latch.
int ADF4106_setNDivider(ADF4106Record* record, uint32_t A, uint32_t B, uint32_t prescaler) {
  uint32_t code = 0;
  if (prescaler == 16) code = 1;
  if (prescaler == 32) code = 2;
  if (prescaler == 64) code = 3;
  record->A = A;
  record->B = B;
  record->prescaler = code;
  record->nCounter = (record->nCounter & ~(kAMask | kBMask)) | ((A << 2) & kAMask) | ((B << 8) & kBMask);
  record->funcLatch = (record->funcLatch & ~kPrescalerMask) | (code << kPrescalerShift);
  return writeAll(record);
}

int ADF4106_setCPPolarity(ADF4106Record* record, uint32_t on) { return writeFunction(record, kPolarity, on != 0); }

// Only the low three bits of mux count, so 9 selects the same output as 1.
int ADF4106_setMUX(ADF4106Record* record, uint32_t mux) {
  record->funcLatch = (record->funcLatch & ~(7u << kMuxShift)) | ((mux & 7) << kMuxShift);
  return ADF4106_writeFuncLatch(record);
}

int ADF4106_powerUp(ADF4106Record* record) { return writeFunction(record, kPowerDown, false); }
int ADF4106_powerDown(ADF4106Record* record) { return writeFunction(record, kPowerDown, true); }
int ADF4106_setCpPinOutput(ADF4106Record* record) { return writeFunction(record, kThreeState, false); }
int ADF4106_setCpPinThreeState(ADF4106Record* record) { return writeFunction(record, kThreeState, true); }

// P shows the stored field, which after a search is the code: 2 stands for 32/33. The latch values
// are the record's images, not read from the chip.
int ADF4106_printInfo(const ADF4106Record* record) {
  std::printf("ADF4106: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tf_ref = %llu\n", static_cast<unsigned long long>(record->f_ref.integer));
  std::printf("\tf_rf = %llu\n", static_cast<unsigned long long>(record->f_rf.integer));
  std::printf("\tR = %u\tA = %u\tB = %u\tP = %u\t(N=BP+A)\n", record->R, record->A, record->B, record->prescaler);
  std::printf("\tr_counter = 0x%X\n", record->rCounter);
  std::printf("\tn_counter = 0x%X\n", record->nCounter);
  std::printf("\tfunc_latch = 0x%X\n", record->funcLatch);
  std::printf("\n");
  return 0;
}
