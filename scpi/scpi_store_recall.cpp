#include "scpi/scpi_store_recall.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "frame/staged_file.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"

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

// ---- what a settings file may hold ----

// A settings line sets one of these; nothing else runs from a file. Keywords
// in the tree's notation, "[...]" for a node that may be left out.
enum class Value : uint8_t { Number, Bool, Redo, Method };
struct SettingRow {
  const char* nodes[5];
  Value value;
};
constexpr SettingRow kSettings[] = {
    {{"SENSe", "FREQuency"}, Value::Number},
    {{"SENSe", "FREQuency", "AUTO"}, Value::Bool},
    {{"SENSe", "FREQuency", "DETect"}, Value::Redo},
    {{"SENSe", "PN", "KPHI"}, Value::Number},
    {{"SENSe", "PN", "KPHI", "AUTO"}, Value::Bool},
    {{"SENSe", "PN", "KPHI", "DETect"}, Value::Redo},
    {{"SENSe", "PN", "LOBandwidth"}, Value::Number},
    {{"SENSe", "PN", "LOBandwidth", "AUTO"}, Value::Bool},
    {{"SENSe", "PN", "LOBW"}, Value::Number},
    {{"SENSe", "PN", "METHod"}, Value::Method},
    {{"SENSe", "PN", "AVERage"}, Value::Number},
    {{"SENSe", "PN", "ASET"}, Value::Number},
    {{"SENSe", "PN", "ATTenuation"}, Value::Number},
    {{"SENSe", "PN", "AUTO"}, Value::Bool},
    {{"SENSe", "PN", "IFGain"}, Value::Number},
    {{"SENSe", "PN", "IFGain", "AUTO"}, Value::Bool},
    {{"SENSe", "PN", "IFGain", "DETect"}, Value::Redo},
    {{"SENSe", "PN", "FREQuency", "STARt"}, Value::Number},
    {{"SENSe", "PN", "FREQuency", "STOP"}, Value::Number},
    {{"SENSe", "PN", "FREQuency", "SPOT"}, Value::Number},
    {{"SENSe", "PN", "DETect"}, Value::Redo},
    {{"SENSe", "PN", "PPD"}, Value::Number},
    {{"SENSe", "PN", "SPURious", "OMISsion"}, Value::Bool},
    {{"SENSe", "PN", "SPURious", "THReshold"}, Value::Number},
    {{"[SOURce]", "FREQuency", "[CW]"}, Value::Number},
    {{"[SOURce]", "POWer", "[LEVel]", "[IMMediate]", "[AMPLitude]"}, Value::Number},
};
constexpr const char* kRedoWords[] = {"ALWays", "ONCe", "NEVer"};
constexpr const char* kMethodWords[] = {"SINGle", "DUT", "CC"};

// The row whose header the line's header is (a leading ':' allowed), or
// null; *parameter = the text behind the header.
const SettingRow* settingOf(char* line, char** parameter) {
  for (const SettingRow& row : kSettings) {
    char* at = line[0] == ':' ? line + 1 : line;
    int32_t kind = SCPI_KIND_SUBNODE;
    bool matched = true;
    for (const char* node : row.nodes) {
      if (!node) break;
      if (kind != SCPI_KIND_SUBNODE) {
        // The header ended: only nodes that may be left out may follow.
        if (node[0] != '[') matched = false;
        if (!matched) break;
        continue;
      }
      const bool optional = node[0] == '[';
      char pattern[16];
      const char* keyword = node;
      if (optional) {
        std::snprintf(pattern, sizeof pattern, "%.*s", static_cast<int>(std::strlen(node) - 2), node + 1);
        keyword = pattern;
      }
      char* before = at;
      int32_t k = SCPI_KIND_NONE;
      if (scpi_compareNodes(keyword, &at, &k) > 0) {
        kind = k;
      } else if (!optional) {
        matched = false;
        break;
      } else {
        at = before;
      }
    }
    if (matched && kind == SCPI_KIND_SET) {
      *parameter = at;
      return &row;
    }
  }
  return nullptr;
}

// Runs `query` (the line's header, '?' and a word) and reads its number;
// false when nothing numeric comes back (no such limit).
bool limitOf(const char* header, size_t headerLength, const char* word, double* limit) {
  char unit[kLineLength + 8];
  std::snprintf(unit, sizeof unit, "%.*s? %s", static_cast<int>(headerLength), header, word);
  char answer[kAnswerArea];
  answer[0] = 0;
  int32_t n = 0;
  if (scpi_execute_hooks.parser) n = scpi_execute_hooks.parser(link_file, unit, answer, kAnswerRoom, 0, 1);
  if (n <= 0 || n >= kAnswerArea) return false;
  answer[n] = 0;
  return scpi_str2double(answer, limit) == 0;
}

bool oneOf(const char* value, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (scpi_isParam(words[i], value)) return true;
  return false;
}

// Judges one line (LF removed) without running it: 0, or the error that
// refuses the file.
int32_t checkLine(const char* text) {
  for (const char* c = text; *c; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b < 0x20 || b > 0x7E || b == ';' || b == '?') return SCPI_ERROR_EXECUTION;
  }
  char line[kLineLength + 1];
  std::snprintf(line, sizeof line, "%s", text);
  char* rest = nullptr;
  const SettingRow* row = settingOf(line, &rest);
  if (!row) return SCPI_ERROR_EXECUTION;
  const size_t headerLength = static_cast<size_t>(rest - line);
  char* value = nullptr;
  if (_scpi_getParameters(rest, 1, &value) != 0 || !value) return SCPI_ERROR_EXECUTION;
  switch (row->value) {
    case Value::Bool: {
      int flag = 0;
      return scpi_str2bool(value, &flag) == 0 ? 0 : SCPI_ERROR_EXECUTION;
    }
    case Value::Redo:
      return oneOf(value, kRedoWords, std::size(kRedoWords)) ? 0 : SCPI_ERROR_EXECUTION;
    case Value::Method:
      return oneOf(value, kMethodWords, std::size(kMethodWords)) ? 0 : SCPI_ERROR_EXECUTION;
    case Value::Number:
      break;
  }
  if (scpi_isParam("MINimum", value) || scpi_isParam("MAXimum", value)) return 0;
  double number = 0.0;
  if (scpi_str2double(value, &number) != 0 || !std::isfinite(number)) return SCPI_ERROR_EXECUTION;
  // The limits the tree answers for it (a side without one has no bound).
  double limit = 0.0;
  // The header as the line wrote it, without the blanks before the value.
  size_t length = headerLength;
  while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
  if (limitOf(text, length, "MIN", &limit) && number < limit) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  if (limitOf(text, length, "MAX", &limit) && number > limit) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  return 0;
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

int32_t scpi_getAndStoreSetting(scpi_link_record* link, staged_file* file, const char* headerPath) {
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

  char line[kLineLength + kAnswerArea + 4];
  const int length = std::snprintf(line, sizeof line, ":%s %.*s\n", headerPath, static_cast<int>(replyLength), answer);
  if (length < 0) return SCPI_ERROR_EXECUTION;
  return staged_file_write(file, line, static_cast<size_t>(length)) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

int32_t scpi_storeDeviceSettings(scpi_link_record* link, int32_t n) {
  if (!validRegister(n)) return SCPI_ERROR_UNDEFINED_HEADER;
  if (!device_hookRegistered(Device_getStoredScpiParameters)) return SCPI_ERROR_UNDEFINED_HEADER;
  const char* stored = Device_getStoredScpiParameters(parser ? parser->device : nullptr, static_cast<uint32_t>(n));
  if (!stored) return SCPI_ERROR_UNDEFINED_HEADER;

  char path[24];
  settingsPath(n, path);
  // Written beside the old file and put into place whole: a failure or a
  // termination meanwhile leaves the old one.
  tqstuffWriteTq();
  staged_file staged;
  staged_file_init(&staged);
  if (staged_file_begin(&staged, path) != 0) {
    printd("scpi_storeDeviceSettings(): opening %s for writing failed\n", path);
    tqstuffProtectTq();
    return SCPI_ERROR_EXECUTION;
  }
  staged_file* file = &staged;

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

  if (staged_file_write(file, "\n", 1) != 0 || staged_file_commit(file, nullptr, nullptr) != 0) {
    staged_file_rollback(file);
    result = SCPI_ERROR_EXECUTION;
  }
  tqstuffProtectTq();
  if (result != 0) printd("scpi_storeDeviceSettings(): writing %s failed\n", path);
  return result;
}

namespace {

// The whole file judged (apply false) or run (apply true, after a check that
// passed): lines of at most 63 characters with their LF, settings only, and
// the empty line that ends a stored file last, so a cut file is told from a
// whole one. Answers 0, or the first refusal.
int32_t walkSettings(int32_t n, bool apply) {
  char path[24];
  settingsPath(n, path);
  LineReader reader{tqopen(path, O_RDONLY), 0, 0, {}};
  if (reader.fd < 0) return 0;  // no file, nothing to recall
  char line[kLineLength + 1];
  char answer[kAnswerArea];
  bool complete = false;
  bool ended = false;  // the last line read was the empty one
  int32_t result = 0;
  int32_t length;
  while (result == 0 && (length = readPiece(&reader, line, sizeof line, &complete)) > 0) {
    if (!complete) {
      printd("scpi_recallDeviceSettings(): %s: a line too long or without LF\n", path);
      result = SCPI_ERROR_EXECUTION;
      break;
    }
    ended = length == 1;
    if (ended) continue;
    line[length - 1] = 0;
    if (std::strlen(line) != static_cast<size_t>(length - 1)) {
      result = SCPI_ERROR_EXECUTION;  // a NUL inside the line
      break;
    }
    if (!apply) {
      result = checkLine(line);
      if (result != 0) printd("scpi_recallDeviceSettings(): %s refused at <%s> (%d)\n", path, line, result);
    } else {
      runUnit(link_file, line, answer);
      takeListState(link_file);
    }
  }
  ::close(reader.fd);
  if (result == 0 && !ended) {
    printd("scpi_recallDeviceSettings(): %s is cut (no empty last line)\n", path);
    result = SCPI_ERROR_EXECUTION;
  }
  return result;
}

// Runs `walk` on link_file with its header path and list state kept.
int32_t onFileLink(int32_t n, bool apply) {
  const scpi_stored_path savedPath = link_file->headerPath;
  const ListState savedList = takeListState(link_file);
  const int32_t result = walkSettings(n, apply);
  putListState(link_file, savedList);
  link_file->headerPath = savedPath;
  return result;
}

int32_t checkRequest(int32_t n) {
  if (!validRegister(n)) return SCPI_ERROR_UNDEFINED_HEADER;
  if (recallRunning) {
    printd("scpi_recallDeviceSettings(): recall within a recall refused\n");
    return SCPI_ERROR_UNDEFINED_HEADER;
  }
  if (!link_file) return SCPI_ERROR_UNDEFINED_HEADER;
  return 0;
}

}  // namespace

int32_t scpi_checkDeviceSettings(int32_t n) {
  int32_t result = checkRequest(n);
  if (result != 0) return result;
  recallRunning = true;
  result = onFileLink(n, false);
  recallRunning = false;
  return result;
}

int32_t scpi_recallDeviceSettings(scpi_link_record* /*link*/, int32_t n) {
  int32_t result = checkRequest(n);
  if (result != 0) return result;
  recallRunning = true;
  result = onFileLink(n, false);
  if (result == 0) result = onFileLink(n, true);
  recallRunning = false;
  return result;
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
