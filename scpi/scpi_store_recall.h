// Settings files behind *SAV, *RCL and *SDS: the ten user settings files
// /tolvane/cust/sav0 to /tolvane/cust/sav9 (sav0 is also the power-on file).
//
// A settings file is plain SCPI, one setting per line:
//   ':' header-path ' ' reply LF   ... one more LF at the end.
// The header paths come from Device_getStoredScpiParameters (LF-ended, without
// the leading ':' and the '?'); the reply is what the query ":<path>?"
// answered on the storing link (empty when it failed).
//
// A recall applies a file whole or not at all. Before any line runs, the
// whole file is checked: every line ends with LF and fits 63 characters with
// it, the file ends with its empty line (a file cut anywhere lacks it), and
// each line sets one of the settings a file may hold (scpi_store_recall.cpp:
// the measurement settings of SENSe and the source's frequency and power) to
// one value: a plain number within the limits the tree answers for it
// ("<header>? MIN", "? MAX"; a side without one has no bound), MIN or MAX,
// a boolean, or one of the setting's words. Anything else (a query, another
// command, a ';', a control or non-ASCII byte) refuses the file: nothing runs
// and the recall answers the error. *SAV writes through the staged-file
// module (frame/staged_file.h): the old file stays until the new one is
// whole.
//
// Everything here runs in the SCPI executor's thread, inside the unit of the
// common command; the nested command-tree calls run there too, with errors
// kept out of the error queue.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame/staged_file.h"
#include "scpi/scpi_link.h"

// The "File" link: recalled lines always run on it. Null until start-up sets it.
extern scpi_link_record* link_file;

// Settings registers 0 to 9.
constexpr int32_t SCPI_SETTINGS_REGISTERS = 10;

// *SAV<n>: writes /tolvane/cust/sav<n> from the device's list of stored
// settings, running each query on `link`. Answers 0; -113 for n outside 0..9,
// an unregistered Device_getStoredScpiParameters or a null list; -200 when the
// file cannot be opened or written.
int32_t scpi_storeDeviceSettings(scpi_link_record* link, int32_t n);

// *RCL<n>: checks /tolvane/cust/sav<n> (above), then runs its lines one unit
// each on link_file (`link` is not used). Answers 0 (also for a missing file,
// which runs nothing); -113 for n outside 0..9 and for a recall started from
// within a recall; -222 when a value lies beyond its limits, -200 for any
// other refusal (nothing runs then). A line that fails although the check
// passed is not reported.
int32_t scpi_recallDeviceSettings(scpi_link_record* link, int32_t n);

// The check alone, without running a line (*RCL runs it before the device
// reset that precedes the recall). Answers as scpi_recallDeviceSettings.
int32_t scpi_checkDeviceSettings(int32_t n);

// *SDS<n>: removes /tolvane/cust/sav<n>. Answers 0 (also for a missing file);
// -113 for n outside 0..9.
int32_t scpi_deleteDeviceSettings(scpi_link_record* link, int32_t n);

// Runs the query ":<headerPath>?" on `link` (64-byte answer room, errors
// ignored) and appends the line ':' headerPath ' ' reply LF to `file`. Answers
// 0, or -200 when the line cannot be written or the path is longer than 63
// characters (nothing is run or written then).
int32_t scpi_getAndStoreSetting(scpi_link_record* link, staged_file* file, const char* headerPath);
