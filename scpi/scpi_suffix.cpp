/*
 * Splits a numeric parameter into its number and its unit. scpi_parseSuffix scans back from the
 * end of the text, looks the suffix up in the given table and cuts it off only once an entry is
 * found; scpi_getUnitExponent passes on what that entry says. The text must therefore be writable.
 * Matching ignores case, so the first of two names differing only in case wins.
 */
#include "scpi/scpi_suffix.h"

#include <cstddef>

#include "scpi/scpi_codes.h"

namespace {

// Line feed is excluded, so trimming stops at it; NUL is excluded too.
bool isBlank(char c) { return c >= 0x01 && c <= 0x20 && c != '\n'; }

bool isSuffixChar(char c) {
  // Digits and signs end the run, which keeps the exponent of "1E3" with the number.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '/';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most `n` bytes of `suffix` (not NUL-terminated) with `name`.
bool equalsName(const char* suffix, size_t n, const char* name) {
  size_t i = 0;
  for (; i < n; ++i) {
    // The test for the name's end comes first, so a shorter name is not read past its terminator.
    if (name[i] == '\0' || lower(suffix[i]) != lower(name[i])) return false;
  }
  // Refuses a name that goes on after the suffix, as "dBm" does for "dB".
  return name[i] == '\0';
}

}  // namespace

int scpi_isSuffix(const char* suffix, const char* name) {
  if (suffix == nullptr || name == nullptr) return 0;
  size_t n = 0;
  while (suffix[n] != '\0') ++n;
  return equalsName(suffix, n, name) ? 1 : 0;
}

int scpi_isLinearSuffix(const scpi_unit_entry* entry) {
  if (entry == nullptr) return 0;
  return (entry->unitClass >= SCPI_UNIT_CLASS_LINEAR && entry->unitClass <= SCPI_UNIT_CLASS_AMPERE) ? 1 : 0;
}

int scpi_parseSuffix(char* text, const scpi_unit_table* table, uint32_t flags,
                     const scpi_unit_entry** entry) {
  size_t end = 0;
  while (text[end] != '\0') ++end;
  while (end > 0 && isBlank(text[end - 1])) --end;
  size_t start = end;
  while (start > 0 && isSuffixChar(text[start - 1])) --start;
  // A point right behind a digit closes the number ("1." and "1.Hz"); the
  // suffix begins after it.
  if (start < end && start > 0 && text[start] == '.' && isDigit(text[start - 1])) ++start;

  const scpi_unit_entry* entries = table->entries;
  const scpi_unit_entry* found = nullptr;
  if (start == end) {
    // A table without a default holds null here and falls back to its first entry.
    if ((flags & SCPI_SUFFIX_FLAG_BASE_UNIT) == 0) found = table->current.load(std::memory_order_relaxed);
    if (found == nullptr) found = &entries[0];
  } else {
    for (size_t i = 0; entries[i].unitClass != SCPI_UNIT_CLASS_END; ++i) {
      if (equalsName(text + start, end - start, entries[i].name)) {
        found = &entries[i];
        break;
      }
    }
    // Returning before the cut leaves the text whole. A found alias then steps back to the nearest
    // real entry: dBm to dBmW, dB to dBW.
    if (found == nullptr) return SCPI_ERROR_INVALID_SUFFIX;
    while (found->unitClass == SCPI_UNIT_CLASS_ALIAS && found > entries) --found;
  }
  text[start] = '\0';
  if (entry != nullptr) *entry = found;
  return 0;
}

int scpi_getUnitExponent(char* text, int* exponent, uint8_t* unitClass,
                         const scpi_unit_table* table, uint32_t flags) {
  const scpi_unit_entry* entry = nullptr;
  int err = scpi_parseSuffix(text, table, flags, &entry);
  if (err != 0) return err;
  if (exponent != nullptr) *exponent = entry->exponent;
  if (unitClass != nullptr) *unitClass = entry->unitClass;
  return 0;
}
