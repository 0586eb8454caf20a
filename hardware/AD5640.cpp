/*
 * Serves a 14-bit and a 16-bit DAC from one record, whose type decides the code width, the place
 * of the power-down bits and the frame length. Both value setters scale their argument to the chip
 * and hand it to store, which limits, caches and sends it. AD5640_setOpMode changes just the bits
 * above the cached code and sends the word again.
 */
#include "hardware/AD5640.h"

#include <cstdio>

#include "hardware/tqspi.h"

namespace {

bool is5660(const AD5640Record* record) { return record->type == AD5640_TYPE_AD5660; }
uint32_t codeBits(const AD5640Record* record) { return is5660(record) ? 16 : 14; }
// 0x3FFF for the AD5640 and 0xFFFF for the AD5660; also used as the mask that separates the code
// from the power-down bits.
uint32_t fullScale(const AD5640Record* record) { return (1u << codeBits(record)) - 1; }

int store(AD5640Record* record, uint64_t code) {
  uint32_t full = fullScale(record);
  // Replaces the whole word, so setting a value also clears the power-down bits.
  record->word = code > full ? full : static_cast<uint32_t>(code);
  return AD5640_writeValue(record);
}

}  // namespace

int AD5640_init(AD5640Record* record, uint32_t address, uint32_t board) {
  tqspi_addSlave(address, "AD5640 DAC");
  record->address = address;
  record->board = board;
  // Must be set before the first write, which depends on it for width and length.
  record->type = AD5640_TYPE_AD5640;
  return AD5640_setValue(record, 0);
}

int AD5660_init(AD5640Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  record->type = AD5640_TYPE_AD5660;
  return AD5640_setValue(record, 0);
}

int AD5640_setValue(AD5640Record* record, uint32_t code) {
  // 64-bit so that a huge code cannot wrap below full scale.
  return store(record, is5660(record) ? uint64_t{code} * 4 : code);
}

int AD5640_setValue16(AD5640Record* record, uint32_t value) {
  // 0x8000 stays 0x8000 on the AD5660 and becomes 0x2000 on the AD5640, half scale on both.
  return store(record, is5660(record) ? value : value >> 2);
}

int AD5640_setOpMode(AD5640Record* record, uint32_t mode) {
  // Drops the old mode first, so modes do not accumulate. Mode 1 then adds 0x4000 on the AD5640 or
  // 0x10000 on the AD5660.
  uint32_t word = record->word & fullScale(record);
  if (mode >= 1 && mode <= 3) word |= mode << codeBits(record);
  record->word = word;
  return AD5640_writeValue(record);
}

// On the AD5640 these 16 bits include the power-down bits: code 0 in mode 3 reads 0xC000. On the
// AD5660 they are the code alone.
uint16_t AD5640_getValue(const AD5640Record* record) { return static_cast<uint16_t>(record->word); }

int AD5640_reset(AD5640Record* record) { return AD5640_setValue(record, 0); }

int AD5640_writeValue(AD5640Record* record) {
  uint32_t word = record->word;
  uint8_t frame[3] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16)};
  // The AD5660 needs the third byte because its power-down bits are bits 16 and 17 of the word.
  uint32_t length = is5660(record) ? 3 : 2;
  if (tqspiSend(record->address, length, TQKO_SPI_FLAG_CPOL_LOW, frame) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: AD5640\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
  return -1;
}

int AD5640_printInfo(const AD5640Record* record) {
  std::printf("AD5640: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tvalue = 0x%X\n", record->word & fullScale(record));
  std::printf("\n");
  return 0;
}
