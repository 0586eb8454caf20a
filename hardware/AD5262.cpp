/*
 * Drives the two wipers either by raw code or by resistance, which is first converted to a code.
 * Each setter limits the value, marks it with the wiper select bit, caches the word in the record
 * and sends it as two bytes. The raw-code path does not use the configured resistance, while the
 * resistance path refuses to work when it is 0. AD5262_init sends nothing and leaves both cached
 * words alone, so the getters and the report are meaningful only after a setter has run.
 */
#include "hardware/AD5262.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint32_t kFullCode = 255;
// Bit 8, just above the 8-bit code: code 128 for wiper 2 is the word 0x180.
constexpr uint32_t kWiper2 = 0x100;

uint32_t limitCode(int32_t code) {
  uint32_t c = static_cast<uint32_t>(code);  // negative codes land above 255
  return c >= kFullCode ? kFullCode : c;
}

}  // namespace

int AD5262_init(AD5262Record* record, uint32_t address, uint32_t board, uint32_t resistance) {
  record->address = address;
  record->board = board;
  record->resistance = resistance;
  record->wiperResistance = 60;
  // The fields are stored even when the error is returned, so setting raw codes still works
  // afterwards.
  return resistance == 0 ? SCPI_ERROR_ILLEGAL_PARAMETER_VALUE : 0;
}

int AD5262_setValueWB1(AD5262Record* record, int32_t code) {
  record->wiper1 = limitCode(code);
  return AD5262_writeValue(record, record->wiper1);
}

int AD5262_setValueWB2(AD5262Record* record, int32_t code) {
  record->wiper2 = limitCode(code) | kWiper2;
  return AD5262_writeValue(record, record->wiper2);
}

// The mask matters for wiper 2, whose cached word also carries the select bit; here it keeps the
// two getters alike.
uint32_t AD5262_getValueWB1(const AD5262Record* record) { return record->wiper1 & 0xFF; }

uint32_t AD5262_getValueWB2(const AD5262Record* record) { return record->wiper2 & 0xFF; }

int AD5262_setResistanceWB1(AD5262Record* record, uint32_t ohms) {
  if (record->resistance == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->wiper1 = AD5262_calcValueRWB(record, ohms);
  return AD5262_writeValue(record, record->wiper1);
}

int AD5262_setResistanceWB2(AD5262Record* record, uint32_t ohms) {
  if (record->resistance == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->wiper2 = AD5262_calcValueRWB(record, ohms) | kWiper2;
  return AD5262_writeValue(record, record->wiper2);
}

uint32_t AD5262_calcValueRWB(const AD5262Record* record, uint32_t ohms) {
  uint64_t w = record->wiperResistance;
  uint64_t e = record->resistance;
  // Keeps the unsigned subtraction below from wrapping.
  if (ohms <= w) return 0;
  if (ohms >= e + w) return kFullCode;
  // The operands are 64-bit, so the shift cannot overflow. Since ohms - w is below e here, the
  // result is at most 255: e = 20000, w = 60, ohms = 10060 gives 10000 * 256 / 20000 = 128.
  return static_cast<uint32_t>(((ohms - w) << 8) / e) & kFullCode;
}

int AD5262_writeValue(AD5262Record* record, uint32_t word) {
  uint8_t frame[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  // The transfer result is passed on as it is, with no error text printed.
  return tqspiSend(record->address, sizeof frame, 0, frame);
}

int AD5262_printInfo(const AD5262Record* record) {
  std::printf("AD5262: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tmaximum Resistance = %d\n", static_cast<int>(record->resistance));
  std::printf("\trdac value 1 = 0x%03X\n", record->wiper1);
  std::printf("\trdac value 2 = 0x%03X\n", record->wiper2);
  std::printf("\n");
  return 0;
}
