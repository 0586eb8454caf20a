/*
 * Keeps the step count in the record and sends it as one inverted byte; initialisers and setters
 * change the record first and then call HMC624_writeValue, the one place that transmits. A failed
 * transfer does not roll the count back, so after -1 the record holds the requested value, and
 * HMC624_writeValue can send it again.
 */
#include "hardware/HMC624.h"

#include <cstdio>

#include "hardware/tqspi.h"

namespace {
constexpr uint32_t kMaxSteps = 63;
}

int HMC624_init(HMC624Record* record, uint32_t address, uint32_t board) {
  tqspi_addSlave(address, "HMC624");
  record->address = address;
  record->board = board;
  record->flags = 0;
  record->attenuation = 0;
  return HMC624_writeValue(record);
}

int HMC624_initInvertedLE(HMC624Record* record, uint32_t address, uint32_t board) {
  tqspi_addSlave(address, "HMC624 inv LE");
  record->address = address;
  record->board = board;
  record->attenuation = 0;
  // Stored before the write below, because that first transfer already takes its mode from the
  // record.
  record->flags = TQKO_SPI_FLAG_LOAD;
  return HMC624_writeValue(record);
}

int HMC624_setAttenuation(HMC624Record* record, uint32_t steps) {
  record->attenuation = steps > kMaxSteps ? kMaxSteps : steps;
  return HMC624_writeValue(record);
}

int HMC624_increaseAttenuation(HMC624Record* record) {
  if (record->attenuation >= kMaxSteps) return 0;
  ++record->attenuation;
  return HMC624_writeValue(record);
}

int HMC624_decreaseAttenuation(HMC624Record* record) {
  if (record->attenuation == 0) return 0;
  --record->attenuation;
  return HMC624_writeValue(record);
}

uint32_t HMC624_getAttenuation(const HMC624Record* record) { return record->attenuation; }

int HMC624_writeValue(HMC624Record* record) {
  // The cast keeps the low byte of the 32-bit complement: 0 steps send 0xFF, 63 steps send 0xC0.
  // The two bits above the 6-bit count go out as ones.
  uint8_t frame[1] = {static_cast<uint8_t>(~record->attenuation)};
  if (tqspiSend(record->address, sizeof frame, record->flags, frame) == 0) return 0;
  std::fprintf(stderr, "ERROR - %s: HMC624\n", "writing value failed for");
  std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
  return -1;
}

int HMC624_printInfo(const HMC624Record* record) {
  std::printf("HMC624: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tvalue = 0x%X ( x 0.5dB)\n", record->attenuation);
  std::printf("\n");
  return 0;
}
