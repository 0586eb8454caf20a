/*
 * Takes 14-bit readings over SPI into a caller's record. Init and getValue both go through
 * AD7940_readValue, which replaces the cached value only after a good receive, so the result of
 * getValue alone does not tell a new reading from an old one.
 */
#include "hardware/AD7940.h"

#include <cstdio>

#include "hardware/tqspi.h"

int AD7940_init(AD7940Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  return AD7940_readValue(record);
}

int AD7940_readValue(AD7940Record* record) {
  uint8_t frame[2] = {};
  if (tqspiRecv(record->address, record->board, sizeof frame, TQKO_SPI_FLAG_CPOL_LOW, frame) != 0) {
    std::fprintf(stderr, "ERROR - %s: AD7940\n", "reading value failed for");
    std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
    std::fprintf(stderr, "\tboard: %u\n", record->board);
    std::fprintf(stderr, "\taddress: %u\n", record->address);
    return -1;
  }
  uint32_t word = frame[0] | (uint32_t{frame[1]} << 8);
  // The shift drops bit 0 and the mask drops bit 15: bytes 0xFE, 0x7F give the word 0x7FFE and the
  // value 0x3FFF.
  record->value = static_cast<uint16_t>((word >> 1) & 0x3FFF);
  return 0;
}

uint16_t AD7940_getValue(AD7940Record* record) {
  AD7940_readValue(record);
  return record->value;
}

int AD7940_printInfo(const AD7940Record* record) {
  std::printf("AD7940: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tvalue = %u\n", static_cast<unsigned>(record->value));
  std::printf("\n");
  return 0;
}
