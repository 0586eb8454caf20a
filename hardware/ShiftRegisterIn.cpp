/*
 * Holds the chain's output image in a 64-bit number and sends it whole through SRI_writeValue. The
 * preset functions edit the image only, so several changes can be gathered and sent in one
 * transfer; the set, clear and change functions are the same edits followed by a write. SRI_init
 * has to run first, as it sets the byte count that limits both edits by byte and the transfer.
 */
#include "hardware/ShiftRegisterIn.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint32_t kMaxBytes = 8;

uint8_t imageByte(uint64_t value, uint32_t index) { return static_cast<uint8_t>(value >> (8 * index)); }

// Merges the masked bits into one image byte: with byte 0xA5, mask 0x0F and value 0x3C the result
// is 0xAC. False means the index lies outside the chain and the image is unchanged, which lets
// SRI_changeByte skip the transfer.
bool presetChangeByte(ShiftRegisterInRecord* record, uint32_t index, uint8_t mask, uint8_t value) {
  if (index >= record->count || index >= kMaxBytes) return false;
  uint32_t shift = 8 * index;
  uint8_t byte = static_cast<uint8_t>((imageByte(record->value, index) & ~mask) | (value & mask));
  // Both operands are widened to 64 bits before the shift, since index 4 and above shifts by 32 or
  // more, too far for an int.
  record->value = (record->value & ~(uint64_t{0xFF} << shift)) | (uint64_t{byte} << shift);
  return true;
}

}  // namespace

int SRI_init(ShiftRegisterInRecord* record, uint32_t address, uint32_t board, const uint8_t* initial,
             uint32_t count) {
  tqspi_addSlave(address, "ShiftRegisterIn");
  record->address = address;
  record->board = board;
  record->value = 0;
  if (count > kMaxBytes) {
    // The image holds 8 bytes; a longer chain cannot be driven.
    record->count = 0;
    return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
  record->count = count;
  // A null pointer ends the loop at once and leaves the image at zero.
  for (uint32_t i = 0; initial && i < count; ++i) record->value |= uint64_t{initial[i]} << (8 * i);
  return SRI_writeValue(record);
}

int SRI_setBit(ShiftRegisterInRecord* record, uint32_t n) {
  SRI_presetSetBit(record, n);
  return SRI_writeValue(record);
}

int SRI_clearBit(ShiftRegisterInRecord* record, uint32_t n) {
  SRI_presetClearBit(record, n);
  return SRI_writeValue(record);
}

uint32_t SRI_getBit(const ShiftRegisterInRecord* record, uint32_t n) {
  // The range check also keeps the shift defined; shifting a 64-bit value by 64 or more is not.
  return n < 64 ? static_cast<uint32_t>((record->value >> n) & 1) : 0;
}

int SRI_changeByte(ShiftRegisterInRecord* record, uint32_t index, uint8_t mask, uint8_t value) {
  if (!presetChangeByte(record, index, mask, value)) return 0;
  return SRI_writeValue(record);
}

int SRI_setValue(ShiftRegisterInRecord* record, uint64_t value) {
  // Bits beyond the chain stay in the image and are returned by SRI_getValue, but SRI_writeValue
  // does not send them.
  record->value = value;
  return SRI_writeValue(record);
}

uint64_t SRI_getValue(const ShiftRegisterInRecord* record) { return record->value; }

void SRI_presetSetBit(ShiftRegisterInRecord* record, uint32_t n) {
  if (n < 64) record->value |= uint64_t{1} << n;
}

void SRI_presetClearBit(ShiftRegisterInRecord* record, uint32_t n) {
  if (n < 64) record->value &= ~(uint64_t{1} << n);
}

void SRI_presetChangeByte(ShiftRegisterInRecord* record, uint32_t index, uint8_t mask, uint8_t value) {
  presetChangeByte(record, index, mask, value);
}

int SRI_applyPreset(ShiftRegisterInRecord* record) { return SRI_writeValue(record); }

int SRI_writeValue(ShiftRegisterInRecord* record) {
  uint8_t bytes[kMaxBytes];
  // Limits the count to the local buffer even if the record's field was changed after SRI_init.
  uint32_t count = record->count <= kMaxBytes ? record->count : kMaxBytes;
  for (uint32_t i = 0; i < count; ++i) bytes[i] = imageByte(record->value, i);
  if (tqspiSend(record->address, count, 0, bytes) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: Shift Register\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
  return -1;
}

int SRI_printInfo(const ShiftRegisterInRecord* record) {
  std::printf("Shift Register: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tbytes = %u\n", record->count);
  std::printf("\tvalue = 0X|");
  for (uint32_t i = record->count <= kMaxBytes ? record->count : kMaxBytes; i-- > 0;)
    std::printf("%X|", static_cast<unsigned>(imageByte(record->value, i)));
  std::printf("\n\n");
  return 0;
}
