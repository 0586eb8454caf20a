/*
 * Reads the sensor's frame and stores it as degrees in the record. TC77_getTemperature takes a new
 * reading, while TC77_printInfo shows the stored one without bus traffic.
 */
#include "hardware/TC77.h"

#include <cstdio>

#include "hardware/tqspi.h"

int TC77_init(TC77Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  return TC77_readValue(record);
}

int TC77_readValue(TC77Record* record) {
  uint8_t frame[2] = {};
  if (tqspiRecv(record->address, record->board, sizeof frame, 0, frame) != 0) {
    std::fprintf(stderr, "ERROR - %s: TC77\n", "reading temperature failed for");
    std::fprintf(stderr, "\tIC: %p\n", static_cast<void*>(record));
    std::fprintf(stderr, "\tboard: %u\n", record->board);
    std::fprintf(stderr, "\taddress: %u\n", record->address);
    return -1;
  }
  // The low three bits are flags, not part of the reading.
  auto reading = static_cast<int16_t>((frame[0] | (frame[1] << 8)) & 0xFFF8);
  // The flag bits are cleared but not shifted out, so the number is eight times the step count and
  // the factor is 0.0625 / 8. 0x0C80 is 3200 and gives 25.0; 0xFFF8 is -8 as a signed value and
  // gives -0.0625.
  record->temperature = static_cast<float>(reading) * 0.0078125f;
  return 0;
}

float TC77_getTemperature(TC77Record* record) {
  TC77_readValue(record);
  return record->temperature;
}

int TC77_printInfo(const TC77Record* record) {
  std::printf("TC77: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\ttemperature = %f\n", static_cast<double>(record->temperature));
  std::printf("\n");
  return 0;
}
