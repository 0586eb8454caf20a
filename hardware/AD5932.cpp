/*
 * Keeps the generator's control bits, tuning word and delta word in a record and sends them as
 * 16-bit register words. Setters change the record first, then call the write functions, which
 * send what it holds. Frequencies go through the FTW record, which supplies the 24-bit tuning
 * word; AD5932_setPow2Divider stores that word directly. An init function must run before the
 * others, since it sets the address, transfer flags and FTW width that they rely on.
 */
#include "hardware/AD5932.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "hardware/tqspi.h"

namespace {

// Bits 9 and 10 are set and bit 8 is clear, so the defaults mean output on, sine, and MSB output
// off.
constexpr uint16_t kControlDefault = 0x0EFB;
constexpr uint16_t kOutputOn = 1u << 10;
constexpr uint16_t kSine = 1u << 9;
constexpr uint16_t kMsbOut = 1u << 8;
// The top nibble selects the register and leaves 12 bits for data, so a 24-bit value needs a low
// and a high word.
constexpr uint16_t kStartLow = 0xC000, kStartHigh = 0xD000;
constexpr uint16_t kDeltaLow = 0x2000, kDeltaHigh = 0x3000;

void printError(const AD5932Record* record, const char* step) {
  std::fprintf(stderr, "ERROR - %s: AD5932\n", step);
  std::fprintf(stderr, "\tIC: %p\n", static_cast<const void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
}

// words[0] goes out first, each word most significant byte first: the buffer
// holds the sequence reversed, least significant byte first.
int sendWords(AD5932Record* record, const uint16_t* words, uint32_t count) {
  // Room for two words, so count must not exceed 2.
  uint8_t buffer[4];
  for (uint32_t i = 0; i < count; ++i) {
    // Walks the words from last to first: {0xC456, 0xD123} is stored as the bytes 23 D1 56 C4.
    const uint16_t w = words[count - 1 - i];
    buffer[2 * i] = static_cast<uint8_t>(w);
    buffer[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  if (tqspiSend(record->address, 2 * count, record->flags, buffer) != 0) {
    printError(record, "writing value failed for");
    return -1;
  }
  return 0;
}

// Low 12 bits under the low command, then the next 12 under the high one.
int sendSplit(AD5932Record* record, uint16_t low, uint16_t high, uint64_t value) {
  // Value 0x123456 becomes 0xC456 and 0xD123. Bits 24 and above are dropped.
  const uint16_t words[2] = {static_cast<uint16_t>(low | (value & 0xFFF)),
                             static_cast<uint16_t>(high | ((value >> 12) & 0xFFF))};
  return sendWords(record, words, 2);
}

bool isPositive(const tq_freq& f) { return f.integer > 0 || (f.integer == 0 && f.fraction != 0); }

// Changes the record only; the caller has to send the values.
void setDefaults(AD5932Record* record) {
  record->control = kControlDefault;
  record->delta = 0;
  const tq_freq ref{50'000'000, 0}, out{5'000'000, 0};
  FTW_set(&record->ftw, ref, out);
}

// The step argument is evaluated before the call, so a later write is still attempted after an
// earlier one failed. The result is the first error, or 0.
void keepFirst(int& result, int step) {
  if (result == 0) result = step;
}

int initWith(AD5932Record* record, uint32_t address, uint32_t board, uint8_t flags) {
  record->address = address;
  record->board = board;
  record->flags = flags;
  // The width has to be in place before setDefaults stores frequencies in the FTW record.
  FTW_init(&record->ftw, 24);
  setDefaults(record);
  // The delta word is set in the record but not sent here; AD5932_init_cpolnorm sends it itself.
  int result = AD5932_writeControl(record);
  keepFirst(result, AD5932_writeStartFreq(record));
  return result;
}

int setControlBits(AD5932Record* record, uint16_t bits, bool on) {
  // Works on the cached control word, so bits set by earlier calls are kept.
  record->control = on ? (record->control | bits) : (record->control & ~bits);
  return AD5932_writeControl(record);
}

}  // namespace

int AD5932_writeControl(AD5932Record* record) {
  // Clearing the top nibble makes register select 0, which addresses the control register.
  const uint16_t word = record->control & 0x0FFF;
  return sendWords(record, &word, 1);
}

int AD5932_writeStartFreq(AD5932Record* record) { return sendSplit(record, kStartLow, kStartHigh, record->ftw.ftw); }

int AD5932_writeDeltaFreq(AD5932Record* record) { return sendSplit(record, kDeltaLow, kDeltaHigh, record->delta); }

int AD5932_init(AD5932Record* record, uint32_t address, uint32_t board) {
  return initWith(record, address, board, 1);
}

int AD5932_init_cpolinv(AD5932Record* record, uint32_t address, uint32_t board) {
  return initWith(record, address, board, 1);
}

int AD5932_init_cpolnorm(AD5932Record* record, uint32_t address, uint32_t board) {
  int result = initWith(record, address, board, 0);
  keepFirst(result, AD5932_writeDeltaFreq(record));
  return result;
}

int AD5932_setRefFreq(AD5932Record* record, tq_freq f_ref) {
  // A word computed against 0 Hz has no meaning.
  if (!isPositive(f_ref)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  FTW_setIn(&record->ftw, f_ref);
  // Sends just the start-frequency pair; the control and delta words are not sent again.
  return AD5932_writeStartFreq(record);
}

int AD5932_setStartFreq(AD5932Record* record, tq_freq f) {
  // Setting a frequency also switches the output back on after AD5932_powerDown.
  record->control |= kOutputOn;
  FTW_setOut(&record->ftw, f);
  int result = AD5932_writeControl(record);
  keepFirst(result, AD5932_writeStartFreq(record));
  return result;
}

// These six calls each change one control bit and send the control word. The tuning word is
// neither changed nor sent again.
int AD5932_powerUp(AD5932Record* record) { return setControlBits(record, kOutputOn, true); }
int AD5932_powerDown(AD5932Record* record) { return setControlBits(record, kOutputOn, false); }
int AD5932_setSineOut(AD5932Record* record) { return setControlBits(record, kSine, true); }
int AD5932_setTriangleOut(AD5932Record* record) { return setControlBits(record, kSine, false); }
int AD5932_enableMsbout(AD5932Record* record) { return setControlBits(record, kMsbOut, true); }
int AD5932_disableMsbout(AD5932Record* record) { return setControlBits(record, kMsbOut, false); }

int AD5932_setPow2Divider(AD5932Record* record, uint32_t d) {
  uint64_t ftw = uint64_t{1} << 24;
  // Each pass halves both values, so d is in effect rounded down to a power of two: 8 and 10 both
  // take three passes and give 2^21, one eighth of 2^24.
  for (; d > 1; d >>= 1) ftw >>= 1;
  record->ftw.ftw = ftw;
  int result = AD5932_writeControl(record);
  keepFirst(result, AD5932_writeStartFreq(record));
  return result;
}

int AD5932_printInfo(const AD5932Record* record) {
  std::printf("AD5932: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tctrl register = 0x%X\n", record->control & 0xFFFu);
  std::printf("\tFTW instance = %p\n", static_cast<const void*>(&record->ftw));
  std::printf("\n");
  return 0;
}
