/*
 * Sets two digital potentiometer wipers over SPI. A resistance in ohms becomes an 8-bit code, the
 * code gets its wiper address bits and is cached in the record, and AD8402_writeValue sends it.
 * The cache is updated before the transfer, so after a failure it holds the word that was
 * attempted.
 */
#include "hardware/AD8402.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {
constexpr uint32_t kFullCode = 255;
constexpr uint32_t kWiper2 = 0x100;
}  // namespace

int AD8402_init(AD8402Record* record, uint32_t address, uint32_t board, uint32_t resistance) {
  tqspi_addSlave(address, "AD8402 digital potentiometer");
  record->address = address;
  record->board = board;
  record->resistance = resistance;
  record->wiperResistance = 50;
  // Both wipers are attempted even if the first fails; the first error is the one returned.
  int r1 = AD8402_setResistanceWB1(record, 0);
  int r2 = AD8402_setResistanceWB2(record, 0);
  return r1 != 0 ? r1 : r2;
}

int AD8402_setValueWB1(AD8402Record* record, uint32_t code) {
  record->wiper1 = code & 0xFF;
  return AD8402_writeValue(record, record->wiper1);
}

int AD8402_setValueWB2(AD8402Record* record, uint32_t code) {
  record->wiper2 = (code & 0xFF) | kWiper2;
  return AD8402_writeValue(record, record->wiper2);
}

int AD8402_setResistanceWB1(AD8402Record* record, uint32_t ohms) {
  if (record->resistance == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  return AD8402_setValueWB1(record, AD8402_calcValueRWB(record, ohms));
}

int AD8402_setResistanceWB2(AD8402Record* record, uint32_t ohms) {
  if (record->resistance == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  return AD8402_setValueWB2(record, AD8402_calcValueRWB(record, ohms));
}

// Subtracts the fixed wiper resistance and scales the rest to 256 steps, rounding down. With 10000
// ohms end to end and 50 ohms wiper, 5050 ohms gives 5000 * 256 / 10000 = 128. The 64-bit operands
// keep the shift and the sum e + w from overflowing, and the two range checks keep the quotient
// within 0..255.
uint32_t AD8402_calcValueRWB(const AD8402Record* record, uint32_t ohms) {
  uint64_t w = record->wiperResistance;
  uint64_t e = record->resistance;
  if (ohms <= w) return 0;
  if (ohms >= e + w) return kFullCode;
  return static_cast<uint32_t>(((ohms - w) << 8) / e) & kFullCode;
}

int AD8402_writeValue(AD8402Record* record, uint32_t word) {
  uint8_t frame[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  if (tqspiSend(record->address, sizeof frame, 0, frame) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: AD8402\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
  return -1;
}

int AD8402_printInfo(const AD8402Record* record) {
  std::printf("AD8402: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tmaximum Resistance = %d\n", static_cast<int>(record->resistance));
  std::printf("\n");
  return 0;
}
