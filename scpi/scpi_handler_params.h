// Parameter checks shared by the direct handlers of every root. Each sets the
// unit's error and answers false when the check fails.
#pragma once

#include "scpi/scpi_analyse.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"

// No parameter may follow the header.
inline bool scpi_unit_noParameters(scpi_unit_state* u) {
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) u->error = e;
  return e == 0;
}

// Exactly one parameter, into *parameter.
inline bool scpi_unit_oneParameter(scpi_unit_state* u, char** parameter) {
  const int32_t e = _scpi_getParameters(u->cursor, 1, parameter);
  if (e != 0) u->error = e;
  return e == 0;
}

// One boolean parameter.
inline bool scpi_unit_boolParameter(scpi_unit_state* u, int* flag) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  const int32_t e = scpi_str2bool(parameter, flag);
  if (e != 0) u->error = e;
  return e == 0;
}

// An operation's failure is the command's; its other answers are not used.
inline int32_t scpi_unit_failureOnly(int32_t result) { return result < 0 ? result : 0; }
