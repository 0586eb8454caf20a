// Steps of one hardware-assisted run (measurement thread only). May use the
// settings, the captures, the statistics and the lock; none of them uses it.
#pragma once

#include <cstdint>

#include "measurement/pn_measure.h"
#include "measurement/pn_measure_capture.h"
#include "measurement/pn_measure_lock.h"

struct DeviceRecord;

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
