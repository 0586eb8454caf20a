// The device object: the analyser seen from the command side. One static
// DeviceRecord, created once at start-up, initialised from the hardware
// variant; it registers its operations into the hook table
// (device/device_fptrs.h), and every command reaches it through those slots
// with the record as first argument.
//
// The measurement engine joins the record at the place marked below.
//
// Errors: every device operation answers 0 or a negative SCPI error number
// (frame/scpi_errors.h), extended device codes included.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "device/calibration.h"
#include "device/device_status_block.h"
#include "device/spot_noise.h"
#include "hardware/TQCONT.h"
#include "hardware/TQPN3000_ALG.h"
#include "hardware/TQPN_RS450.h"
#include "hardware/TQPN_RS7G.h"
#include "hardware/TQPN_AD.h"
#include "hardware/TQSG2040_DDS.h"

struct DeviceRecord {
  // First, so that the record's address is also the model's.
  AnalyserCalibrationRecord calibration;
  // The controller board (tqcont_instance).
  ControllerBoardRecord* controllerBoard;
  // The analog phase-detector board of the current channel (A or B); atomic
  // like the DDS board pointer below.
  std::atomic<AnalogBoardRecord*> currentAlgBoard;
  AnalogBoardRecord algBoardA;
  AnalogBoardRecord algBoardB;
  // The DDS board of the current channel; null on units without DDS boards.
  // Atomic with the board index: the measurement thread selects channels
  // without deviceAccessMutex while the executor reads them.
  std::atomic<DdsBoardRecord*> currentDdsBoard;
  DdsBoardRecord ddsBoardA;
  DdsBoardRecord ddsBoardB;
  // ---- reference-source boards (RS450, RS7G) ----
  // Null when not fitted. A part selector names the part of the current
  // channel (0 A, 1 B; 2 both during start-up); atomic like the board index.
  Rs450Record* rs450Board;
  std::atomic<uint32_t> rs450PartSelector;
  Rs7gRecord* rs7gBoard;
  std::atomic<uint32_t> rs7gPartSelector;
  // ---- end of reference-source boards ----
  // The ADC sampler (tqpn_ad_instance).
  SamplerRecord* sampler;
  std::atomic<uint32_t> boardIndex;  // 0 channel A, 1 channel B
  int32_t internalReference;         // 1 when the unit has an internal reference
  double extRefSensitivity;          // spot-noise external reference sensitivity
  // Device frequency, 100 MHz by default. The measurement thread tunes while
  // the executor reads it, and 16 bytes are no atomic store: read and written
  // under frequencyLock (getFrequency hands out a per-thread copy).
  tq_freq frequency;
  std::mutex frequencyLock;
  int32_t rfState;                   // 0 off, 1 on (the controller's switch may differ until the first enable/disable)

  // Status registers of IEEE 488.2 and SCPI (*ESE, *ESR, *SRE, *STB, STATus).
  device_status_registers statusRegisters;

  // The TQPN3000 family's software-measurement record (Device_getPnMeasurePtr).
  // It belongs to the measurement layer above, which points this at it when
  // it starts; null until then.
  void* pnMeasure;
  // Spot-noise state.
  SpotNoiseState spot;
};

// The model name, "TQPN3000".
extern const char Device_modelName[9];

// Answers the one device record. Allocates nothing, touches no hardware.
DeviceRecord* Device_create();

// Starts the device in the start-up order: hooks, defaults, controller board
// (and its LED and pin hooks), DDS boards and their table, analog boards A
// and B with the revision of the serial number, calibration, status
// block, function output, every fitted source tuned to the device frequency
// with one IO update, RF switch on, channel A selected. A board that fails
// does not stop it. Answers the result of switching the sampler's receive
// clock off (0, or -200 when the ADC device is missing).
int32_t Device_init(DeviceRecord* device);

// The measurement engine lies above this layer: the program hands its
// start-up (registration, settings reset, measurement thread) here before
// Device_init, which runs it after the function output. Not set: skipped.
void Device_setMeasurementInit(int32_t (*init)(DeviceRecord* device));

// Frequency 100 MHz, RF state 0, channel A index, internal-reference flag from
// the serial number, spot-noise defaults. Touches no hardware.
void Device_setDefaults(DeviceRecord* device);

// One IO update on the controller board (every prepared chip register takes
// effect together); 0 or a negative error. Called directly, not through a slot.
int32_t Device_ioupdate();
// The same, framed by the trigger output when frame is not 0.
int32_t Device_ioupdateTrigger(int32_t frame);

// The logical path of the calibration file's check copy.
inline constexpr char DEVICE_CALIBRATION_CHECK_PATH[] = "/tolvane/temp/calibration-check.csv";

// Reads the calibration file into the model and refreshes its check copy.
// 0; the reader's negative result (CSVTABLES_NO_FILE) when the file cannot be
// read; SCPI_ERROR_EXECUTION when the reader stopped before the file's end
// (the model's valid flag is then 0 and no check copy is made) or the copy
// cannot be written. Start-up goes on whatever it answers.
int32_t Device_loadCalibrationDataFile(DeviceRecord* device);

// Fills the hook slots of the device's own operations.
void registerDeviceFunctions();

// The synthesizer look-up table file (logical path).
inline constexpr char DEVICE_SYNTHESIZER_LUT_FILE[] = "/tolvane/dev/tqsg2040_dds_lut.csv";

// Loads the table file into both DDS boards (the unit has one table; board B
// would otherwise run without one). 0 without DDS boards; otherwise the
// current board's load result (SCPI_ERROR_EXECUTION after a fall-back to the
// built-in table) and its row count to *count when count is not null.
int32_t Device_loadSynthesizerLutBoards(DeviceRecord* device, uint32_t* count);

// Spot-noise values that are only stored (nothing reads them), with the
// signatures of the slots Device_setCorrelationCount, Device_setStartFreq and
// Device_setStopFreq, which nothing registers. 0; SCPI_ERROR_EXECUTION for a
// null frequency (nothing stored).
int32_t Device_setSpotCorrelationCount(DeviceRecord* device, uint32_t count);
int32_t Device_setSpotStartFreq(DeviceRecord* device, const tq_freq* frequency);
int32_t Device_setSpotStopFreq(DeviceRecord* device, const tq_freq* frequency);
