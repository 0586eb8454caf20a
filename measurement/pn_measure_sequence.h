// Steps of one hardware-assisted run shared by the sequence and the loop
// locking (measurement thread only). Captures hand out the sampler's own
// buffers; only the first `n` samples (the valid count) may be read.
#pragma once

#include <cstdint>

#include "measurement/pn_measure.h"

struct DeviceRecord;

// Largest capture the engine asks for (samples per channel).
inline constexpr uint32_t PN_CAPTURE_MAX = 1u << 20;

struct PnCapture {
  uint16_t* a;  // channel A (null when none arrived)
  uint16_t* b;  // channel B with two channels, else null
  int32_t n;    // valid samples per channel (0: nothing usable)
  uint32_t divider;  // the divider the sampler really uses
};

// Capture with new settings (samples capped at PN_CAPTURE_MAX); answers n.
int32_t getTimeSamples(DeviceRecord* device, PnCapture* out, uint32_t samples, uint32_t divider, int32_t channels);
// Capture with the sampler's current settings.
int32_t getTimeSamplesPREC(DeviceRecord* device, PnCapture* out, int32_t channels);
// Beat of each channel in Hz on meas_data's capture settings; -1.0 without
// a complete cycle (or a channel not captured).
void checkBeat(DeviceRecord* device, double* beatA, double* beatB, int32_t cycles);
// Beat from one channel's samples; fs / divider is the real sample rate.
double pn_measure_beatOf(const uint16_t* x, int32_t n, int32_t cycles, uint32_t fs, uint32_t divider);
// kphi (ADC counts per radian) from one channel's DC-free samples; 0 when
// no usable crossing.
double pn_measure_kphiOf(const uint16_t* x, int32_t n);
// The same from the channel's c zero crossings z (ascending sample indexes).
double pn_measure_kphiOfCrossings(const uint16_t* x, int32_t n, const uint32_t* z, int32_t c);

// Zero-crossing list: sample indexes in a heap array whose room doubles when
// full (measurement thread only).
struct PnCrossingList {
  uint32_t* items;
  uint32_t count;
  uint32_t capacity;
};
// An empty list with room for capacity (at least 1) indexes. 0, or -1 with
// no memory (the list is then empty and without room).
int32_t arrayInit(PnCrossingList* list, uint32_t capacity);
// Appends index. 0, or -1 with no memory (the list is kept as it was).
int32_t arrayInsert(PnCrossingList* list, uint32_t index);
// 1 when the list holds index, else 0.
int32_t arrayContains(const PnCrossingList* list, uint32_t index);
// Frees the room and zeroes the list.
void arrayFree(PnCrossingList* list);
// Zero crossings of channel A (and B with two channels) over samples 1 ..
// count - 1: a sample more than 1228 codes from 32768 on the other side of
// the last counted one. Each crossing's index is appended to the channel's
// list when one is given. Answers A's count, with two channels the smaller
// of both; -1 when a needed buffer is missing.
int32_t getZeroCrossings(const uint16_t* a, const uint16_t* b, int32_t count, int32_t channels, PnCrossingList* listA,
                         PnCrossingList* listB);

void detectMinimalBeatMeasurementSettings(DeviceRecord* device, const PnConfigRecord& c);

// SENSe:PN:REFerences<n>:SENS:EXECute (executor; a run is stopped first):
// the tuning sensitivity (Hz/V) of each external reference from its beats at
// tune 0 V and at its tune-voltage limit (reference 2's limit is board A's,
// reference 1's board B's), stored as meas_data's sensitivity A (and B with
// the cross method). -224 unless the PN settings are selected and the
// reference is external; SCPI_ERROR_EXECUTION (nothing stored) when a needed
// beat is missing. 0 otherwise.
int32_t pn_measure_measureSensitivity(DeviceRecord* device);

// Loop locking (sets meas_data.locked) and the settling test (1 steady).
// lock runs lock2A's variant on analog board revision 2A.
void lock(DeviceRecord* device, PnConfigRecord& c);
void lock2A(DeviceRecord* device, PnConfigRecord& c);
int32_t waitUntilSteady(DeviceRecord* device);
// Extremes of one capture in ADC codes (channel B's 0 with one channel) into
// the outputs given (each may be null), plotted between -1 and 1 V on
// request; answers max A - min A, 0 when no capture arrived.
int32_t getP2PValue(DeviceRecord* device, int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB,
                    uint32_t samples, uint32_t divider, int32_t channels, bool plot);
// LNA gain search on both boards (only for locking by hand): without the
// automatic IF gain the stored IF gain; else the board's gains from the
// highest down until channel A stays within +-0.64 V (up to 10 captures a
// gain, the next gain once a capture swings more than 0.4 V). 0.
int32_t adjustGain(DeviceRecord* device);
