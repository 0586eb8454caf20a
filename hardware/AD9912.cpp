#include "hardware/AD9912.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

// Instruction words: bit 15 read, bits 13-14 byte count (3 = streaming),
// bits 0-12 the register the write starts at.
constexpr uint16_t kInstrFtw = 0x61AB;    // streaming, from 0x1AB down
constexpr uint16_t kInstrFsc = 0x240C;    // two bytes, from 0x40C down
constexpr uint16_t kInstrPower = 0x0010;  // one byte
constexpr uint16_t kAddressMask = 0x1FFF;

void printError(const AD9912Record* record, const char* step) {
  std::fprintf(stderr, "ERROR - %s: AD9912\n", step);
  std::fprintf(stderr, "\tIC: %p\n", static_cast<const void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
}

// The instruction, then nbytes (at most 6) of value, most significant first on
// the wire: the buffer holds the value least significant byte first with the
// instruction word after it.
int sendRegister(AD9912Record* record, uint16_t instruction, uint64_t value, uint32_t nbytes, const char* step) {
  uint8_t buffer[8];
  for (uint32_t i = 0; i < nbytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
  buffer[nbytes] = static_cast<uint8_t>(instruction);
  buffer[nbytes + 1] = static_cast<uint8_t>(instruction >> 8);
  if (tqspiSend(record->address, nbytes + 2, 0, buffer) != 0) {
    printError(record, step);
    return -1;
  }
  return 0;
}

bool isPositive(const tq_freq& f) { return f.integer > 0 || (f.integer == 0 && f.fraction != 0); }

int writePower(AD9912Record* record) {
  return sendRegister(record, kInstrPower, record->power, 1, "writing power mode failed for");
}

}  // namespace

int AD9912_init(AD9912Record* record, uint32_t address, uint32_t board) {
  tqspi_addSlave(address, "AD9912");
  record->address = address;
  record->board = board;
  FTW_init(&record->ftw, 48);
  record->power = 0xD0;
  return 0;
}

int AD9912_setDefaultValues(AD9912Record* record) {
  record->power = 0xD0;
  return 0;
}

int AD9912_presetDDSIn(AD9912Record* record, const tq_freq* f_in) {
  FTW_presetIn(&record->ftw, f_in);
  return 0;
}

int AD9912_presetDDSOut(AD9912Record* record, const tq_freq* f_out) {
  FTW_presetOut(&record->ftw, f_out);
  return 0;
}

int AD9912_calculatePreset(AD9912Record* record) {
  FTW_calcPreset(&record->ftw);
  return 0;
}

int AD9912_calculateFtw(AD9912Record* record, FtwRecord* out) {
  FTW_calcPreset(&record->ftw);
  if (out) *out = record->ftw;
  return 0;
}

int AD9912_applyFtw(AD9912Record* record, const FtwRecord* in) {
  if (in) record->ftw = *in;
  return AD9912_writeFTW(record);
}

int AD9912_applyFtwOnly(AD9912Record* record, const uint64_t* ftw) {
  record->ftw.ftw = *ftw;
  return AD9912_writeFTW(record);
}

int AD9912_getFtwOnly(AD9912Record* record, uint64_t* ftw) {
  *ftw = record->ftw.ftw;
  return 0;
}

int AD9912_setDDSIn(AD9912Record* record, tq_freq f_in) {
  // A word computed against 0 Hz has no meaning.
  if (!isPositive(f_in)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  FTW_setIn(&record->ftw, f_in);
  return AD9912_writeFTW(record);
}

int AD9912_setDDSOut(AD9912Record* record, tq_freq f_out) {
  FTW_setOut(&record->ftw, f_out);
  return AD9912_writeFTW(record);
}

int AD9912_writeFTW(AD9912Record* record) {
  return sendRegister(record, kInstrFtw, record->ftw.ftw, 6, "writing FTW failed for");
}

int AD9912_setFtw(AD9912Record* record, uint64_t ftw) {
  record->ftw.ftw = ftw;
  return AD9912_writeFTW(record);
}

int AD9912_setFsc(AD9912Record* record, uint16_t fsc) {
  record->fsc = fsc;
  return sendRegister(record, kInstrFsc, fsc, 2, "writing FSC failed for");
}

int AD9912_powerUp(AD9912Record* record) {
  record->power &= static_cast<uint8_t>(~3u);
  return writePower(record);
}

int AD9912_powerDown(AD9912Record* record) {
  record->power |= 2u;
  return writePower(record);
}

int AD9912_sendByte(AD9912Record* record, uint16_t regAddress, uint8_t data) {
  record->regAddress = regAddress;
  record->regData = data;
  // The whole register address goes into the instruction: registers above
  // 0xFF (0x500, 0x501, 0x504) would otherwise land on 0x000..0x0FF.
  const uint16_t instruction = regAddress & kAddressMask;
  return sendRegister(record, instruction, data, 1, "writing power mode failed for");
}

int AD9912_printInfo(const AD9912Record* record) {
  std::printf("AD9912: %p\n", static_cast<const void*>(record));
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tboard = %u\n", record->board);
  std::printf("\tpower = 0x%X\n", record->power);
  std::printf("\tFTW instance = %p\n", static_cast<const void*>(&record->ftw));
  std::printf("\n");
  return 0;
}
