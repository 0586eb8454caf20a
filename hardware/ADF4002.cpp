/*
 * Derives the R and N dividers of a phase-locked loop from its two input frequencies and sends
 * them over SPI. The record holds an image of each 24-bit latch, and every change edits the image
 * first and then sends that whole latch, so the untouched bits keep their values. A frequency
 * setter stores its input, after which calculate works out both dividers, merges them into the
 * counter images and writes them. Sequences of writes carry on after a failed transfer and answer
 * with the first error.
 */
#include "hardware/ADF4002.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint32_t kCounterReset = 1u << 2;
constexpr uint32_t kPowerDown = 1u << 3;
constexpr uint32_t kMuxShift = 4;
constexpr uint32_t kPolarity = 1u << 7;
// The masks start at bit 2 and bit 8, so the two select bits survive each merge; R has 14 bits (up
// to 16383) and N has 13 (up to 8191).
constexpr uint32_t kRMask = 0x3FFFu << 2;
constexpr uint32_t kNMask = 0x1FFFu << 8;
constexpr uint64_t kComparisonMax = 5'000'000;

void printError(const ADF4002Record* record, const char* step) {
  std::fprintf(stderr, "ERROR - %s: ADF4002\n", step);
  std::fprintf(stderr, "\tIC: %p\n", static_cast<const void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
}

// 24-bit frame: the buffer holds the latch least significant byte first.
int sendLatch(ADF4002Record* record, uint32_t latch, const char* step) {
  const uint8_t buffer[3] = {static_cast<uint8_t>(latch), static_cast<uint8_t>(latch >> 8),
                             static_cast<uint8_t>(latch >> 16)};
  if (tqspiSend(record->address, 3, 0, buffer) != 0) {
    printError(record, step);
    return -1;
  }
  return 0;
}

// The step argument is evaluated before the call, so its transfer takes place even when result
// already holds an error.
void keepFirst(int& result, int step) {
  if (result == 0) result = step;
}

// R = 1 gives latch 4. The mask keeps a larger R out of the bits above 15, while record->R keeps
// the value as passed.
void putR(ADF4002Record* record, uint32_t R) {
  record->R = R;
  record->rCounter = (record->rCounter & ~kRMask) | ((R << 2) & kRMask);
}

void putN(ADF4002Record* record, uint32_t N) {
  record->N = N;
  record->nCounter = (record->nCounter & ~kNMask) | ((N << 8) & kNMask);
}

// Euclid's algorithm; calculate passes two positive values, so the answer is at least 1 and can be
// divided by.
uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Smallest R and N with f_ref / R = f_clk / N, doubled until both comparison
// frequencies are at most 5 MHz. R = f_ref / g and N = f_clk / g are the lcm
// quotients without forming the (overflowing) product.
int calculate(ADF4002Record* record) {
  // Only whole hertz enter the search; the fraction stays in the record without affecting R or N.
  const uint64_t ref = static_cast<uint64_t>(record->f_ref.integer);
  const uint64_t clk = static_cast<uint64_t>(record->f_clk.integer);
  uint64_t R = 1, N = 1;
  if (ref != clk) {
    const uint64_t g = gcd(clk, ref);
    R = ref / g;
    N = clk / g;
  }
  // With 10 MHz on f_ref and 100 MHz on f_clk, g is 10 MHz, so R = 1 and N = 10. The 10 MHz
  // comparison frequency is too high, and one doubling gives R = 2 and N = 20 at 5 MHz. Doubling
  // both keeps their ratio.
  while (ref / R > kComparisonMax || clk / N > kComparisonMax) {
    R <<= 1;
    N <<= 1;
  }
  putR(record, static_cast<uint32_t>(R));
  putN(record, static_cast<uint32_t>(N));
  int result = ADF4002_writeNCounter(record);
  keepFirst(result, ADF4002_writeRCounter(record));
  return result;
}

// The literals are R = 1 and N = 1 already merged with their select bits: 1 << 2 is 4, and (1 <<
// 8) + 1 is 257. calculate does not run here.
void setDefaults(ADF4002Record* record, uint32_t funcLatch) {
  record->rCounter = 4;
  record->nCounter = 257;
  record->funcLatch = funcLatch;
  record->R = 1;
  record->N = 1;
  record->f_ref = tq_freq{100'000'000, 0};
  record->f_clk = tq_freq{100'000'000, 0};
}

int writeFunction(ADF4002Record* record, uint32_t bits, bool on) {
  record->funcLatch = on ? (record->funcLatch | bits) : (record->funcLatch & ~bits);
  return ADF4002_writeFuncLatch(record);
}

}  // namespace

int ADF4002_writeFuncLatch(ADF4002Record* record) {
  return sendLatch(record, record->funcLatch, "writing FUNCTION latch failed for");
}

int ADF4002_writeRCounter(ADF4002Record* record) {
  return sendLatch(record, record->rCounter, "writing R counter failed for");
}

int ADF4002_writeNCounter(ADF4002Record* record) {
  return sendLatch(record, record->nCounter, "writing N counter failed for");
}

// The address must be stored before the first write, because sendLatch reads it. Both counters are
// loaded while the reset bit is set, and the last write releases them by turning 0x1F8006 into
// 0x1F8002.
int ADF4002_init(ADF4002Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  setDefaults(record, 0x1F8006);
  int result = ADF4002_writeFuncLatch(record);
  keepFirst(result, ADF4002_writeRCounter(record));
  keepFirst(result, ADF4002_writeNCounter(record));
  keepFirst(result, writeFunction(record, kCounterReset, false));
  return result;
}

int ADF4002_setDefaultValues(ADF4002Record* record) {
  setDefaults(record, 0x1F8002);
  return 0;
}

// The stored frequencies stay as they are and the 5 MHz limit is not applied; the next accepted
// frequency setter replaces these dividers.
int ADF4002_setManualRNConfig(ADF4002Record* record, uint32_t R, uint32_t N) {
  putR(record, R);
  putN(record, N);
  int result = ADF4002_writeNCounter(record);
  keepFirst(result, ADF4002_writeRCounter(record));
  return result;
}

int ADF4002_setCPPolarity(ADF4002Record* record, uint32_t on) { return writeFunction(record, kPolarity, on != 0); }

int ADF4002_setMUX(ADF4002Record* record, uint32_t mux) {
  record->funcLatch = (record->funcLatch & ~(7u << kMuxShift)) | ((mux & 7) << kMuxShift);
  return ADF4002_writeFuncLatch(record);
}

int ADF4002_powerUp(ADF4002Record* record) { return writeFunction(record, kPowerDown, false); }
int ADF4002_powerDown(ADF4002Record* record) { return writeFunction(record, kPowerDown, true); }

int ADF4002_setPLLRef(ADF4002Record* record, tq_freq f_ref) {
  // The divider search divides by both frequencies.
  if (f_ref.integer <= 0 || record->f_clk.integer <= 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->f_ref = f_ref;
  return calculate(record);
}

int ADF4002_setPLLClk(ADF4002Record* record, tq_freq f_clk) {
  if (f_clk.integer <= 0 || record->f_ref.integer <= 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->f_clk = f_clk;
  return calculate(record);
}

// Points into the record itself, so a change made through it reaches neither R and N nor the chip
// until a setter runs.
tq_freq* ADF4002_getPLLRef(ADF4002Record* record) { return &record->f_ref; }

int ADF4002_printInfo(const ADF4002Record* record) {
  std::printf("ADF4002: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tf_ref = %llu\n", static_cast<unsigned long long>(record->f_ref.integer));
  std::printf("\tf_clk = %llu\n", static_cast<unsigned long long>(record->f_clk.integer));
  std::printf("\tR = %u\tN = %u\n", record->R, record->N);
  std::printf("\tr_counter = 0x%X\n", record->rCounter);
  std::printf("\tn_counter = 0x%X\n", record->nCounter);
  std::printf("\tfunc_latch = 0x%X\n", record->funcLatch);
  std::printf("\n");
  return 0;
}
