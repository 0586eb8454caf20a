// List streaming: LIST:FREQuency, LIST:POWer, LIST:DWELl and LIST:DELay and
// their queries.
//
// A list may hold far more values than a link's buffers. The handlers never
// collect it: each value goes to the device as it arrives, and a query
// answers as many chunks as the device has elements. While a list streams,
// the handler is the link's list hook, so the command tree hands it every
// further unit of that link: the next piece of an overlong message (the
// executor cuts it at its last comma and marks it partial) or an empty poll
// for the next answer chunk. The handler clears the hook when the list is
// complete.
//
// Set: mode 0 begins a list, mode 1 appends each value, mode 2 commits it, or
// mode 3 discards it after the first failing value (values behind it are
// taken and dropped). DWELl and DELay values are clamped into the device's
// limits, read anew for every value.
//
// Query: elements joined by ',' without blanks; a chunk stops once its
// length reaches the room, so its last element may end up to 64 bytes beyond
// the room (the answer area has that spare); the next chunk starts with ','.
// LIST:DWELl? and LIST:DELay? also answer MINimum and MAXimum ("%lE") without
// starting a stream.
//
// All eight have the signature of the command tree's entry and answer the
// reply length (0 for the set commands). They report their results to the
// error queue themselves; an unregistered device slot gives -113. Executor
// thread only.
#pragma once

#include <cstdint>

#include "scpi/scpi_link.h"

int32_t paramListParser_ListFreqCmd(scpi_link_record* link, char* text, char* answer, int32_t room,
                                    int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListPowCmd(scpi_link_record* link, char* text, char* answer, int32_t room,
                                   int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListDwelCmd(scpi_link_record* link, char* text, char* answer, int32_t room,
                                    int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListDelCmd(scpi_link_record* link, char* text, char* answer, int32_t room,
                                   int32_t partial, int32_t ignoreErrors);

int32_t paramListParser_ListFreqQuery(scpi_link_record* link, char* text, char* answer, int32_t room,
                                      int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListPowQuery(scpi_link_record* link, char* text, char* answer, int32_t room,
                                     int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListDwelQuery(scpi_link_record* link, char* text, char* answer, int32_t room,
                                      int32_t partial, int32_t ignoreErrors);
int32_t paramListParser_ListDelQuery(scpi_link_record* link, char* text, char* answer, int32_t room,
                                     int32_t partial, int32_t ignoreErrors);
