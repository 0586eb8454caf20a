#include "frame/device_config.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "frame/device_config_options.h"
#include "frame/device_config_storage.h"
#include "frame/scpi_errors.h"

namespace {

constexpr char kSnPath[] = "/tolvane/dev/sn";
constexpr char kGpibPath[] = "/tolvane/dev/gpib";
constexpr char kModelNameExtPath[] = "/tolvane/cust/model_name_ext";

constexpr int kGpibAddressMax = 30;

// One published state of the model-name extension, with both display forms
// derived once, so that the getters only hand out pointers.
struct ModelNameExt {
  char form[DEVICE_CONFIG_MODEL_NAME_EXT_SIZE];           // as stored: "[ABC]"
  char plain[DEVICE_CONFIG_MODEL_NAME_EXT_SIZE];          // "ABC"
  char bracketed[DEVICE_CONFIG_MODEL_NAME_EXT_SIZE + 2];  // "[ABC]", "" when empty
};

// The identity record (one per process). Each field has two slots: a new
// value is written into the one not published and then published, so lock-free
// readers never see a half-written text. The LAN configuration record
// `device_config` and the VCO constants belong to this record as well.
struct IdentityRecord {
  char sn[2][DEVICE_CONFIG_SN_MAX + 1];
  std::atomic<const char*> snPublished;
  ModelNameExt ext[2];
  std::atomic<const ModelNameExt*> extPublished;
};

IdentityRecord identity{};

const char* currentSN() {
  const char* sn = identity.snPublished.load(std::memory_order_acquire);
  return sn ? sn : "";
}

void publishSN(const char* text) {
  const char* cur = identity.snPublished.load(std::memory_order_relaxed);
  char* slot = cur == identity.sn[0] ? identity.sn[1] : identity.sn[0];
  size_t n = strnlen(text, DEVICE_CONFIG_SN_MAX);
  std::memcpy(slot, text, n);
  slot[n] = 0;
  identity.snPublished.store(slot, std::memory_order_release);
}

const ModelNameExt& currentExt() {
  static const ModelNameExt empty{};
  const ModelNameExt* e = identity.extPublished.load(std::memory_order_acquire);
  return e ? *e : empty;
}

// form: the stored text, at most 15 characters are kept.
void publishExt(const char* form) {
  const ModelNameExt* cur = identity.extPublished.load(std::memory_order_relaxed);
  ModelNameExt* slot = cur == &identity.ext[0] ? &identity.ext[1] : &identity.ext[0];
  size_t n = strnlen(form, DEVICE_CONFIG_MODEL_NAME_EXT_SIZE - 1);
  std::memcpy(slot->form, form, n);
  slot->form[n] = 0;

  // A file written by hand may lack either bracket; a cut one lacks the ']'.
  const char* inner = slot->form;
  if (n > 0 && inner[0] == '[') {
    ++inner;
    --n;
  }
  if (n > 0 && inner[n - 1] == ']') --n;
  std::memcpy(slot->plain, inner, n);
  slot->plain[n] = 0;
  if (n > 0) {
    slot->bracketed[0] = '[';
    std::memcpy(slot->bracketed + 1, slot->plain, n);
    slot->bracketed[n + 1] = ']';
    slot->bracketed[n + 2] = 0;
  } else {
    slot->bracketed[0] = 0;
  }
  identity.extPublished.store(slot, std::memory_order_release);
}

// A text that reads back unchanged from the serial-number file.
bool storableSN(const char* text) {
  size_t n = strnlen(text, DEVICE_CONFIG_SN_MAX + 1);
  return n > 0 && n <= DEVICE_CONFIG_SN_MAX && std::memchr(text, '\n', n) == nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits, optionally surrounded by blanks, of a value 0 to 30.
bool parseGpibAddress(const char* text, int* value) {
  const char* p = text;
  while (isBlank(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  int v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > kGpibAddressMax) return false;
  }
  while (isBlank(*p)) ++p;
  if (*p != 0) return false;
  *value = v;
  return true;
}

}  // namespace

void device_config_init() {
  char sn[DEVICE_CONFIG_SN_MAX + 1];
  device_config_readSN(sn);
  publishSN(sn);
  device_config_loadModelNameExt();
}

void device_config_readSN(char (&buffer)[DEVICE_CONFIG_SN_MAX + 1]) {
  // An empty first line counts as nothing read: an empty serial number would
  // read as the default in every predicate but not in *IDN?.
  if (device_config_readFirstLine(kSnPath, buffer, sizeof buffer) <= 0)
    std::memcpy(buffer, DEVICE_CONFIG_DEFAULT_SN, sizeof DEVICE_CONFIG_DEFAULT_SN);
}

const char* device_config_getSN() {
  if (currentSN()[0] == 0) {
    char sn[DEVICE_CONFIG_SN_MAX + 1];
    device_config_readSN(sn);
    publishSN(sn);
  }
  return currentSN();
}

int device_config_setSN(const char* current, const char* next, int* changed) {
  if (changed) *changed = 0;
  if (!current || !next) return SCPI_ERROR_UNDEFINED_HEADER;
  char onFile[DEVICE_CONFIG_SN_MAX + 1];
  device_config_readSN(onFile);
  if (std::strcmp(onFile, current) != 0) return SCPI_ERROR_UNDEFINED_HEADER;
  // The file is replaced in one step, so a failed write leaves the old number
  // on disk; memory follows only a write that was read back correctly.
  if (device_config_writeSN(next) != 0) return SCPI_ERROR_UNDEFINED_HEADER;
  publishSN(next);
  if (changed) *changed = 1;
  return 0;
}

int device_config_writeSN(const char* text) {
  if (!text || !storableSN(text)) return -1;
  if (device_config_replaceFile(kSnPath, text, std::strlen(text)) != 0) return -1;
  char back[DEVICE_CONFIG_SN_MAX + 1];
  device_config_readSN(back);
  return std::strcmp(back, text) == 0 ? 0 : -1;
}

int device_config_getGPIBaddr(char* buffer, size_t size) {
  if (!device_config_usesGPIB()) return SCPI_ERROR_UNDEFINED_HEADER;
  if (!buffer || size == 0) return 0;
  if (device_config_readFirstLine(kGpibPath, buffer, size) <= 0) std::snprintf(buffer, size, "0");
  return 0;
}

int device_config_setGPIBaddr(const char* text) {
  int address = 0;
  if (!text || !parseGpibAddress(text, &address)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char line[8];
  int n = std::snprintf(line, sizeof line, "%d\n", address);
  return device_config_replaceFile(kGpibPath, line, static_cast<size_t>(n)) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

void device_config_loadModelNameExt() {
  char form[DEVICE_CONFIG_MODEL_NAME_EXT_SIZE];
  if (device_config_readFirstLine(kModelNameExtPath, form, sizeof form) < 0) form[0] = 0;
  publishExt(form);
}

int device_config_setModelNameExt(const char* text) {
  char form[DEVICE_CONFIG_MODEL_NAME_EXT_SIZE];
  size_t n = text ? strnlen(text, DEVICE_CONFIG_MODEL_NAME_EXT_MAX) : 0;
  form[0] = '[';
  if (n > 0) std::memcpy(form + 1, text, n);
  form[n + 1] = ']';
  form[n + 2] = 0;
  if (device_config_replaceFile(kModelNameExtPath, form, n + 2) != 0) return SCPI_ERROR_EXECUTION;
  publishExt(form);
  return 0;
}

int device_config_storeModelNameExt() {
  const char* form = currentExt().form;
  return device_config_replaceFile(kModelNameExtPath, form, std::strlen(form)) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

const char* device_config_getModelNameExt_bracketed() { return currentExt().bracketed; }

const char* device_config_getModelNameExt() { return currentExt().plain; }

unsigned char device_config_snChar(size_t k) {
  const char* sn = currentSN();
  return k < strnlen(sn, DEVICE_CONFIG_SN_MAX) ? static_cast<unsigned char>(sn[k]) : '0';
}

void device_config_testSetSN(const char* text) { publishSN(text ? text : ""); }
