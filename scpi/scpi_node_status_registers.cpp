/*
 * Serves the sub-nodes of one status register group by trying their patterns in a fixed order and
 * returning 1 at the first match. Queries and sets work directly on the caller's status_register,
 * and reading the event word clears it.
 */
#include "scpi/scpi_node_status_registers.h"

#include "scpi/scpi_codes.h"
#include "scpi/scpi_stringconv.h"

namespace {

// A query of one word: the no-parameter check's result, the word in decimal.
void query(int32_t* result, char* cursor, uint16_t word, char* answer, int32_t room,
           int32_t* length) {
  const int check = _scpi_getParameters(cursor, 0);
  // The word widens to a non-negative int, so 0xFFFF answers 65535, not -1.
  const int format = scpi_int2str(word, answer, room, length);
  *result = check != 0 ? check : format;
}

// A set of one word: one unsigned integer, its low 16 bits stored.
void set(int32_t* result, char* cursor, uint16_t* word) {
  char* parameter = nullptr;
  int error = _scpi_getParameters(cursor, 1, &parameter);
  uint32_t value = 0;
  if (error == 0) error = scpi_str2uint(parameter, &value);
  // Stored only on success; 65537 is stored as 1.
  if (error == 0) *word = static_cast<uint16_t>(value & 0xFFFFu);
  *result = error;
}

// A sub-node that may be queried and set.
bool readWrite(const char* pattern, uint16_t* word, int32_t* result, int32_t* kind, char** cursor,
               char* answer, int32_t room, int32_t* length, scpi_stored_path* path) {
  // False means "try the next pattern"; a matched node returns true even if its command failed.
  if (scpi_checkNode(pattern, cursor, kind, path) == 0) return false;
  if (*kind == SCPI_KIND_QUERY) {
    query(result, *cursor, *word, answer, room, length);
  } else if (*kind == SCPI_KIND_SET) {
    set(result, *cursor, word);
  }
  return true;
}

}  // namespace

int scpi_node_status_registers(int32_t* result, int32_t* kind, char** cursor, char* answer,
                               int32_t room, int32_t* length, scpi_stored_path* path,
                               status_register* reg) {
  if (reg == nullptr) return 0;
  if (scpi_checkNode("CONDition", cursor, kind, path) != 0) {
    // Read-only: a set still counts as matched but leaves the result untouched.
    if (*kind == SCPI_KIND_QUERY) query(result, *cursor, reg->condition, answer, room, length);
    return 1;
  }
  if (readWrite("ENABle", &reg->enable, result, kind, cursor, answer, room, length, path)) return 1;
  // EVENt is optional, so a match counts only once the header is complete; otherwise the
  // transition nodes below get their turn.
  if (scpi_checkOptionalNode("EVENt", cursor, kind, path) != 0 &&
      scpi_checkMessageUnitComplete(*kind) != 0) {
    if (*kind == SCPI_KIND_QUERY) {
      query(result, *cursor, reg->event, answer, room, length);
      // Cleared after the query, which received its own copy of the word.
      reg->event = 0;
    }
    return 1;
  }
  if (readWrite("NTRansition", &reg->ntransition, result, kind, cursor, answer, room, length,
                path)) {
    return 1;
  }
  if (readWrite("PTRansition", &reg->ptransition, result, kind, cursor, answer, room, length,
                path)) {
    return 1;
  }
  return 0;
}
