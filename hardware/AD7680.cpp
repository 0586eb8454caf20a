/*
 * Takes ADC readings over SPI: both entry points share readValue, which replaces the cached value
 * only after a good receive.
 */
#include "hardware/AD7680.h"

#include "hardware/tqspi.h"

namespace {

int readValue(AD7680Record* record) {
  uint8_t frame[3] = {};
  if (tqspiRecv(record->address, 0, sizeof frame, 0, frame) != 0) return -1;
  uint32_t word = frame[0] | (uint32_t{frame[1]} << 8) | (uint32_t{frame[2]} << 16);
  // Bytes arrive low first: 0x20, 0, 0 decodes to 1.
  record->value = static_cast<uint16_t>(word >> 5);
  return 0;
}

}  // namespace

int AD7680_init(AD7680Record* record, uint32_t address) {
  record->address = address;
  return readValue(record);
}

uint16_t AD7680_getValue(AD7680Record* record) {
  readValue(record);
  return record->value;
}
