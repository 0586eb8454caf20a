// The controller board's pulse modulator, driven by the timer device
// "tq_tpt_driver" (outside this system; the simulation has none, so every
// request takes its failure path). Internal pulses come from a pattern of
// ones and zeros clocked at 66,048,000 Hz, a bitstream from the 512-byte bit
// buffer, external pulses from the board's input.
//
// Results: 0; SCPI_ERROR_EXECUTION when the device cannot be opened;
// SCPI_ERROR_TOO_MUCH_DATA / SCPI_ERROR_ILLEGAL_PARAMETER_VALUE for a refused
// bitstream text. Nothing in the system calls these operations.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct ControllerBoardRecord;

// Requests of the timer device (values of this system's choosing).
enum : uint32_t {
  TQTPT_IOC_LOAD_SSC_PULM = 0xE101,
  TQTPT_IOC_UNLOAD_SSC_PULM = 0xE102,
  TQTPT_IOC_START = 0xE103,
  TQTPT_IOC_STOP = 0xE104,
  TQTPT_IOC_INTLINE_SET = 0xE105,
  TQTPT_IOC_PULM_CONFIG = 0xE106,      // TqtptPulmConfig*
  TQTPT_IOC_BITSTREAM_CONFIG = 0xE107, // TqtptBitstreamConfig*
};

struct TqtptPulmConfig {
  uint32_t zeros, ones, divider;
};
struct TqtptBitstreamConfig {
  uint32_t startBit, bitCount, dividerA, dividerB, direction;
  const uint8_t* bits;
};

inline constexpr double TQTPT_BIT_CLOCK = 66'048'000.0;  // Hz

// Opens the timer device unless open: 0, or SCPI_ERROR_EXECUTION.
int32_t Tqtpt_init();
int32_t Tqtpt_release();

int32_t TQCONT_loadSscPulseModulatorDriver(ControllerBoardRecord* record);
int32_t TQCONT_unloadSscPulseModulatorDriver(ControllerBoardRecord* record);
// Stops the timer, then starts the selected source when on is non-zero.
int32_t TQCONT_setPulmState(ControllerBoardRecord* record, int32_t on);
int32_t TQCONT_setPulmPolarity(ControllerBoardRecord* record, uint32_t inverted);
int32_t TQCONT_setPulmSource(ControllerBoardRecord* record, uint32_t source);
int32_t TQCONT_pausePulm(ControllerBoardRecord* record);
int32_t TQCONT_resumePulm(ControllerBoardRecord* record);
// Internal pattern from period and width (s); sends it when the timer is open.
int32_t TQCONT_computeApplyConfiguration_pulm(ControllerBoardRecord* record);
// Keep width <= period: a longer width lengthens the period, a shorter period
// shortens the width. Values that are not positive are refused.
int32_t TQCONT_setPulmInternalFrequency(ControllerBoardRecord* record, const tq_freq* frequency);
int32_t TQCONT_setPulmInternalPeriod(ControllerBoardRecord* record, tq_time period);
int32_t TQCONT_setPulmInternalPulseWidth(ControllerBoardRecord* record, tq_time width);
// Hexadecimal text of at most 512 digits, high nibble first.
int32_t TQCONT_setPulmBitstream(ControllerBoardRecord* record, const char* hex);
int32_t TQCONT_setPulmBitstreamStartbit(ControllerBoardRecord* record, uint32_t start);
int32_t TQCONT_setPulmBitstreamBits(ControllerBoardRecord* record, uint32_t count);
// Bit time (s) or rate (Hz) as dividers a x b of the bit clock, each <= 4095.
int32_t TQCONT_setPulmBitstreamTime(ControllerBoardRecord* record, tq_time seconds);
int32_t TQCONT_setPulmBitstreamRate(ControllerBoardRecord* record, double hertz);
int32_t TQCONT_setPulmBitstreamDirection(ControllerBoardRecord* record, uint32_t msbFirst);
tq_time TQCONT_getPulmBitstreamTime(ControllerBoardRecord* record);
double TQCONT_getPulmBitstreamRate(ControllerBoardRecord* record);

// ---- getters ----
//
// Pattern times are whole ticks of divider / bit clock; bitstream bits last
// a * b clock periods.

int32_t TQCONT_isPulmEnabled(ControllerBoardRecord* record);
int32_t TQCONT_isPulmLoaded(ControllerBoardRecord* record);
int32_t TQCONT_isPulmPaused(ControllerBoardRecord* record);
int32_t TQCONT_isPulmPolarityInverted(ControllerBoardRecord* record);
int32_t TQCONT_isPulmPolarityNormal(ControllerBoardRecord* record);
int32_t TQCONT_isPulmSourceInternal(ControllerBoardRecord* record);
int32_t TQCONT_isPulmSourceExternal(ControllerBoardRecord* record);
int32_t TQCONT_isPulmSourceBitstream(ControllerBoardRecord* record);
int32_t TQCONT_isPulmBitstreamDirectionMsbfirst(ControllerBoardRecord* record);
int32_t TQCONT_isPulmBitstreamDirectionLsbfirst(ControllerBoardRecord* record);
const tq_freq* TQCONT_getPulmInternalFrequency(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmInternalPeriod(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmInternalPulseWidth(ControllerBoardRecord* record);
uint32_t TQCONT_getPulmBitstreamBits(ControllerBoardRecord* record);
uint32_t TQCONT_getPulmBitstreamStartbit(ControllerBoardRecord* record);
// The nearest realisable values strictly above and below the current one:
// period and width on the pattern's tick (at least two ticks), frequency as
// the inverse of the period's neighbours, bit time with divider a one step
// up or down (b kept, a within 1 .. 4095; the current value at the ends).
// Each answers one shared result variable of its type, which the next call
// of any of them overwrites.
const tq_time* TQCONT_getPulmInternalPeriodHigher(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmInternalPeriodLower(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmInternalPulseWidthHigher(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmInternalPulseWidthLower(ControllerBoardRecord* record);
const tq_freq* TQCONT_getPulmInternalFrequencyHigher(ControllerBoardRecord* record);
const tq_freq* TQCONT_getPulmInternalFrequencyLower(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmBitstreamTimeHigher(ControllerBoardRecord* record);
const tq_time* TQCONT_getPulmBitstreamTimeLower(ControllerBoardRecord* record);
