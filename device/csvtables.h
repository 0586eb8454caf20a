// Calibration files: the analyser's "/tolvane/dev/calibration.csv" and the
// signal generators' calibration files, all text with cells separated by ';'.
//
// Paths are logical ("/tolvane/dev/...") and opened through tqfopen
// (platform/tqpath.h). The readers use static line buffers: one reader at a
// time, from start-up or the executor thread. Nothing allocates.
//
// Results: 0, or a negative status of the file module (below); the analyser
// readers also answer 1 for a file that was not read to its end.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device/calibration.h"

struct DeviceRecord;

// The file cannot be opened.
inline constexpr int32_t CSVTABLES_NO_FILE = -100;
// Generator files: statuses of a file that was opened but not accepted.
inline constexpr int32_t CSVTABLES_BAD_CELL = -2;          // a cell is no integer or out of its range
inline constexpr int32_t CSVTABLES_BAD_FREQUENCIES = -3;   // over 2048 points, or a row of another length
inline constexpr int32_t CSVTABLES_BAD_POWERS = -4;        // over 16 power points
inline constexpr int32_t CSVTABLES_BAD_REGION = -5;        // a region missing, or a row it cannot hold
inline constexpr int32_t CSVTABLES_BAD_MODE = -6;          // mode other than 1 or 2
inline constexpr int32_t CSVTABLES_BAD_AM_POWERS = -7;     // over 16 AM power points

// Longest line of the analyser file, without its terminator.
inline constexpr uint32_t CSVTABLES_LINE_MAX = 32767;

inline constexpr char CSVTABLES_CALIBRATION_PATH[] = "/tolvane/dev/calibration.csv";
inline constexpr char CSVTABLES_HALVEX_PATH[] = "/tolvane/dev/halvex_calibration.csv";

// Region markers of the analyser file.
inline constexpr int32_t CSVTABLES_REGION_GAIN = 33000;
inline constexpr int32_t CSVTABLES_REGION_SINGLE = 33001;
inline constexpr int32_t CSVTABLES_REGION_POWER = 33002;
inline constexpr int32_t CSVTABLES_REGION_DUT_SUPPLY = 33004;

// ---------------------------------------------------------------------------
// Analyser calibration file

// Region marker of a line: the number formed by the digits of its first cell
// (other characters skipped; saturated at INT32_MAX), scanning at most 32,768
// characters up to ';', CR or LF. -1 (also stored) when the line ends before
// such a separator; otherwise the number, stored only when it is not 0.
int32_t extractRegion(const char* line, int32_t* marker);

// Skips leading white space and ';' and ends the cell at the next white space
// or ';' (written as the terminator). Answers the cell's start.
char* csvtables_stripCell(char* cell);
// Splits off the cell at cursor (its ';' overwritten) and strips it; *next :=
// the character after that ';', or nullptr when the line has no further ';'.
char* csvtables_getCell(char* cursor, char** next);

// 1 with kind 1 for a missing or empty line, 1 with kind 2 for a line
// starting with CR or LF, else 0 (kind 0).
int32_t Csvtables_CsvIsemptyrow(const char* line, int32_t* kind);

// The reader in use: resets the model and walks the file's region markers
// (debug output only; no values are taken). 0 when read to its end, 1 when a
// line ended without ';', CR or LF before the end of the file (such as a line
// over 32,767 characters), CSVTABLES_NO_FILE when it cannot be opened; the
// valid flag is 0 after either failure.
int32_t Csvtables_TQPN_Csv2Cal(AnalyserCalibrationRecord* model, const char* path);

// The TQPN18G reader: resets the model and fills it region by region; hands
// the VCO sensitivities to the device through the hook table. Results and the
// valid flag as for Csvtables_TQPN_Csv2Cal.
int32_t Csvtables_TQPN18G_Csv2Cal(DeviceRecord* device, AnalyserCalibrationRecord* model, const char* path);

// Region readers of the TQPN18G reader; line is modified in place. The power
// and gain readers read the region's further lines from file.
void extractTQPNSingleCalibration(DeviceRecord* device, AnalyserCalibrationRecord* model, char* line);
void extractTQPNPowerCalibration(AnalyserCalibrationRecord* model, char* line, FILE* file);
void extractTQPNGainCalibration(DeviceRecord* device, AnalyserCalibrationRecord* model, char* line, FILE* file);
// lineInRegion: 0 for the marker line. 0, or -1 when the line is rejected
// (wrong table number on lines 0 and 6, or past line 11).
int32_t extractTqpnDutSupplyCalibration(AnalyserCalibrationRecord* model, char* line, int32_t lineInRegion);

// ---------------------------------------------------------------------------
// Signal-generator calibration files

// Reads the cell at *cursor (up to ';', CR, LF or the end) as a signed 64-bit
// decimal (an empty cell gives 0, saturated beyond the range). Status: -1 when
// other characters follow the number in the cell, 1 when the cell ends the
// text (then *cursor := nullptr), else unchanged; *cursor moves past the ';'.
// Answers 1 while the status is -1, 0 or 1, else 0 (nothing read).
int32_t Csvtables_CsvCellToInt(const char** cursor, int64_t* value, int32_t* status);

// Generator calibration file, integer cells, rows ending in CR LF:
//   32512;f0;f1;...            level table: frequency points (Hz); then one
//   p;a0;b0;s0;a1;b1;s1;...    row per power point (p in 1/10 dBm) with step
//                              attenuation A, B and ALC setpoint per point
//   32513                      external attenuators; then four rows A..D:
//   n;d0;d1;...                nominal (1/10 dB) and deviation per point
//   32514                      recognised, its rows skipped
//   32515;m                    ALC margin
//   32516                      AM calibration; then one row per AM power:
//   p;d0;w0;d1;w1;...          power (1/10 dBm), AM depth and prewarp per point
// Mode 1 reads every region; mode 2 skips the level table and keeps the
// model's frequency count. Statuses: CSVTABLES_*; on any failure the
// frequency and power counts are 0. Run Calibration_validate afterwards.
int32_t Csvtables_Csv2Cal(GeneratorCalibrationRecord* model, const char* path, int32_t mode);
// Writes the regions the reader of the same mode reads; the file is replaced
// only once written completely. 0, CSVTABLES_NO_FILE when it cannot be
// written, or a CSVTABLES_BAD_* status for counts outside their limits.
int32_t Csvtables_Cal2Csv(const GeneratorCalibrationRecord* model, const char* path, int32_t mode);

// EMC-test edition's file (CSVTABLES_HALVEX_PATH):
//   32528;f0;f1;...            frequency points (Hz)
//   32529;nA;nB;nC;nD          external attenuators, nominal (1/1000 dB); then
//   i;dA;dB;dC;dD              one row per frequency index i = 0, 1, ...
// 0, CSVTABLES_NO_FILE, or CSVTABLES_BAD_* (CSVTABLES_BAD_REGION for an index
// out of order or beyond the frequency points).
int32_t Csvtables_HalvexCsv2Cal(GeneratorCalibrationRecord* model, const char* path);
int32_t Csvtables_HalvexCal2Csv(const GeneratorCalibrationRecord* model, const char* path);
