// Chirp (frequency sweep) configuration of the signal generators: what was
// asked for and what the hardware steps make of it. Debug print only.
#pragma once

#include <cstdint>

struct ChirpSettings {
  double time;            // s
  double startFrequency;  // Hz
  double stopFrequency;   // Hz
  uint8_t down;           // 1: from stop to start
  uint8_t bidirectional;  // 1: up and down in turn
  uint32_t count;         // sweeps, 0 for endless
};

struct ChirpActual {
  double time;           // s
  double stepFrequency;  // Hz
  uint32_t points;
};

struct ChirpConfigRecord {
  ChirpSettings set;
  ChirpActual actual;
};

// Writes both halves of the configuration to the debug output.
void Chirpconfig_print(const ChirpConfigRecord* config);
