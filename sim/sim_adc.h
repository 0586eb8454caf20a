// "tq_ssc_adc_driver", the ADC sampler's device, on the simulated platform:
// the tq_ssc_adcboard kernel module (kernel/tq_ssc_adcboard) loaded on the
// kernel stand-in (sim/sim_kernel.h), with the sampler board's ADC in
// front of the SoC model's SSC receiver.
//
// Frames come from the simulated analog world (sim/sim_adc_source.h):
// the source's signed samples become offset-binary ADC codes (x + 32768), so
// a world that is not installed reads mid-scale. The board clocks the SSC at
// 4,128,000 Hz divided by the board divider (from the sampler board model,
// sim/sim_instrument.h); the SSC's own divider and its serial line
// (two channels at no division: 2,064,000 Hz) make the frame rate handed to
// the source. Only the device's reader lets the SSC's time run, so frames
// never run ahead of a busy reader.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/tq_ssc_adcboard/tqssc_ioctl.h"

struct SimAdcBlock;

// What the firmware's calls did at the device since the module's load.
struct SimAdcStats {
  bool installed;
  bool open;
  uint32_t opens;
  uint32_t refusedOpens;   // opens refused because the device was open (-EBUSY)
  uint32_t acquisitions;   // acquisitions started (first reads after an open)
  std::string control;     // the control text as last written
  bool clockOn;            // receive clock requested on (0xE002) and not off (0xE003)
  uint64_t readTimeoutNs;  // 0: reads wait without limit
  uint32_t cancels;
  uint32_t timeouts;        // reads that ended with -ETIMEDOUT
  double frameRateHz;       // the frame rate the source last saw
  std::string message;      // the module's last log line during a call
};

// Loads a fresh module (its load state: control text "100,0,2,0", no
// time-out) with a live board; unloads one loaded before. 0 or a negative
// errno.
int sim_adc_install();
int sim_adc_uninstall();

class SimAdcScope {
 public:
  SimAdcScope() { sim_adc_install(); }
  ~SimAdcScope() { sim_adc_uninstall(); }
  SimAdcScope(const SimAdcScope&) = delete;
  SimAdcScope& operator=(const SimAdcScope&) = delete;
};

// A silent ADC (no clock, dead board) delivers no frame: reads wait for the
// read time-out, a cancel or a close.
void sim_adc_set_silent(bool silent);

SimAdcStats sim_adc_stats();

// Frames the module's SSC receiver took since the module's load; -ENODEV
// while no module is loaded.
int64_t sim_adc_frames();

// Deterministic test signal: every 16-bit word of the stream counts up by
// one (frame f, channel c: f x channels + c, wrapping), as ADC codes after
// the offset. Install with sim_adc_set_source(sim_adc_ramp_source, nullptr).
void sim_adc_ramp_source(void* context, const struct SimAdcBlock& block, int16_t* samples);
