/*
 * Builds 16-bit words from a control nibble and a 10-bit code, keeps the latest one in the record
 * and sends it. Reset and code changes share AD5432_writeValue, which sends whatever word the
 * record holds, so the word must be stored before the call.
 */
#include "hardware/AD5432.h"

#include <cstdio>

#include "hardware/tqspi.h"

namespace {
constexpr uint16_t kReset = 0x9000;
constexpr uint16_t kLoadAndUpdate = 0x1000;
}  // namespace

int AD5432_init(AD5432Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  return AD5432_reset(record);
}

int AD5432_reset(AD5432Record* record) {
  record->word = kReset;
  int r1 = AD5432_writeValue(record);
  // Code 0 is sent even if the reset word failed, and the first error is returned. The record ends
  // up holding 0x1000, which reads back as code 0.
  int r2 = AD5432_setValue(record, 0);
  return r1 != 0 ? r1 : r2;
}

int AD5432_setValue(AD5432Record* record, uint32_t code) {
  // A larger code would spill into the control nibble: 1024 << 2 is already 0x1000. The 0 returned
  // here looks the same to a caller as a successful write.
  if (code >= 1024) return 0;
  // The code starts at bit 2: 512 becomes 0x1000 | 0x800 = 0x1800.
  record->word = static_cast<uint16_t>(kLoadAndUpdate | (code << 2));
  return AD5432_writeValue(record);
}

uint32_t AD5432_getValue(const AD5432Record* record) { return (record->word >> 2) & 0x3FFu; }

int AD5432_writeValue(AD5432Record* record) {
  uint8_t frame[2] = {static_cast<uint8_t>(record->word), static_cast<uint8_t>(record->word >> 8)};
  if (tqspiSend(record->address, sizeof frame, TQKO_SPI_FLAG_CPOL_LOW, frame) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: AD5432\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
  return -1;
}

int AD5432_printInfo(const AD5432Record* record) {
  std::printf("AD5432: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  // Shows the data field as sent, four times the code: code 512 prints as 0x800.
  std::printf("\tvalue = 0x%X\n", static_cast<unsigned>(record->word & 0xFFF));
  std::printf("\n");
  return 0;
}
