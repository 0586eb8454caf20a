// Steps of one hardware-assisted run (measurement thread only). May use the
// settings, the results record, the captures, the statistics and the lock;
// none of them uses it. The engine (pn_measure.h) runs it and stops a run
// before the executor's searches; the sequence never calls the engine.
#pragma once

#include <cstdint>

#include "measurement/pn_measure_capture.h"
#include "measurement/pn_measure_lock.h"
#include "measurement/pn_measure_results.h"

struct DeviceRecord;

// Transform length of the engine's spectra (the sampler computes them).
int32_t getFFTSize();
// One complete run (measurement thread): 0 or a device error code, which is
// also stored (pn_measure_storeError).
int32_t measureFull(DeviceRecord* device, const PnRunSettings& run);
// The DUT frequency search with settings c, when it is due (automatic
// frequency, or no DUT frequency yet): 0 or SCPI_ERROR_EXECUTION.
int32_t frequencySearch(DeviceRecord* device, const PnConfigRecord& c);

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

// The tuning sensitivity (Hz/V) of each external reference of settings c
// (no run going on): from its beats at tune 0 V and at its tune-voltage
// limit (reference 2's limit is board A's, reference 1's board B's), stored
// as meas_data's sensitivity A (and B with the cross method).
// SCPI_ERROR_EXECUTION (nothing stored) when a needed beat is missing; else
// 0.
int32_t measureSensitivity(DeviceRecord* device, const PnConfigRecord& c);
