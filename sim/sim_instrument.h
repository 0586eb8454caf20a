// The simulated instrument's state as decoded from what the firmware wrote on
// the simulated wire: what the analog world needs to know about the boards.
//
// Writers are the board models behind the simulated tqko (they decode chip
// frames and publish at the moment the hardware would act, e.g. tuning words
// at the IO update). Readers are the simulated analog world (DUT, references,
// sampler) and tests. A reader takes a whole snapshot; `generation` counts
// updates so a reader can cache what it derived from one snapshot.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

// One channel's reference source (DDS synthesizer board, or a part of the
// RS450 / RS7G reference-source board).
struct SimSourceState {
  bool fitted;            // a board serves this channel
  bool tuned;             // an output frequency has been applied
  double frequencyHz;     // output frequency delivered to the analog board's mixer
  bool poweredUp;
  bool fmEnabled;
  double fmSensitivityHzPerV;
  bool externalReference;  // locked to the external reference input
};

enum class SimLoopMode : uint8_t {
  Open = 0,    // PLL loop open: the phase detector sees the beat
  Locked = 1,  // loop closed: phase-detector voltage of the phase difference
};

// One channel's analog phase-detector board.
struct SimAnalogState {
  bool configured;            // the control register has been written
  uint32_t revision;          // 0 = 1C .. 3 = 1F, as the board reports it (decoded from writes)
  double inputAttenuationDb;  // step attenuator at the DUT input
  uint32_t prescaler;         // DUT input divide ratio 1, 2, 4, 8
  bool pllAdf4106;            // the ADF4106 (else the ADF4002) is the active PLL
  uint32_t pllR;              // active PLL's reference divider
  uint32_t pllN;              // active PLL's total feedback divide ratio
  SimLoopMode loopMode;
  double lnaGainDb;
  double r1Ohm, r2Ohm, r3Ohm;  // loop-filter resistances as written
  uint32_t capacitorIndex;     // loop capacitor 1..3, 0 none
  double loopBandwidthHz;      // derived from the loop filter (0 when unknown)
  double tuneVoltageV;         // DUT tune output
  double supplyVoltageV;       // DUT supply output
  bool supplyOutputEnabled;
  bool statusOutputEnabled;
};

// The controller board.
struct SimControllerState {
  bool rfOn;
  bool dcdcOn;
  double outputAttenuationDb;
  double lfFrequencyHz;
  uint32_t lfShape;       // as written to the LF generator
  double lfAmplitudeV;
  uint32_t funcoutRoute;  // function-output routing code as written
  uint64_t ioUpdates;
};

// The ADC sampler board.
struct SimSamplerState {
  bool configured;
  uint32_t boardDivider;  // divide ratio selected on the board (1, 2, 8 .. 256)
  uint32_t filter;        // board filter 0..3
  uint32_t channels;      // 1 or 2 as the board is set (revision 1A bit), 0 unknown
};

struct SimInstrumentState {
  SimSourceState source[2];  // channel A, channel B
  SimAnalogState analog[2];
  SimControllerState controller;
  SimSamplerState sampler;
  uint64_t generation;  // incremented by every update
};

// A consistent snapshot.
SimInstrumentState sim_instrument_state();
// Applies `change` under the state's lock and bumps the generation. `change`
// must not call back into this module.
void sim_instrument_update(const std::function<void(SimInstrumentState&)>& change);
// Back to power-on (all zero, nothing fitted); the simulated tqko calls it
// when it is installed.
void sim_instrument_reset();
// One observer, called after every update and reset in the updating thread,
// outside the state's lock (so it may take a snapshot; it must not update).
// Updates from several threads may run it concurrently. nullptr removes it;
// it is not called after this returns.
using SimInstrumentObserver = void (*)(void* context);
void sim_instrument_set_observer(SimInstrumentObserver fn, void* context);
