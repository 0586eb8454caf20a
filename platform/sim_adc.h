// Simulated "tq_ssc_adc_driver": the ADC sampler's kernel device as the
// firmware sees it (control text, reads, requests of
// kernel/tq_ssc_adcboard/tqssc_ioctl.h), as an in-process RTDM device.
//
// Samples come from the simulated analog world (platform/sim_adc_source.h):
// the source's signed samples become offset-binary ADC codes (x + 32768), so
// a world that is not installed reads mid-scale. The frame rate handed to the
// source is 4,128,000 Hz divided by the board divider (from the sampler board
// model, platform/sim_instrument.h) and the SSC clock divider; with two
// channels at no division the serial line halves it (2,064,000 Hz).
//
// The DMA is modelled as infinitely fast: every frame of the acquisition is
// ready at once, unless the ADC is made silent (no frame ever arrives: reads
// wait for their time-out) or an overrun is injected. Byte counts are 64-bit:
// the longest acquisition (500,000,000 frames, divided 8192) passes 2^32.
// A cancel (0xE004) holds until the next open: every read after it returns
// 0, also when it came between the open and the first read.
// Thread-safe; a read may wait while another thread cancels or closes.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/tq_ssc_adcboard/tqssc_ioctl.h"

struct SimAdcStats {
  bool installed;
  bool open;
  uint32_t opens;
  uint32_t refusedOpens;   // opens refused because the device was open (-EBUSY)
  uint32_t acquisitions;   // acquisitions started (first reads after an open)
  std::string control;     // the control text as last written
  // Settings as parsed at the last acquisition's start.
  int32_t samples;         // frames to deliver
  int32_t divider;
  int32_t channels;
  int32_t delay;
  int32_t adDivider;       // SSC clock divider, 1..8
  int32_t readDivider;     // words kept: one of readDivider
  bool fpgaMode;
  bool clockOn;            // receive clock running (0xE002 / 0xE003, and during an acquisition)
  uint64_t readTimeoutNs;  // 0: reads wait without limit
  double frameRateHz;      // frames per second at the ADC
  uint64_t ringBytes;       // ring bytes the current (last) acquisition spans
  uint64_t deliveredBytes;  // output bytes of it delivered so far
  int32_t validSamples;     // what 0xE001 answers
  uint32_t cancels;
  uint32_t timeouts;        // reads that ended with -ETIMEDOUT
  std::string message;      // the module's last log line (refused reads)
};

// Registers "tq_ssc_adc_driver" with the RTDM registry in its load state
// (control text "100,0,2,0", no time-out, not silent, no overrun). Installing
// again resets that state. 0 or a negative errno.
int sim_adc_install();
int sim_adc_uninstall();

// Serves "tq_ssc_adc_driver" by the tq_ssc_adcboard kernel module
// (platform/sim_kernel.h) on the SoC model's SSC instead of the emulation
// above (which it unregisters): the module's receiver takes its frames from
// the source (platform/sim_adc_source.h) at 4,128,000 Hz divided by the board
// divider; sim_adc_set_silent stops the board's clock. Overruns are not
// injected there: one comes from a reader slower than the DMA. sim_adc_stats
// then tells what the firmware's calls did (open, opens, refused opens,
// acquisitions, control text, clock requests, time-out, cancels, time-outs);
// the parsed settings and byte counts stay the emulation's. 0 or a negative
// errno.
int sim_adc_install_module();
bool sim_adc_module_serves();
// Frames the module's SSC receiver took since the module's load; -ENODEV
// while the emulation serves the device.
int64_t sim_adc_module_frames();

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
// The next acquisitions overrun once the reader has consumed `ringBytes`
// bytes of the ring: the DMA overtakes it, the data jump by a ring's worth
// and the valid count reports only what came before. A negative value turns
// it off.
void sim_adc_set_overrun(int64_t ringBytes);

SimAdcStats sim_adc_stats();

// Deterministic test signal: every 16-bit word of the stream counts up by
// one (frame f, channel c: f x channels + c, wrapping), as ADC codes after
// the offset. Install with sim_adc_set_source(sim_adc_ramp_source, nullptr).
void sim_adc_ramp_source(void* context, const struct SimAdcBlock& block, int16_t* samples);
