/*
 * Turns a wanted wiper-to-B resistance into a 10-bit code, joins it with the load command of one
 * of the two wipers and sends the result as a 3-byte SPI frame. Both setters go through setWiper,
 * which checks, computes, caches and sends in that order. AD5235_init has to run first, because
 * the calculation reads the resistances it stores. The getters and the report work from the record
 * alone.
 */
#include "hardware/AD5235.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint32_t kFullCode = 1023;
// The command sits in bits 16-23, clear of the code, so the two can be joined with OR: code 39 for
// wiper 1 is sent as 0xB00027.
constexpr uint32_t kLoadRdac1 = 0xB00000;
constexpr uint32_t kLoadRdac2 = 0xB10000;

// The cache is written before the transfer, so after a failed send it holds the word that was
// attempted. A refusal leaves it as it was.
int setWiper(AD5235Record* record, uint32_t* cached, uint32_t command, uint32_t ohms) {
  // Without an end-to-end resistance no code means anything.
  if (record->resistance == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  *cached = command | AD5235_calcValueRWB(record, ohms);
  return AD5235_writeValue(record, *cached);
}

}  // namespace

int AD5235_init(AD5235Record* record, uint32_t addressRead, uint32_t addressWrite, uint32_t board,
                uint32_t resistance) {
  record->addressRead = addressRead;
  record->addressWrite = addressWrite;
  record->board = board;
  record->resistance = resistance;
  record->wiperResistance = 50;
  record->tolerance = 0;
  // The second wiper is set even if the first one fails; the first error is the one returned.
  // Address and resistances must be stored by now, as both calls use them.
  int r1 = AD5235_setResistanceWB1(record, 1023);
  int r2 = AD5235_setResistanceWB2(record, 1023);
  return r1 != 0 ? r1 : r2;
}

int AD5235_setResistanceWB1(AD5235Record* record, uint32_t ohms) {
  return setWiper(record, &record->rdac1, kLoadRdac1, ohms);
}

int AD5235_setResistanceWB2(AD5235Record* record, uint32_t ohms) {
  return setWiper(record, &record->rdac2, kLoadRdac2, ohms);
}

uint32_t AD5235_calcValueRWB(const AD5235Record* record, uint32_t ohms) {
  uint64_t w = record->wiperResistance;
  uint64_t e = record->resistance;
  // Must come before the subtraction below, which is unsigned and would wrap for ohms < w. With e
  // = 0 one of these two tests returns, so the division does not see a zero divisor.
  if (ohms <= w) return 0;
  // Past this test ohms - w is below e, so the quotient is at most 1023. Example: e = 25000, w =
  // 50, ohms = 1023 gives 973 * 1024 / 25000 = 39, rounded down.
  if (ohms >= e + w) return kFullCode;
  // 64-bit product: (R - W) * 1024 leaves 32 bits for resistances above 4 Mohm.
  return static_cast<uint32_t>(((ohms - w) << 10) / e) & kFullCode;
}

int AD5235_writeValue(AD5235Record* record, uint32_t word) {
  // Least significant byte first, which puts the command byte last in the buffer.
  uint8_t frame[3] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16)};
  if (tqspiSend(record->addressWrite, sizeof frame, 0, frame) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: AD5235\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress (Read): %u\n", record->addressRead);
  std::fprintf(stderr, "\taddress (Write): %u\n", record->addressWrite);
  return -1;
}

uint32_t AD5235_getMaxResistance(const AD5235Record* record) { return record->resistance; }

uint32_t AD5235_getMinResistance(const AD5235Record* record) { return record->wiperResistance; }

int AD5235_readTolerance(AD5235Record* record) {
  record->tolerance = 0;
  return 0;
}

int AD5235_printInfo(const AD5235Record* record) {
  std::printf("AD5235: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress (Read) = %u\n", record->addressRead);
  std::printf("\taddress (Write) = %u\n", record->addressWrite);
  std::printf("\tmaximum Resistance = %d\n", static_cast<int>(record->resistance));
  std::printf("\ttolerance [Promille]=   %d\n", static_cast<int>(record->tolerance));
  std::printf("\n");
  return 0;
}
