// Board models behind the simulated tqko: the controller board and the two
// DDS synthesizer boards. Each decodes what the firmware writes to its chips,
// answers receives from that state and publishes what it decoded through
// sim/sim_instrument.h at the moment the hardware would act:
//
// Controller (addresses 0xF0 shift register, 0xF3 user converter, 0xF4 LF
//   DDS, 0xF5 LF amplitude DAC, 0xF6 temperature sensor, second bus battery):
//   RF and DC/DC switches, output attenuator, function-output routing at once;
//   the LF generator's frequency and shape when its CTRL line is strobed, its
//   amplitude when the DAC is loaded; every IO update is counted.
// DDS boards (base 0 channel A, base 16 channel B; + 0 output shift register,
//   + 1 AD9910, + 2 AD9912, + 5 FM sensitivity DAC, + 6 FM ADC): the DDS
//   chips' registers are buffered and take effect at the IO update (as on the
//   chips); the output divider, band and FM switches take effect when the
//   shift register is written. The VCO is locked where the AD9910, clocked by
//   VCO / 4 (and by its own input divider), meets the AD9912 (900 MHz clock):
//     VCO = 4 * d * f912 * 2^32 / w910,  f912 = w912 * 900 MHz / 2^48,
//   output = VCO / output divider; with the AD9910's parallel port on, the FM
//   ADC's resting word (32,768 + its reading) shifted by the FM gain adds to w910.
//   Reads of the DDS chips (a read instruction sent, then a receive) answer
//   the chips' buffered registers. Lock detect (pins PB11 REF_LD and PB13
//   REF_LD_FILT) is high while every tuned board is powered and locked.
//
// Thread-safe: the models run under the simulated tqko's lock.
#pragma once

#include <cstdint>

// How the attenuator's four lines code its stage (the unit's variant).
enum class SimEattCoding : uint8_t {
  Direct = 0,  // line code = stage
  PE3 = 1,     // codes 15, 3, 12, 0 for stages 0..3
  PE45 = 2,    // codes 6, 10, 5, 9 for stages 0..3
};

// Attenuation per attenuator stage (dB). The firmware names stages only; the
// model's step size is its own choice.
inline constexpr double SIM_EATT_STEP_DB = 10.0;
// What the board's temperature sensor reads (degC) and the FM ADC's resting
// 14-bit reading (mid-scale: the FM input open).
inline constexpr double SIM_CONTROLLER_TEMPERATURE_C = 35.0;
inline constexpr uint32_t SIM_DDS_FM_ADC_REST = 8192;

// Installs the controller board's models (after sim_tqko_install, which
// removes them again). Publishes nothing until the firmware writes.
void sim_boards_install_controller(SimEattCoding coding = SimEattCoding::Direct);

// Installs both DDS boards' models and marks both sources fitted.
// revision1B: the DC-coupled FM sensitivity of revision 1B (0.5 of the full
// deviation per volt, else 0.1).
void sim_boards_install_dds(bool revision1B = false);

// The output frequency (Hz) the DDS loop produces for the given words; 0 when
// a word is 0 or the divider unknown (0). ad9910Divided: its input divider on.
double sim_dds_output_frequency(uint32_t w910, bool ad9910Divided, uint64_t w912, uint32_t outputDivider);
// The output divider (1..2048) coded in the DDS board's shift-register image,
// 0 for a code no divider setting uses.
uint32_t sim_dds_output_divider(uint16_t image);
