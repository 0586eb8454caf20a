// Direct handlers of the MEMory root (rows in scpi/scpi_tree_memory.def).
//
// MEMory:FILE moves the source line's list and flatness files as blocks;
// MEMory:RAM sends the sampler's buffers and a fixed test pattern. Every
// address a slot hands out is checked before use: an unregistered slot
// answers a null address, which becomes an empty block (null with a length
// is -200).
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

static_assert(std::endian::native == std::endian::little, "the test pattern is sent as it lies in memory");

namespace {

// List and flatness files are received only below the customer directory.
constexpr char kReceiveDirectory[] = "/tolvane/cust/";

// Five rows of eleven floats: row r holds c + r/10 for c = 1 to 11.
constexpr std::array<float, 55> makeTestPattern() {
  std::array<float, 55> p{};
  for (int r = 0; r < 5; ++r) {
    for (int c = 1; c <= 11; ++c) p[static_cast<size_t>(r * 11 + c - 1)] = static_cast<float>(c + r / 10.0);
  }
  return p;
}
constexpr std::array<float, 55> kTestPattern = makeTestPattern();
static_assert(sizeof kTestPattern == 220);

// Stands in for the address of an empty part, so a fragment slot is taken.
const uint8_t kNoBytes[1] = {0};

bool isSet(const scpi_unit_state* u) { return u->kind == SCPI_KIND_SET; }
bool isQuery(const scpi_unit_state* u) { return u->kind == SCPI_KIND_QUERY; }

// One quoted name as the only parameter.
int32_t oneName(scpi_unit_state* u, char** name) {
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e != 0) return e;
  return scpi_str2chararray(parameter, name);
}

// No parameter, or one quoted name; `""` counts as none (*name null).
int32_t optionalName(scpi_unit_state* u, char** name) {
  *name = nullptr;
  if (scpi_isEmptyCommand(u->cursor) != 0) return scpi_getParameters0(u->cursor);
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e != 0) return e;
  if (std::strcmp(parameter, "\"\"") == 0) return 0;
  return scpi_str2chararray(parameter, name);
}

// The name's file path from a path slot, into a zeroed buffer whose end
// always stays a terminator.
using PathSlot = DeviceHook<int32_t(DeviceRecord*, const char*, char*, uint32_t)>;
int32_t filePath(scpi_unit_state* u, PathSlot slot, const char* name, char (&path)[SCPI_BD_NAME_SIZE]) {
  std::memset(path, 0, sizeof path);
  const int32_t e = slot(u->device, name, path, sizeof path - 1);
  path[sizeof path - 1] = '\0';
  if (e == 0 && path[0] == '\0') return SCPI_ERROR_EXECUTION;
  return e;
}

bool receivable(const char* path) {
  return std::strncmp(path, kReceiveDirectory, sizeof kReceiveDirectory - 1) == 0;
}

// A block receive into `path`: with the block parameter's header text, or the
// binary framing when none is given.
int32_t receiveInto(scpi_unit_state* u, const char* path, const char* headerText, scpi_bd_done_function done) {
  if (!receivable(path)) return SCPI_ERROR_EXECUTION;
  return scpi_exec_startBdReceive_file(u->link, path, done, parser, headerText);
}

int32_t sendFile(scpi_unit_state* u, const char* path, int32_t header, scpi_bd_done_function done) {
  if (u->link == nullptr || scpi_exec_sendingBlockData(u->link) != 0) return SCPI_ERROR_EXECUTION;
  int32_t e = scpi_exec_startBdSend_file(u->link, path, done, parser);
  if (e == 0 && header != 0) e = scpi_exec_bdSend_asciiHeader(u->link);
  return e;
}

// A slot's result passed on when it failed.
int32_t failure(int32_t result) { return result < 0 ? result : 0; }

// ---- flatness files ----

// Set: (name, block) with a header text, or (name) and the binary framing.
void flatnessWrite(scpi_unit_state* u, bool withBlock) {
  if (!device_hookRegistered(Device_getFlatnessAbsolutePath) || !device_hookRegistered(Device_flatnessStore)) return;
  char* parameter = nullptr;
  char* block = nullptr;
  u->error = withBlock ? _scpi_getParameters(u->cursor, 2, &parameter, &block)
                       : _scpi_getParameters(u->cursor, 1, &parameter);
  if (u->error != 0) return;
  char* name = nullptr;
  u->error = scpi_str2chararray(parameter, &name);
  if (u->error != 0) return;
  char path[SCPI_BD_NAME_SIZE];
  u->error = filePath(u, Device_getFlatnessAbsolutePath, name, path);
  if (u->error != 0) return;
  u->error = receiveInto(u, path, block, nullptr);
}

void flatnessRead(scpi_unit_state* u, int32_t header) {
  if (!device_hookRegistered(Device_getFlatnessAbsolutePath)) return;
  char* name = nullptr;
  u->error = oneName(u, &name);
  if (u->error != 0) return;
  char path[SCPI_BD_NAME_SIZE];
  u->error = filePath(u, Device_getFlatnessAbsolutePath, name, path);
  if (u->error != 0) return;
  u->error = sendFile(u, path, header, nullptr);
}

// DELete's parameter: ALL is "*", otherwise a quoted name.
int32_t deleteName(scpi_unit_state* u, const char** name) {
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e != 0) return e;
  if (scpi_isParam("ALL", parameter) != 0) {
    *name = "*";
    return 0;
  }
  char* quoted = nullptr;
  e = scpi_str2chararray(parameter, &quoted);
  *name = quoted;
  return e;
}

using NameSlot = DeviceHook<int32_t(DeviceRecord*, const char*)>;
void nameToSlot(scpi_unit_state* u, NameSlot slot) {
  if (!device_hookRegistered(slot)) return;
  char* name = nullptr;
  u->error = oneName(u, &name);
  if (u->error != 0) return;
  u->error = failure(slot(u->device, name));
}

// ---- list files ----

// A list name from a name getter, as a quoted reply; null is "".
using NameGetter = DeviceHook<const char*(DeviceRecord*)>;
void replyName(scpi_unit_state* u, NameGetter getter, bool quoted) {
  if (!device_hookRegistered(getter)) return;
  const char* name = getter(u->device);
  if (name == nullptr) name = "";
  if (quoted) {
    u->error = scpi_chararray2str(name, u->answer, u->room, &u->length);
  } else {
    scpi_unit_reply(u, "%s", name);
    u->error = 0;
  }
}

void listWrite(scpi_unit_state* u, bool withBlock) {
  if (!device_hookRegistered(Device_storeList) || !device_hookRegistered(Device_getListAbsolutePath)) return;
  char* name = nullptr;
  char* block = nullptr;
  if (withBlock) {
    char* parameter = nullptr;
    u->error = _scpi_getParameters(u->cursor, 2, &parameter, &block);
    if (u->error != 0) return;
    u->error = scpi_str2chararray(parameter, &name);
  } else {
    u->error = optionalName(u, &name);
  }
  if (u->error != 0) return;
  char path[SCPI_BD_NAME_SIZE];
  u->error = filePath(u, Device_getListAbsolutePath, name, path);
  if (u->error != 0) return;
  u->error = receiveInto(u, path, block, MemFileListWrite_Callback);
}

// Without a name the current list is first written to the temporary list,
// which the completion callback removes again.
void listRead(scpi_unit_state* u, int32_t header) {
  if (!device_hookRegistered(Device_storeList) || !device_hookRegistered(Device_getListAbsolutePath)) return;
  char* name = nullptr;
  u->error = optionalName(u, &name);
  if (u->error != 0) return;
  char path[SCPI_BD_NAME_SIZE];
  u->error = filePath(u, Device_getListAbsolutePath, name, path);
  if (u->error != 0) return;
  if (name == nullptr) {
    u->error = failure(Device_storeList(u->device, nullptr));
    if (u->error != 0) return;
  }
  u->error = sendFile(u, path, header, MemFileListRead_Callback);
  // No send, no callback: the temporary list goes now.
  if (u->error != 0 && name == nullptr && device_hookRegistered(Device_deleteList)) {
    Device_deleteList(u->device, nullptr);
  }
}

// ---- sampler buffers ----

// Sends `length` bytes at `data` without a prepared header. A null address is
// an empty block when the length is 0 and -200 otherwise; a negative length
// is the slot's error.
int32_t sendBuffer(scpi_unit_state* u, int32_t length, const void* data) {
  if (length < 0) return length;
  if (data == nullptr) {
    if (length != 0) return SCPI_ERROR_EXECUTION;
    data = kNoBytes;
  }
  return scpi_unit_sendBlockMemory(u, static_cast<uint32_t>(length), data, 0);
}

// The six parts of a channel, back to back as one fragmented block.
void sendChannel(scpi_unit_state* u, uint32_t channel, const char* label) {
  printd("get filtered samples (%s): ", label);
  if (u->link == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  scpi_exec_bd_clearFragments(u->link);
  int32_t e = 0;
  for (uint32_t part = 0; part < 6 && e == 0; ++part) {
    uint16_t* samples = nullptr;
    const int32_t length = Device_getPhaseNoiseFbuffer(u->device, channel, part, &samples);
    printd(part < 5 ? "%d / " : "%d\n", static_cast<int>(length));
    if (length < 0) {
      e = length;
    } else if (samples == nullptr && length != 0) {
      e = SCPI_ERROR_EXECUTION;
    } else {
      const void* data = samples != nullptr ? static_cast<const void*>(samples) : kNoBytes;
      e = scpi_exec_bd_appendFragment(u->link, static_cast<uint32_t>(length), data);
    }
  }
  u->error = e != 0 ? e : scpi_exec_startBdSend_fragmentedMemory(u->link, nullptr, nullptr);
}

void fnRead(scpi_unit_state* u, uint32_t channel, const char* label) {
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  if (u->index == SCPI_INDEX_NONE) {
    sendChannel(u, channel, label);
    return;
  }
  uint16_t* samples = nullptr;
  const int32_t length = Device_getPhaseNoiseFbuffer(u->device, channel, static_cast<uint32_t>(u->index), &samples);
  u->error = sendBuffer(u, length, samples);
}

}  // namespace

void scpi_cmd_memFlatnessData(scpi_unit_state* u) {
  if (isSet(u)) {
    flatnessWrite(u, true);
  } else if (isQuery(u)) {
    flatnessRead(u, 1);
  }
}

void scpi_cmd_memFlatnessWrite(scpi_unit_state* u) {
  if (!isSet(u)) return;
  flatnessWrite(u, false);
  scpi_exec_consumeBinaryPayload(u->link);
}

void scpi_cmd_memFlatnessRead(scpi_unit_state* u) {
  if (isQuery(u)) flatnessRead(u, 0);
}

void scpi_cmd_memFlatnessDelete(scpi_unit_state* u) {
  if (!isSet(u) || !device_hookRegistered(Device_flatnessDelete)) return;
  const char* name = nullptr;
  u->error = deleteName(u, &name);
  if (u->error != 0) return;
  u->error = Device_flatnessDelete(u->device, name);
}

void scpi_cmd_memFlatnessLoad(scpi_unit_state* u) {
  if (isSet(u)) nameToSlot(u, Device_flatnessLoad);
}

void scpi_cmd_memFlatnessStore(scpi_unit_state* u) {
  if (isSet(u)) nameToSlot(u, Device_flatnessStore);
}

void scpi_cmd_memList(scpi_unit_state* u) {
  if (isSet(u)) {
    char* name = nullptr;
    u->error = oneName(u, &name);
    if (u->error != 0) return;
    u->error = failure(Device_setCurrentListName(u->device, name));
    return;
  }
  if (!isQuery(u)) return;
  if (scpi_isEmptyCommand(u->cursor) != 0) {
    const int32_t e = scpi_getParameters0(u->cursor);
    if (e != 0) {
      u->error = e;
      return;
    }
    replyName(u, Device_getCurrentListName, false);
    return;
  }
  char* parameter = nullptr;
  const int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e != 0) {
    u->error = e;
    return;
  }
  if (scpi_isParam("NEXT", parameter) != 0) {
    replyName(u, Device_getNextListName, true);
  } else if (scpi_isParam("PREVious", parameter) != 0) {
    replyName(u, Device_getPrevListName, true);
  } else if (scpi_isParam("FIRSt", parameter) != 0) {
    replyName(u, Device_getFirstListName, true);
  } else if (scpi_isParam("LAST", parameter) != 0) {
    replyName(u, Device_getLastListName, true);
  }
}

void scpi_cmd_memListData(scpi_unit_state* u) {
  if (isSet(u)) {
    listWrite(u, true);
  } else if (isQuery(u)) {
    listRead(u, 1);
  }
}

void scpi_cmd_memListWrite(scpi_unit_state* u) {
  if (!isSet(u)) return;
  listWrite(u, false);
  scpi_exec_consumeBinaryPayload(u->link);
}

void scpi_cmd_memListRead(scpi_unit_state* u) {
  if (isQuery(u)) listRead(u, 0);
}

void scpi_cmd_memListDelete(scpi_unit_state* u) {
  if (!isSet(u) || !device_hookRegistered(Device_deleteList)) return;
  const char* name = nullptr;
  u->error = deleteName(u, &name);
  if (u->error != 0) return;
  u->error = Device_deleteList(u->device, name);
}

void scpi_cmd_memListLoad(scpi_unit_state* u) {
  if (isSet(u)) {
    nameToSlot(u, Device_loadList);
    return;
  }
  if (!isQuery(u) || !device_hookRegistered(Device_getLoadedListName)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  replyName(u, Device_getLoadedListName, true);
}

void scpi_cmd_memListPeek(scpi_unit_state* u) {
  if (!isQuery(u) || !device_hookRegistered(Device_peekList)) return;
  char* name = nullptr;
  u->error = oneName(u, &name);
  if (u->error != 0) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(Device_peekList(u->device, name)));
}

void scpi_cmd_memListStore(scpi_unit_state* u) {
  if (isSet(u)) nameToSlot(u, Device_storeList);
}

void scpi_cmd_memRamFdRead(scpi_unit_state* u) {
  if (!isQuery(u)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  float* buffer = nullptr;
  const int32_t length = Device_getPhaseNoiseFdBuffer(u->device, static_cast<uint32_t>(u->index), &buffer);
  u->error = sendBuffer(u, length, buffer);
}

void scpi_cmd_memRamFdSize(scpi_unit_state* u) {
  if (!isQuery(u)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getPhaseNoiseFdBufferSize(u->device)));
}

void scpi_cmd_memRamFnaRead(scpi_unit_state* u) {
  if (isQuery(u)) fnRead(u, 0, "A");
}

void scpi_cmd_memRamFnbRead(scpi_unit_state* u) {
  if (isQuery(u)) fnRead(u, 1, "B");
}

// SIZE and SAMPles of FNA<n> and FNB<n>: the part's capacity does not depend
// on the channel. Without a suffix the header is FNA/FNB, which has neither.
void scpi_cmd_memRamFnSize(scpi_unit_state* u) {
  if (!isQuery(u) || u->index == SCPI_INDEX_NONE) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getFNSize(u->device, static_cast<uint32_t>(u->index))));
}

void scpi_cmd_memRamFnSamples(scpi_unit_state* u) {
  if (!isQuery(u) || u->index == SCPI_INDEX_NONE) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getFNSamplesCount(u->device)));
}

void scpi_cmd_memRamTestData(scpi_unit_state* u) {
  if (!isQuery(u)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  u->error = scpi_unit_sendBlockMemory(u, sizeof kTestPattern, kTestPattern.data(), 1);
}

void scpi_cmd_memRamTestRead(scpi_unit_state* u) {
  if (!isQuery(u)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  u->error = scpi_unit_sendBlockMemory(u, sizeof kTestPattern, kTestPattern.data(), 0);
}
