// The ADC sampler board (TQPN_AD_...): a 16-bit ADC of one or two channels
// whose samples reach memory through the kernel device "tq_ssc_adc_driver"
// (kernel/tq_ssc_adcboard/tqssc_ioctl.h). This driver keeps the acquisition
// settings, splits the rate divider between the board and the kernel driver,
// writes the board's control register (SPI address 248, board 0, one byte)
// and takes samples four ways: block mode (MEASure:NOISe?), streamed
// acquisitions (started by MEASure:NOISe) whose frames the raw sample
// stream's server takes (links/tq_sample_stream.h; this driver does no
// socket I/O), one-shot reads into the raw buffer, and filtered reads
// through the decimation cascade (hardware/TQPN_AD_filter.h) into the six
// stage buffers, which the record owns with the cascade's state.
//
// Board register (revision 1B): bits 0-2 the board-divider code (position in
// {1, 2, 8, 16, 32, 64, 128, 256}), bits 3-6 the filter one-cold (filter f
// clears bit 3+f), bit 7 stays 1. Revision 1A: bit 0 is 1 for one channel.
//
// Sampling frequency per channel: 4,128,000 Hz / divider, the divider taken
// as at least 2 with two channels (the serial line carries 32 bits a frame).
//
// One acquisition owns the device at a time: streamed acquisitions run under
// the acquisition lock; block mode, one-shot and filtered reads take it too
// (waiting for a running stream to end), and a stream waits for block mode
// to end. Every read waits at most about twice the acquisition's duration:
// a silent ADC ends it with -ETIMEDOUT from the driver.
//
// Errors: 0 or a negative SCPI error number unless stated.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "frame/tqtypes.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/TQPN_AD_filter.h"

constexpr uint32_t TQPN_AD_RAW_BUFFER_BYTES = 0x40000;
constexpr uint32_t TQPN_AD_BOARD_ADDRESS = 248;
constexpr uint8_t TQPN_AD_BOARD_REGISTER_INITIAL = 0x80;
constexpr uint32_t TQPN_AD_STREAM_BLOCK = 1000;       // bytes per stream read (the largest frame)
constexpr uint32_t TQPN_AD_BASE_FREQUENCY = 4128000;  // Hz: 132,096,000 / 32
constexpr uint32_t TQPN_AD_DIVIDER_MAX = 65536;
constexpr uint32_t TQPN_AD_VERSION_1A = 0;
constexpr uint32_t TQPN_AD_VERSION_1B = 1;
// Samples per channel each stage buffer keeps: stages 0 and 1, stages 2 to 5.
constexpr uint32_t TQPN_AD_FILTER_CAPACITY_LARGE = 1048576;
constexpr uint32_t TQPN_AD_FILTER_CAPACITY_SMALL = 262144;

extern const uint32_t TQPN_AD_boardDividers[8];

struct SamplerRecord {
  uint32_t samples;   // per channel of one acquisition; default 1000
  uint8_t rawBuffer[TQPN_AD_RAW_BUFFER_BYTES];
  uint32_t divider;   // requested rate divider, a power of two 1..65536
  uint32_t channels;  // 1 or 2
  uint32_t filter;    // board filter 0..3
  uint32_t delay;     // 0 or 1 (fourth control field)
  uint32_t version;   // TQPN_AD_VERSION_1A / 1B
  int32_t validSamples;    // the driver's count for the last acquisition
  uint32_t boardDivider;   // revision 1B: share done on the board
  uint32_t driverDivider;  // revision 1B: share done by the kernel driver
  ShiftRegisterInRecord boardRegister;
  std::condition_variable startCondition;  // with acquisitionLock: start requests, device hand-over
  std::mutex acquisitionLock;  // held for a whole acquisition
  std::atomic<int32_t> abortFlag;  // set while a stop discards the stream
  std::atomic<int32_t> deviceHandle;  // open "tq_ssc_adc_driver", -1 while closed
  FnStageRecord* stages;              // six, from the pool (TQPN_AD_filter_allocBuffers)
  tq_freq samplingFrequency;          // result area of TQPN_AD_getSamplingFrequency
  // Under acquisitionLock:
  std::atomic<uint32_t> startPending;  // start requests the data thread has not taken yet
  bool blockMode;     // block mode holds the device between its start and end
  // Bytes read by the last streamed acquisition, and so far by the running
  // one (64-bit: long streams pass 4 GiB); under acquisitionLock (no 64-bit
  // atomics on the target).
  uint64_t streamedBytes;
  uint64_t streamingBytes;
  std::atomic<uint32_t> streamsDone;  // streamed acquisitions ended (tests wait on it)
  TqpnAdCascade cascade;  // the filtered read's working state, under acquisitionLock
};

// The one sampler record. Never destroyed: the stream's threads run until
// the process ends, waiting on its condition and locks.
extern SamplerRecord& tqpn_ad_instance;

// Defaults, board register (0x80 written), a probe open of the device (debug
// lines when it is missing), locks and the stage buffers (once per
// process). 0.
int32_t TQPN_AD_init(SamplerRecord* sampler);

int32_t TQPN_AD_setSamples(SamplerRecord* sampler, uint32_t samples);
uint32_t TQPN_AD_getSamples(SamplerRecord* sampler);
// The power of two nearest to min(divider, 65536), ties to the lower (3 -> 2,
// 6 -> 4, 7 -> 8, 0 -> 1).
int32_t TQPN_AD_setDivider(SamplerRecord* sampler, uint32_t divider);
uint32_t TQPN_AD_getDivider(SamplerRecord* sampler);
uint32_t TQPN_AD_roundDivider(uint32_t divider);
int32_t TQPN_AD_setChannels(SamplerRecord* sampler, uint32_t channels);
uint32_t TQPN_AD_getChannels(SamplerRecord* sampler);
// Above 3 gives 3.
int32_t TQPN_AD_setFilter(SamplerRecord* sampler, uint32_t filter);
uint32_t TQPN_AD_getFilter(SamplerRecord* sampler);
// Any non-zero value gives 1.
int32_t TQPN_AD_setDelay(SamplerRecord* sampler, uint32_t delay);
uint32_t TQPN_AD_getDelay(SamplerRecord* sampler);
int32_t TQPN_AD_setVersion1A(SamplerRecord* sampler);
int32_t TQPN_AD_setVersion1B(SamplerRecord* sampler);
int32_t TQPN_AD_isVersion1A(SamplerRecord* sampler);
int32_t TQPN_AD_isVersion1B(SamplerRecord* sampler);
// channels x samples x 2: the bytes of one block acquisition; 0 when the
// channel count is not 1 or 2 or the bytes exceed the block's 32-bit length
// (TQPN_AD_startHMode then refuses with -221).
uint32_t TQPN_AD_getHBytes(SamplerRecord* sampler);
const tq_freq* TQPN_AD_getSamplingFrequency(SamplerRecord* sampler);

// Revision 1B split: two channels turn divider 1 into 2; 4 is board 2 x
// driver 2; otherwise the board takes the largest ratio not above the divider
// and the stored divider becomes it.
void TQPN_AD_distributeDividers(SamplerRecord* sampler);
int32_t TQPN_AD_applyBoardConfiguration(SamplerRecord* sampler);
// The driver's control text ("%u,%u,%u,%u\n") into text; its length.
int TQPN_AD_formatControl(const SamplerRecord* sampler, uint32_t samples, char* text, size_t size);
// Opens the device, writes the control text, closes it; -200 when it cannot
// be opened.
int32_t TQPN_AD_applyDriverConfiguration(SamplerRecord* sampler);
// Read time-out in microseconds for an acquisition of `samples` per channel:
// about twice its duration at the sampling frequency, plus 100 ms.
uint32_t TQPN_AD_readTimeoutUs(SamplerRecord* sampler, uint32_t samples);

// Block mode: start (configuration, device kept open; waits for a running
// stream to end), pieces, end (drains, valid count, close).
int32_t TQPN_AD_startHMode(SamplerRecord* sampler);
// One real-time read of at most count rounded down to 4 bytes: the driver's
// result (bytes, 0 at the end, a negative errno), or -1 outside block mode.
int32_t TQPN_AD_handler(SamplerRecord* sampler, uint32_t count, uint32_t ignored, uint8_t* buffer);
// -200 outside block mode.
int32_t TQPN_AD_endHMode(SamplerRecord* sampler);
// One acquisition into the raw buffer (never beyond it); *out := the raw
// buffer; the bytes read, or -200 when the device cannot be opened.
int32_t TQPN_AD_passSamples(SamplerRecord* sampler, uint8_t** out);

// Streamed acquisition: applies the board configuration and starts the
// stream's next acquisition (it begins once the stream has a client). A start
// given while one runs is kept for it.
int32_t TQPN_AD_sample(SamplerRecord* sampler);
int32_t TQPN_AD_startSampling(SamplerRecord* sampler);
// Discards the rest of a running stream and waits for its end; a start that
// has not begun (no client yet) is dropped. Never waits for a client.
int32_t TQPN_AD_abort(SamplerRecord* sampler);
// TQPN_AD_abort, then the valid count of the last acquisition.
uint32_t TQPN_AD_getValidSamplesCount(SamplerRecord* sampler);
// The driver's cancel request: on the open device, or on a short open. 0.
int32_t TQPN_AD_cancel(SamplerRecord* sampler);

// ---- streamed acquisitions' frames ----
//
// The stream's server (one thread) takes them, for ever, in this order:
//   TQPN_AD_streamAwaitStart; its own wait until it has a client (or finds
//   TQPN_AD_streamPending 0: a stop dropped the start); TQPN_AD_streamBegin;
//   when that answers 0, TQPN_AD_streamNext until it answers 0 or less,
//   sending each frame unless TQPN_AD_streamDiscarding; TQPN_AD_streamEnd.
// It holds its client's lock from its client wait to TQPN_AD_streamEnd
// (lock order: that lock, then acquisitionLock).

// Waits until a start is pending.
void TQPN_AD_streamAwaitStart(SamplerRecord* sampler);
// 1 while a start is pending, 0 once it was taken or a stop dropped it.
int32_t TQPN_AD_streamPending(SamplerRecord* sampler);
// Waits for block mode to end, takes one start, sleeps 100 ms, applies the
// driver configuration and opens the device: 0, and acquisitionLock stays
// held until TQPN_AD_streamEnd. 1: no start is left (a stop dropped it).
// -200: the device does not open (debug lines; the start counts as ended,
// nothing is held).
int32_t TQPN_AD_streamBegin(SamplerRecord* sampler);
// The next frame, one real-time read of at most `size` bytes (rounded down
// to 4) into `frame`, samples as the driver delivers them: its bytes, 0 at
// the acquisition's end, or a negative errno (-ETIMEDOUT: the ADC was silent,
// debug line). Only between a TQPN_AD_streamBegin that answered 0 and
// TQPN_AD_streamEnd.
int32_t TQPN_AD_streamNext(SamplerRecord* sampler, uint8_t* frame, uint32_t size);
// 1 while a stop discards the running stream: its frames are not sent.
int32_t TQPN_AD_streamDiscarding(SamplerRecord* sampler);
// Valid count, closes the device, the bytes read into streamedBytes, counts
// the acquisition as ended and releases acquisitionLock.
void TQPN_AD_streamEnd(SamplerRecord* sampler);

// Receive clock on / off (waits for a running stream). -200 when the device
// cannot be opened.
int32_t TQPN_AD_enableSscClock(SamplerRecord* sampler);
int32_t TQPN_AD_disableSscClock(SamplerRecord* sampler);

// ---- filtered reads and the stage buffers ----

// The stage table and the six stage buffers from the pool (called once by
// TQPN_AD_init). 0.
int32_t TQPN_AD_filter_allocBuffers(SamplerRecord* sampler);
// Stage `stage` with `capacity` samples per channel from the pool, retried
// once a second while the pool has no room. 0.
int32_t TQPN_AD_filter_allocSingleBuffer(SamplerRecord* sampler, uint32_t stage, uint32_t capacity);

// One filtered acquisition of the sampler's sample count N (plus the warm-up
// of `depth`, TQPN_AD_filter_warmup) through the cascade into the stage
// buffers. Valid counts: min(capacity, N >> 3k), or fewer when the
// acquisition ended early (driver error, time-out, cancel): then only the
// samples actually produced. Answers 0; -200 when the ADC device cannot be
// opened (stages and counts stay) or another acquisition holds it;
// SCPI_ERROR_TIME_OUT (-365) when the ADC delivered nothing in time;
// SCPI_ERROR_DATA_STALE (-230) when a run's stop (frame/tqstop.h) came
// before or during the acquisition: every count is 0 then.
int32_t TQPN_AD_getFilteredSamples(SamplerRecord* sampler, uint32_t depth);

// Stage 0..5: the channel 0 buffer (channel 0) or the channel 1 buffer (any
// other channel) to *out, and the valid length in bytes. Stage above 5: 0,
// *out untouched.
int32_t TQPN_AD_getPhaseNoiseFbuffer(SamplerRecord* sampler, uint32_t channel, uint32_t stage, uint16_t** out);
// Capacity / valid count of a stage; 0 above 5.
uint32_t TQPN_AD_getFNSize(SamplerRecord* sampler, uint32_t stage);
uint32_t TQPN_AD_getFNSamples(SamplerRecord* sampler, uint32_t stage);
