// Loop parameters of the reference loops, de-embedding of the loop's
// suppression from the trace, the integrated noise and jitter of the
// published trace, the ADC scale, and the guarded formulas the measurement
// sequence publishes its trace with.
//
// Nothing here publishes inf or NaN: an input that would give one (a zero or
// negative sensitivity, kphi, sum, DUT frequency or cross-spectrum
// magnitude) is refused with an error return and the output left alone.
#pragma once

#include <cstdint>

#include "measurement/pn_measure_data.h"

struct DeviceRecord;

// 2 pi as the loop calculations use it.
inline constexpr double PN_TWO_PI = 6.283185308;
// ADC codes 0 .. 65535 span -0.8 .. +0.8 V.
inline constexpr double PN_ADC_VOLTS_PER_CODE = 2.44140625e-5;
inline constexpr double PN_ADC_OFFSET_VOLTS = 0.8;
// Loop capacitors by index 1 .. 4, farads.
inline constexpr double PN_LOOP_CAPACITORS[5] = {0.0, 2e-7, 9.4e-7, 1.88e-6, 3.76e-6};

double adc2volt(uint32_t code);     // code * 2.44140625e-5 - 0.8
double adc2absvolt(uint32_t code);  // code * 2.44140625e-5
uint32_t volt2adc(double volts);    // trunc((v + 0.8) / 2.44140625e-5), saturated to 0 .. 2^32-1
// out[i] = volts of codes[i]; answers their mean. With factors, each value
// then loses the mean and is multiplied by its factor.
double adc2volt_array(double* out, const uint16_t* codes, int32_t n, const float* factors);
void volt2adc_array(uint16_t* out, const double* volts, int32_t n);

// ---- loop parameters ----

struct LoopRequest {
  double kA;            // loop gain of channel A: 2 pi * sensitivity * kphi in volts
  double kB;            // same for channel B (0 allowed: that loop gets omegaN 0)
  double sensitivityA;  // Hz/V, reference A
  double bandwidth;     // requested Hz; negative: sqrt(sensitivity A)
  // Revision 2A board, automatic loop bandwidth and internal reference: the
  // fixed values by DUT frequency apply when the bandwidth is not positive.
  bool automaticValues;
  double dutFrequency;  // Hz
};

// Loop gain 2 pi * s * trunc(kphi) * 2.44140625e-5 (kphi in ADC counts/rad).
double pn_measure_loopGain(double sensitivityHzPerVolt, double kphi);
// Chooses the largest capacitor that gives R1 above 250 ohms (R1 at most
// 100 kohm, the bandwidth raised as needed) and R2 within 250 .. 300 kohm
// (250 .. 500 raised to 500). On success fills a, b and *bandwidth (Hz) and
// answers 0. SCPI_ERROR_DATA_OUT_OF_RANGE when no capacitor fits, or when a
// sensitivity or gain that is not positive would make the values infinite:
// then a and b are unchanged and *bandwidth holds the bandwidth tried.
int32_t pn_measure_loopValues(const LoopRequest& in, LoopParamsRecord* a, LoopParamsRecord* b, double* bandwidth);
// The same for the device: sensitivities from meas_data with the external
// reference, else the boards' FM sensitivities; kphi from meas_data; the
// loop values into meas_data's loop records and the bandwidth into configPN.
// Answers pn_measure_loopValues' result.
int32_t calcLoopParams(DeviceRecord* device, double requestedHz);

// ---- de-embedding ----

// Adds the loop's suppression back: from the first point on while the
// offset is below 10 * omegaN and the last correction exceeded 0.1 dB.
// Nothing changes when offsets[0] >= 10 * omegaN; points with a
// non-positive offset end the walk.
void pn_measure_deembedTrace(float* trace, const float* offsets, int32_t n, double omegaN, double zeta,
                             double ifGainDb);
// The same on meas_data with channel A's loop values.
void deembed(DeviceRecord* device);

// DIAGnostic:PN:PLOT (executor): captures 1024 samples per channel of both
// channels at divider 512 and plots the valid ones as ADC codes in the debug
// output (nothing is plotted when the capture brings none). 0, or the
// capture's error (getTimeSamplesPREC) when its read failed or was stopped.
int32_t pn_measure_plotTimeData(DeviceRecord* device);

// ---- statistics ----

enum : int32_t { PN_STAT_JITTER = 0, PN_STAT_INTEGRAL = 1, PN_STAT_RMS_PHASE = 2 };

struct StatisticsInput {
  const float* offsets;  // Hz, ascending
  const float* trace;    // dBc/Hz
  int32_t n;
  const float* spurOffsets;  // Hz, ascending
  const float* spurLevels;   // dBc
  int32_t spurCount;
  bool spurOmission;     // spurs not added (the trace alone)
  double spurThreshold;  // dB above the noise for a spur to count
  double rangeStart;     // Hz
  double rangeEnd;       // Hz
  double dutFrequency;   // Hz, for the jitter
};

// Over the complete segments inside the range: mode 1 integrated noise in
// dBc, 2 RMS phase in radians, others RMS jitter in seconds, into *out.
// 0; SCPI_ERROR_DATA_OUT_OF_RANGE with fewer than 2 points, a sum that is not
// positive (mode 1) or negative, or a DUT frequency that is not positive
// (jitter).
int32_t pn_measure_statistics(const StatisticsInput& in, int32_t mode, double* out);
// The input of the published trace: meas_data's trace and spurs, configPN's
// spur settings, function range and DUT frequency (copied under configLock).
// The caller holds the data lock while it uses the input.
StatisticsInput pn_measure_statisticsInput();
// The statistics over pn_measure_statisticsInput; -1.0 when refused. The
// caller holds the data lock.
double calculateStatistics(DeviceRecord* device, int32_t mode);
// calculateStatistics 1 and 0 under the data lock.
double pn_measure_getFunctionIntegral(DeviceRecord* device);
double pn_measure_getFunctionJitter(DeviceRecord* device);

// ---- guarded formulas of the measurement sequence ----

// Beat capture time T = 0.5 / s seconds, at least 2e-4, into *seconds;
// SCPI_ERROR_DATA_OUT_OF_RANGE when s is not positive.
int32_t pn_measure_captureTime(double sensitivityHzPerVolt, double* seconds);
// Measurement gain G = 10 log10(kphiA_V) + 10 log10(kphiB_V) + IF gain
// - 20 log10(prescaler) dB (kphi in ADC counts/rad, truncated, in volts);
// ATE_ERROR_NO_VALID_BEAT_DETECTED when a kphi is not at least one count,
// SCPI_ERROR_DATA_OUT_OF_RANGE when the prescaler is 0.
int32_t pn_measure_gainDb(double kphiA, double kphiB, double ifGainDb, uint32_t prescaler, double* gainDb);
// Trace value 10 log10(|re + j im| / iterations) - gain into *out;
// ATE_ERROR_MEASUREMENT_FAILED when the magnitude is zero (or not a number)
// or iterations < 1.
int32_t pn_measure_traceValue(double re, double im, int32_t iterations, double gainDb, float* out);
