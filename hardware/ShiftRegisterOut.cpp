/*
 * Reads the chain into the record and presents the bytes as a number or as text. SRO_getValue64
 * and SRO_printInfo both start a new read through SRO_readValue, so each call causes bus traffic.
 * They ignore its result: after a failed receive they deliver the bytes of the previous read, and
 * a caller that must notice the failure has to call SRO_readValue itself.
 */
#include "hardware/ShiftRegisterOut.h"

#include <cstdio>
#include <cstring>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {
// Taken from the record's array, so the limit follows if that array is resized; the 64-bit result
// of SRO_getValue64 still has room for 8 bytes only.
constexpr uint32_t kMaxBytes = sizeof(ShiftRegisterOutRecord::bytes);
}

int SRO_init(ShiftRegisterOutRecord* record, uint32_t address, uint32_t board, uint32_t count) {
  record->address = address;
  record->board = board;
  record->flags = 0;
  if (count > kMaxBytes) {
    // The record holds 8 bytes; a longer chain cannot be read.
    record->count = 0;
    return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
  record->count = count;
  return 0;
}

int SRO_readValue(ShiftRegisterOutRecord* record) {
  uint8_t bytes[kMaxBytes];
  uint32_t count = record->count <= kMaxBytes ? record->count : kMaxBytes;
  // Received into a buffer of its own: a failed receive must not touch the
  // bytes last read.
  if (tqspiRecv(record->address, record->board, count, record->flags, bytes) != 0) {
    std::fprintf(stderr, "ERROR - %s: Shift Register\n", "reading value failed for");
    std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
    std::fprintf(stderr, "\tboard: %u\n", record->board);
    std::fprintf(stderr, "\taddress: %u\n", record->address);
    return -1;
  }
  std::memcpy(record->bytes, bytes, count);
  return 0;
}

uint64_t SRO_getValue64(ShiftRegisterOutRecord* record) {
  SRO_readValue(record);
  uint64_t value = 0;
  uint32_t count = record->count <= kMaxBytes ? record->count : kMaxBytes;
  // Starts at the last byte, which becomes the most significant: bytes {0x34, 0x12} give 0x1234.
  for (uint32_t i = count; i-- > 0;) value = (value << 8) | record->bytes[i];
  return value;
}

int SRO_printInfo(ShiftRegisterOutRecord* record) {
  SRO_readValue(record);
  std::printf("Shift Register: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tbytes = %u\n", record->count);
  std::printf("\tvalue = 0X|");
  uint32_t count = record->count <= kMaxBytes ? record->count : kMaxBytes;
  for (uint32_t i = count; i-- > 0;) std::printf("%X|", static_cast<unsigned>(record->bytes[i]));
  std::printf("\n\n");
  return 0;
}
