/*
 * Sets a single wiper by code or by resistance: both setters reduce their argument to one byte in
 * the record, and AD5290_writeValue sends that byte. AD5290_getResistanceWB reverses the
 * conversion from the cached code without touching the bus.
 */
#include "hardware/AD5290.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {
constexpr uint32_t kFullCode = 255;
}

int AD5290_init(AD5290Record* record, uint32_t address, uint32_t board, uint32_t resistance) {
  record->address = address;
  record->board = board;
  record->resistance = resistance;
  record->wiperResistance = 50;
  return AD5290_setResistanceWB(record, 10000);
}

int AD5290_setValueWB(AD5290Record* record, int32_t code) {
  // The cast makes a negative code a huge unsigned one, so the same comparison catches both ends:
  // -1 becomes 255.
  uint32_t c = static_cast<uint32_t>(code);
  record->code = static_cast<uint8_t>(c >= kFullCode ? kFullCode : c);
  return AD5290_writeValue(record);
}

int AD5290_setResistanceWB(AD5290Record* record, uint32_t ohms) {
  uint64_t w3 = 3ull * record->wiperResistance;
  uint64_t e = record->resistance;
  // Refused before the cached code changes and before anything is sent.
  if (e == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  uint32_t code;
  // Also keeps ohms - w3 from wrapping below zero in the last branch, where the quotient stays
  // under 255 and so fits the byte.
  if (ohms <= w3)
    code = 0;
  else if (ohms >= e + record->wiperResistance)
    code = kFullCode;
  else
    code = static_cast<uint32_t>((ohms - w3) * kFullCode / e);
  record->code = static_cast<uint8_t>(code);
  return AD5290_writeValue(record);
}

uint32_t AD5290_getResistanceWB(const AD5290Record* record) {
  uint64_t e = record->resistance;
  // Both conversions round down, so a round trip can come back lower. With e = 100000 and a wiper
  // resistance of 50, 10000 ohms gives code 9850 * 255 / 100000 = 25, which reads back as 150 +
  // 9803 = 9953 ohms.
  return static_cast<uint32_t>(3ull * record->wiperResistance + e * record->code / kFullCode);
}

int AD5290_writeValue(AD5290Record* record) {
  uint8_t frame[1] = {record->code};
  return tqspiSend(record->address, sizeof frame, 0, frame);
}

int AD5290_printInfo(const AD5290Record* record) {
  std::printf("AD5290: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tmaximum Resistance = %d\n", static_cast<int>(record->resistance));
  std::printf("\tDAC value = %u\n", static_cast<unsigned>(record->code));
  std::printf("\n");
  return 0;
}
