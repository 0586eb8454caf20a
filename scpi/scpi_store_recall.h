// Settings files behind *SAV, *RCL and *SDS: the ten user settings files
// /tolvane/cust/sav0 to /tolvane/cust/sav9 (sav0 is also the power-on file).
//
// A settings file is plain SCPI, one setting per line:
//   ':' header-path ' ' reply LF   ... one more LF at the end.
// The header paths come from Device_getStoredScpiParameters (LF-ended, without
// the leading ':' and the '?'); the reply is what the query ":<path>?"
// answered on the storing link (empty when it failed). A recalled line must
// end with LF and fit 63 characters with it; longer lines are read in pieces
// of 63 characters and a piece without its LF is skipped.
//
// Everything here runs in the SCPI executor's thread, inside the unit of the
// common command; the nested command-tree calls run there too, with errors
// kept out of the error queue.
#pragma once

#include <cstdint>
#include <cstdio>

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

// *RCL<n>: runs the lines of /tolvane/cust/sav<n> one unit each on link_file
// (`link` is not used). Answers 0 (also for a missing file; failing lines are
// not reported); -113 for n outside 0..9 and for a recall started from within
// a recall.
int32_t scpi_recallDeviceSettings(scpi_link_record* link, int32_t n);

// *SDS<n>: removes /tolvane/cust/sav<n>. Answers 0 (also for a missing file);
// -113 for n outside 0..9.
int32_t scpi_deleteDeviceSettings(scpi_link_record* link, int32_t n);

// Runs the query ":<headerPath>?" on `link` (64-byte answer room, errors
// ignored) and writes the line ':' headerPath ' ' reply LF to `file`. Answers
// 0, or -200 when the line cannot be written or the path is longer than 63
// characters (nothing is run or written then).
int32_t scpi_getAndStoreSetting(scpi_link_record* link, FILE* file, const char* headerPath);
