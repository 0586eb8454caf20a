#include "scpi/scpi_store_recall.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"

scpi_link_record* link_file = nullptr;

namespace {

// A recalled line, and a stored header path, fit this many characters (the
// line with its LF).
constexpr int32_t kLineLength = 63;
// Answer room of a nested query or recalled line; the area behind it takes
// what a list chunk writes beyond the room.
constexpr int32_t kAnswerRoom = 64;
constexpr int32_t kAnswerArea = kAnswerRoom + SCPI_LINK_ANSWER_SPARE;

// Set while a recall runs: a *RCL inside a settings file must not recurse.
bool recallRunning = false;

bool validRegister(int32_t n) { return n >= 0 && n < SCPI_SETTINGS_REGISTERS; }

// A settings file read through a small buffer of its own: a recall
// allocates nothing.
struct LineReader {
  int fd;
  int32_t position;
  int32_t filled;
  char buffer[128];
};

int readByte(LineReader* reader) {
  if (reader->position == reader->filled) {
    ssize_t n;
    do {
      n = ::read(reader->fd, reader->buffer, sizeof reader->buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return EOF;
    reader->filled = static_cast<int32_t>(n);
    reader->position = 0;
  }
  return static_cast<unsigned char>(reader->buffer[reader->position++]);
}

// Reads up to `room` - 1 bytes, stopping behind an LF; NUL-terminates.
// Answers the byte count (0 at the end of the file); *lineEnd tells whether
// an LF ended the piece.
int32_t readPiece(LineReader* reader, char* piece, int32_t room, bool* lineEnd) {
  int32_t length = 0;
  *lineEnd = false;
  while (length < room - 1) {
    const int c = readByte(reader);
    if (c == EOF) break;
    piece[length++] = static_cast<char>(c);
    if (c == '\n') {
      *lineEnd = true;
      break;
    }
  }
  piece[length] = 0;
  return length;
}

void settingsPath(int32_t n, char (&path)[24]) {
  std::snprintf(path, sizeof path, "/tolvane/cust/sav%d", static_cast<int>(n));
}

// The unit runs through the command tree the executor uses.
int32_t runUnit(scpi_link_record* link, char* unit, char* answer) {
  answer[0] = 0;
  if (!scpi_execute_hooks.parser) return 0;
  return scpi_execute_hooks.parser(link, unit, answer, kAnswerRoom, 0, 1);
}

// A list query among the nested units would leave its stream open and
// swallow every later unit of the link; its answer is thrown away anyway.
struct ListState {
  scpi_parser_function hook;
  int32_t error;
  int32_t index;
};

ListState takeListState(scpi_link_record* link) {
  ListState s{link->listHook, link->listError, link->listIndex};
  link->listHook = nullptr;
  link->listError = 0;
  link->listIndex = 0;
  return s;
}

void putListState(scpi_link_record* link, const ListState& s) {
  link->listHook = s.hook;
  link->listError = s.error;
  link->listIndex = s.index;
}

}  // namespace

int32_t scpi_getAndStoreSetting(scpi_link_record* link, FILE* file, const char* headerPath) {
  const size_t pathLength = std::strlen(headerPath);
  if (pathLength > static_cast<size_t>(kLineLength)) {
    printd("scpi_getAndStoreSetting(): header path too long <%s>\n", headerPath);
    return SCPI_ERROR_EXECUTION;
  }
  char unit[kLineLength + 3];
  unit[0] = ':';
  std::memcpy(unit + 1, headerPath, pathLength);
  unit[pathLength + 1] = '?';
  unit[pathLength + 2] = 0;

  char answer[kAnswerArea];
  const ListState list = takeListState(link);
  int32_t n = runUnit(link, unit, answer);
  putListState(link, list);

  // The reply ends at its length, a NUL or an LF (an empty reply is a NUL).
  if (n < 0) n = 0;
  if (n > kAnswerArea - 1) n = kAnswerArea - 1;
  int32_t replyLength = 0;
  while (replyLength < n && answer[replyLength] != 0 && answer[replyLength] != '\n') ++replyLength;

  const int written = std::fprintf(file, ":%s %.*s\n", headerPath, static_cast<int>(replyLength), answer);
  return written < 0 ? SCPI_ERROR_EXECUTION : 0;
}

int32_t scpi_storeDeviceSettings(scpi_link_record* link, int32_t n) {
  if (!validRegister(n)) return SCPI_ERROR_UNDEFINED_HEADER;
  if (!device_hookRegistered(Device_getStoredScpiParameters)) return SCPI_ERROR_UNDEFINED_HEADER;
  const char* stored = Device_getStoredScpiParameters(parser ? parser->device : nullptr, static_cast<uint32_t>(n));
  if (!stored) return SCPI_ERROR_UNDEFINED_HEADER;

  char path[24];
  settingsPath(n, path);
  tqstuffWriteTq();
  FILE* file = tqfopen(path, "w");
  if (!file) {
    printd("scpi_storeDeviceSettings(): opening %s for writing failed\n", path);
    tqstuffProtectTq();
    return SCPI_ERROR_EXECUTION;
  }

  int32_t result = 0;
  const scpi_stored_path savedPath = link->headerPath;
  // Each LF-ended header path in turn; a path without its LF is ignored.
  for (const char* at = stored; *at;) {
    const char* lf = std::strchr(at, '\n');
    if (!lf) break;
    const size_t length = static_cast<size_t>(lf - at);
    char header[kLineLength + 2];
    if (length > static_cast<size_t>(kLineLength)) {
      // Longer than a line can hold: the setting is not stored.
      printd("scpi_storeDeviceSettings(): header path too long, not stored\n");
      result = SCPI_ERROR_EXECUTION;
    } else if (length > 0) {
      std::memcpy(header, at, length);
      header[length] = 0;
      if (scpi_getAndStoreSetting(link, file, header) != 0) result = SCPI_ERROR_EXECUTION;
    }
    at = lf + 1;
  }
  link->headerPath = savedPath;

  if (std::fputc('\n', file) == EOF) result = SCPI_ERROR_EXECUTION;
  if (std::fclose(file) != 0) result = SCPI_ERROR_EXECUTION;
  tqstuffProtectTq();
  if (result != 0) printd("scpi_storeDeviceSettings(): writing %s failed\n", path);
  return result;
}

int32_t scpi_recallDeviceSettings(scpi_link_record* /*link*/, int32_t n) {
  if (!validRegister(n)) return SCPI_ERROR_UNDEFINED_HEADER;
  if (recallRunning) {
    printd("scpi_recallDeviceSettings(): recall within a recall refused\n");
    return SCPI_ERROR_UNDEFINED_HEADER;
  }
  if (!link_file) return SCPI_ERROR_UNDEFINED_HEADER;

  char path[24];
  settingsPath(n, path);
  LineReader reader{tqopen(path, O_RDONLY), 0, 0, {}};
  if (reader.fd < 0) return 0;

  recallRunning = true;
  const scpi_stored_path savedPath = link_file->headerPath;
  const ListState savedList = takeListState(link_file);

  char line[kLineLength + 1];
  char answer[kAnswerArea];
  bool inLongLine = false;
  bool complete = false;
  int32_t length;
  while ((length = readPiece(&reader, line, sizeof line, &complete)) > 0) {
    // A line longer than 63 characters is skipped whole, its tail included;
    // a last line without LF is skipped too.
    const bool skip = inLongLine || !complete;
    inLongLine = !complete;
    if (skip || length == 1) continue;
    line[length - 1] = 0;
    // The whole line is one unit: a ';' inside it separates nothing.
    runUnit(link_file, line, answer);
    takeListState(link_file);
  }
  ::close(reader.fd);

  putListState(link_file, savedList);
  link_file->headerPath = savedPath;
  recallRunning = false;
  return 0;
}

int32_t scpi_deleteDeviceSettings(scpi_link_record* /*link*/, int32_t n) {
  if (!validRegister(n)) return SCPI_ERROR_UNDEFINED_HEADER;
  char path[24];
  settingsPath(n, path);
  tqstuffWriteTq();
  int32_t result = 0;
  TqPath host(path);
  if (!tqpath_writable(tqpath_class(path))) {
    // As on the instrument: the data file system stayed read-only.
    if (::access(host.c_str(), F_OK) == 0) result = SCPI_ERROR_EXECUTION;
  } else if (std::remove(host.c_str()) != 0 && errno != ENOENT) {
    result = SCPI_ERROR_EXECUTION;
  }
  tqstuffProtectTq();
  if (result != 0) printd("scpi_deleteDeviceSettings(): removing %s failed\n", path);
  return result;
}
