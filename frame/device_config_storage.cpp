/*
 * Reads and replaces small files as a whole. device_config_storeBinary goes through
 * device_config_replaceFile, which opens the data tree's write switch around
 * device_config_writeFileAtomically; that one stages the bytes and then commits them. Calling it
 * directly leaves the switch to the caller.
 */
#include "frame/device_config_storage.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "frame/scpi_errors.h"
#include "frame/staged_file.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"

int device_config_loadBinary(const char* path, void* buffer, size_t n) {
  FILE* f = tqfopen(path, "rb");
  if (!f) return SCPI_ERROR_EXECUTION;
  size_t got = n ? std::fread(buffer, 1, n, f) : 0;
  std::fclose(f);
  // A shorter file fails with its bytes already in buffer; a longer one succeeds with its first n
  // bytes.
  return got == n ? 0 : SCPI_ERROR_EXECUTION;
}

int device_config_storeBinary(const char* path, const void* buffer, size_t n) {
  return device_config_replaceFile(path, buffer, n) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

int device_config_writeFileAtomically(const char* path, const void* data, size_t n) {
  staged_file f;
  staged_file_init(&f);
  if (staged_file_begin(&f, path) != 0) return -1;
  if (staged_file_write(&f, data, n) != 0) {
    staged_file_rollback(&f);
    return -1;
  }
  return staged_file_commit(&f, nullptr, nullptr) == 0 ? 0 : -1;
}

int device_config_replaceFile(const char* path, const void* data, size_t n) {
  tqstuffWriteTq();
  const int result = device_config_writeFileAtomically(path, data, n);
  tqstuffProtectTq();
  return result;
}

int device_config_readFirstLine(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  buffer[0] = 0;
  FILE* f = tqfopen(path, "r");
  if (!f) return -1;
  int room = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  char* got = std::fgets(buffer, room, f);
  std::fclose(f);
  if (!got) {
    buffer[0] = 0;
    return -1;
  }
  size_t len = std::strlen(buffer);
  // fgets keeps the line feed if it fitted: "12\n" becomes "12" and answers 2, while a lone line
  // feed answers 0, not -1.
  if (len > 0 && buffer[len - 1] == '\n') buffer[--len] = 0;
  return static_cast<int>(len);
}
