// Sub-nodes of STATus:OPERation and STATus:QUEStionable.
#pragma once

#include <cstdint>

#include "scpi/scpi_analyse.h"
#include "scpi/status_registers.h"

// Tries CONDition?, ENABle[?], [EVENt]?, NTRansition[?] and PTRansition[?] in
// that order on the header after the register's own keyword (kind and cursor
// as the lexer left them; the register header alone is an EVENt query).
// A query answers its word in decimal into `answer` (`room` bytes, terminator
// included; length to `length`) and sets *result to the no-parameter check
// (so a stray parameter both answers and reports -108), or -400 when the
// reply does not fit. An EVENt query clears the event word. A set of ENABle,
// NTRansition or PTRansition takes one unsigned integer, stores its low 16
// bits and sets *result to 0 or the parameter's or conversion's error. Any
// other form leaves *result alone (the tree's -113). Answers 1 when a sub-node
// matched, else 0 (also for a null register).
int scpi_node_status_registers(int32_t* result, int32_t* kind, char** cursor, char* answer,
                               int32_t room, int32_t* length, scpi_stored_path* path,
                               status_register* reg);
