// Loop locking and the settling test (measurement thread). May use the
// settings, the captures and the statistics (loop parameters); the sequence
// builds on it, never the reverse.
#pragma once

#include <cstdint>

#include "measurement/measurement_configuration.h"

struct DeviceRecord;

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
