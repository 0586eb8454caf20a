// The numerical steps of the TQPN3000 family's software measurement that
// need no transform: window, capture length, bin choice and normalisation.
// The cross spectrum itself is pn_measure_tqpn3000_fft.h.
#pragma once

#include <cstdint>

// Transform length of the cross spectrum and its overlap divisor (segments
// advance by 256 / 3 = 85 samples).
inline constexpr int32_t PN3000_FFT_SIZE = 256;
inline constexpr int32_t PN3000_OVERLAP_DIVISOR = 3;

// 4-term Blackman-Harris window scaled by 1.9689, n weights into out
// (single precision, as the spectrum normalisation expects).
void getWindowingWeights(int32_t n, float* out);
// Raw samples for the averages and stages (1 .. 6):
// 2^ceil(log2(256 * ceil((averages - 1) / 3 + 1))) * 8^(stages - 1); 0 when
// that does not fit in 32 bits.
uint32_t pn_measure_tqpn3000_getNumberOfSamples(int32_t averages, int32_t stages);
// Segments of a stage of m samples: m / (n / divisor) - 2 (at most 0 or
// more).
int32_t pn_measure_tqpn3000_segments(int32_t m, int32_t n, int32_t divisor);
// The spectrum bin (0 .. bins - 1) a trace point at offset f (Hz) takes with
// bin width df (Hz).
int32_t pn_measure_tqpn3000_bin(double f, double df, int32_t bins);
// Trace value 20 log10(sqrt(|S|) * sqrt(10)) - (beat power + gain + 6 +
// 10 log10(fs / 512)) dBc/Hz into *out; ATE_ERROR_MEASUREMENT_FAILED when
// |S| or fs is not positive (no logarithm of 0 reaches the trace).
int32_t pn_measure_tqpn3000_traceValue(double magnitude, double beatPowerDbm, double gainDb, double fs, float* out);

// ---- the software measurement of the TQPN3000 family ----
//
// Runs in the command executor's thread (INIT, MEASure:FREQuency) while it
// holds the device: captures both channels once, lets the sampler's
// decimation produce the stages and turns each stage's averaged cross
// spectrum into trace points. Errors: 0 or a device error code (ATE_ERROR_*)
// or a negative SCPI error number.

struct DeviceRecord;
struct PnConfigRecord;
struct tq_freq;

// Sampler stages of the software measurement (stage 0 raw, each further one
// decimated by 8) and their offset bands, Hz (both limits inclusive).
inline constexpr int32_t PN3000_STAGES_MAX = 6;
inline constexpr int32_t PN3000_BINS = PN3000_FFT_SIZE / 2 + 1;
double pn_measure_tqpn3000_stageLower(int32_t stage);  // 1e5 / 10^stage
double pn_measure_tqpn3000_stageUpper(int32_t stage);  // 2e6 for stage 0, else 1e6 / 10^stage
// Stages for the lowest offset: clamp(trunc(6 - log10(offsetMin)), 1, 6);
// 6 for an offset that is not positive.
int32_t pn_measure_tqpn3000_getNumberOfStages(double offsetMinHz);

// What one run works on, filled from the phase-noise settings at its start.
struct Meas3000Config {
  double dutFrequency;     // Hz; not positive: search for the DUT
  int32_t averages;        // FFT segments per stage, 1 ..
  int32_t pointsPerDecade;
  double offsetMin;        // Hz
  double offsetMax;        // Hz
  double spotFrequency;    // Hz
  double loopBandwidth;    // Hz, used when automaticBandwidth is 0
  int32_t automaticBandwidth;
};

// Working values and the last run's trace (arrays of PN_POINTS_MAX floats
// that live as long as the process).
struct Meas3000Data {
  float* trace;      // dBc/Hz per point
  float* offsets;    // Hz per point, ascending
  int32_t points;    // points written by the last run
  double gain;       // dB added to the normalisation: run LNA gain - beat LNA gain - 20 lg prescaler
  double beatA;      // V peak, channel A's beat at the beat LNA gain (2.44140625e-5 V per code)
  double beatB;      // V peak, channel B
};

extern Meas3000Config meas3000_config;
extern Meas3000Data meas3000_data;

// The run's settings from the phase-noise settings: averages (iterations, at
// least 1), points per decade, offset range, spot frequency, loop bandwidth
// and its automatic flag, DUT frequency.
void pn_measure_tqpn3000_configure(const PnConfigRecord& pn, Meas3000Config* out);
// Offsets of an n-point trace over the run's range: fmin * (fmax / fmin) ^
// (j / (n - 1)); answers n (0 when n < 1 or the range is not positive).
int32_t pn_measure_tqpn3000_offsets(double fmin, double fmax, int32_t n, float* out);
// One stage's trace points: every point j with its offset inside the stage
// band [lower, upper] and inside [fmin, fmax] takes the bin the offset picks
// (bin width fs / 256) and pn_measure_tqpn3000_traceValue of its magnitude;
// written[j] is set for each point stored. A point whose value would not be
// finite, or above the stage's Nyquist frequency fs / 2 (its bin would be a
// copy of the last one), is left as it was. Answers the points stored.
// readAt, when given, gets each stored point's bin centre (Hz): the offset
// its value really reads.
int32_t pn_measure_tqpn3000_fillStage(const double* magnitudes, int32_t bins, double fs, double lower, double upper,
                                      double fmin, double fmax, const float* offsets, int32_t n,
                                      double beatPowerDbm, double gainDb, float* trace, uint8_t* written,
                                      float* readAt = nullptr);
// Power response |H(x)|^2 of one decimation filter at x = f / (its input
// rate): the sampler's taps over 2^11 (DC 0.998).
double pn_measure_tqpn3000_filterPower(double x);
// Part of a decimated stage's bins above which the fold is not removed but
// the bin is left out: past it the remainder is mostly the estimate's error.
inline constexpr double PN3000_MAX_FOLD_SHARE = 0.5;
// Stage `stage` (rate fs) of a run, from the raw magnitudes of the stages
// before it (previous[j], stage j, rate 8^(stage - j) fs, the same bins):
// each filter j + 1 folded the seven images k fs_(j+1) +- f of stage j's
// spectrum into f (weight |H|^2 there and the rate ratio; the bins between
// interpolated), and the later filters passed that on with their passband
// response. The fold is taken off and the filters' passband response at f
// undone. A bin whose fold exceeds PN3000_MAX_FOLD_SHARE of it becomes 0
// (no trace point reads it). Answers the bins zeroed.
int32_t pn_measure_tqpn3000_unfold(double* magnitudes, const double* const* previous, int32_t stage, int32_t bins);
// Adds back the loop's suppression below the loop bandwidth at the offset
// each written point reads (readAt: its bin centre): the error response of
// a second-order loop (omegaN rad/s, damping zeta), 10 lg(1 + (wn/w)^4 +
// 2 (2 zeta^2 - 1) (wn/w)^2); a point whose correction would exceed
// maxCorrectionDb is unwritten (left out). Nothing changes without a loop
// (omegaN not positive). Answers the points left out.
int32_t pn_measure_tqpn3000_deembed(float* trace, const float* readAt, uint8_t* written, int32_t n, double omegaN,
                                    double zeta, double maxCorrectionDb);
// One published value per offset read: the written points' bin centres
// (readAt) must rise with the points. Of points that read one bin centre
// the one whose offset lies nearest to it stays; a point that reads below
// the last one kept (past a band limit) is left out. Answers the points
// left out.
int32_t pn_measure_tqpn3000_onePerBin(const float* offsets, const float* readAt, uint8_t* written, int32_t n);
// Keeps the written points in order (trace and offsets moved down); answers
// their count.
int32_t pn_measure_tqpn3000_compact(float* trace, float* offsets, const uint8_t* written, int32_t n);

// Saturation test: min < lo + m or max > hi - m with m = (hi - lo) / 10; 1
// saturated, 0 not (0 for no samples).
int32_t pn_measure_tqpn3000_saturated(const uint16_t* samples, uint32_t n, uint32_t lo, uint32_t hi);

// Start-up check: -113 when Device_getPnMeasurePtr is not registered or hands
// out nothing; else 0.
int32_t pn_measure_tqpn3000_init(DeviceRecord* device);
// ADC channel of the selected board: 1 for board B, else 0.
int32_t pn_measure_tqpn3000_getAdcChannel(DeviceRecord* device);
// One raw capture of both channels at the sampler divider, with the warm-up
// of filter depth `depth`; *out the selected board's channel; answers the
// samples this capture wrote, at most `samples` (0 and *out null when none).
int32_t pn_measure_tqpn3000_capture(DeviceRecord* device, uint16_t** out, uint32_t samples, uint32_t divider,
                                    uint32_t depth);
// Raw capture of both channels (divider 2); *out the selected board's
// channel; answers the valid samples (0 and *out null when none).
int32_t pn_measure_tqpn3000_getBeat(DeviceRecord* device, uint16_t** out, uint32_t samples);
// The saturation test on the sampler's range.
int32_t pn_measure_tqpn3000_isBeatSaturated(DeviceRecord* device, const uint16_t* samples, uint32_t n);
// Binary search of the selected board's input attenuation (0 .. 63 steps):
// the least attenuation that does not saturate the beat. 0.
int32_t pn_measure_tqpn3000_adjustInputAttenuation(DeviceRecord* device);
// Phase-detector gain estimates of a beat (printed, nothing stored). 0.
int32_t pn_measure_tqpn3000_kPhi(DeviceRecord* device, const uint16_t* samples, uint32_t n);

// ---- loop locking of the two boards (PLL mode, then quadrature) ----
//
// Not used by the run, which closes each loop with the analog board's own
// loop design; kept for locking by hand (the console, tests).

// Quadrature loop capacitors by index 0 .. 3, farads.
inline constexpr double PN3000_QUAD_CAPACITORS[4] = {100e-9, 470e-9, 4.7e-6, 25e-6};

struct Pn3000Loop {
  double r1, r2, r3;  // ohms; negative: not designed
  int32_t capacitor;  // 1 .. 4
  double omegaN;      // rad/s (quadrature only)
};

// PLL mode: R1 = R3 = 538 ohms, R2 538 ohms (5000 below 20 MHz DUT), the
// quadrature loop's capacitor.
void pn_measure_tqpn3000_calcPllParams(double dutHz, int32_t quadCapacitor, Pn3000Loop* out);
// Quadrature loop for an FM sensitivity (Hz/V) and beat amplitude (V):
// omegaN = 2 pi base (at most 2 pi sensitivity), base the bandwidth or, when
// automatic, sqrt(sensitivity / 10); from the largest capacitor down, R2 =
// 2 / (omegaN C) (300 .. 1000 raised to 1000) and R1 = K / (omegaN^2 C), the
// bandwidth raised by sqrt(1.2) steps while R1 > 250 kohm; the first with R1
// > 500 and R2 > 999 is taken (both rounded to the potentiometer grid); R3
// 25 kohm; capacitor 1 and the smallest capacitor's values when none fits;
// R1 and R2 -1 when the gain or bandwidth is not positive.
void pn_measure_tqpn3000_calcQuadParams(double sensitivityHzPerV, double beatAmplitudeV, double bandwidthHz,
                                        int32_t automatic, Pn3000Loop* out);
// The lock test on one capture's extremes (V): every extreme within +-0.9 V
// (with the range check), one channel swinging less than its beat amplitude
// and one channel centred within 0.1 V. 1 locked, 0 not.
int32_t pn_measure_tqpn3000_isLocked(double minA, double maxA, double minB, double maxB, double beatA, double beatB,
                                     int32_t rangeCheck);
// Both boards in PLL mode, then in quadrature with the designed loops; each
// waits up to six captures for the lock test. 1 locked, 0 not.
int32_t pn_measure_tqpn3000_lockInPLL(DeviceRecord* device, const Pn3000Loop& a, const Pn3000Loop& b);
int32_t pn_measure_tqpn3000_lockInQUAD(DeviceRecord* device, const Pn3000Loop& a, const Pn3000Loop& b);

// ---- locking by hand: the loop designs kept between calls ----

struct Meas3000Loops {
  Pn3000Loop pllA, quadA, pllB, quadB;  // r1 negative: not designed yet
  int32_t quadLocked;                   // result of the last quadrature lock
};
extern Meas3000Loops meas3000_loops;

// Extremes (ADC codes) of one capture (samples, divider, channels) into the
// outputs given; channel B's 0 with one channel. Answers max A - min A, 0
// when no capture arrived.
int32_t pn_measure_tqpn3000_measureP2PValue(DeviceRecord* device, int32_t* minA, int32_t* maxA, int32_t* minB,
                                            int32_t* maxB, uint32_t samples, uint32_t divider, int32_t channels);
// Designs what is not designed yet (the quadrature loops from each board's
// FM sensitivity and beat amplitude and meas3000_config's bandwidth, then
// the PLL loops), locks in PLL mode, then in quadrature; stores and answers
// the quadrature result (1 locked, 0 not).
int32_t pn_measure_tqpn3000_lock(DeviceRecord* device);

// ---- the spot variant: one offset by correlating with a sine and cosine ----

// Tables of one spot frequency at one sample rate (n <= PN3000_FFT_SIZE).
struct Meas3000Spot {
  float sine[PN3000_FFT_SIZE], cosine[PN3000_FFT_SIZE], window[PN3000_FFT_SIZE];
  int32_t n;          // 0: no tables yet
  double frequency;   // Hz the tables are for
  double sampleRate;  // Hz
  float value;        // dBc/Hz of the last spot measurement
  float offset;       // Hz
};
extern Meas3000Spot meas3000_spot;

// Transform length of the software measurement (PN3000_FFT_SIZE).
int32_t pn_measure_tqpn3000_getFFTSize();
// sin(w i), cos(w i) with w = 2 pi f / fs and the window of
// getWindowingWeights, i < n (capped at PN3000_FFT_SIZE); rebuilt only when
// n, f or fs changed.
void pn_measure_tqpn3000_preCalcSinCosHann(int32_t n, double f, double fs);
// (sum x[i] sin[i], sum x[i] cos[i]) over n samples in volts.
void pn_measure_tqpn3000_spotFFT(const double* volts, int32_t n, double* sinPart, double* cosPart);
// |mean of (A / n) conj(B / n)| of the two channels' spot pairs over
// min(averages, segments - 1) segments of n samples advancing by n / 3
// (each in volts, mean removed, windowed) with the current tables; 0 when
// no segment was averaged.
double pn_measure_tqpn3000_SDfft_spot(const uint16_t* a, const uint16_t* b, int32_t m, int32_t n, int32_t averages);
// Spot noise at meas3000_config's spot frequency from one capture, in the
// stage whose band holds it (the lower-frequency stage on a band limit):
// 20 lg(sqrt(v) sqrt(10)) - (beat power A + gain + RBW + 6) into
// meas3000_spot. 0; SCPI_ERROR_DATA_OUT_OF_RANGE when no stage of the offset
// range holds the spot frequency; ATE_ERROR_NO_VALID_BEAT_DETECTED without
// beat amplitudes; ATE_ERROR_MEASUREMENT_FAILED when the capture fails.
int32_t pn_measure_tqpn3000_SDmeasureSpotPhaseNoise(DeviceRecord* device);
