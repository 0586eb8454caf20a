// Direct handlers of the CALCulate root (rows in scpi/scpi_tree_calculate.def).
//
// Trace and spur blocks: the measurement thread rewrites its result arrays
// while the executor serves commands, so a block is never streamed from
// them. The result operation copies the data into a buffer of this module
// under the measurement's data lock, and the link streams that copy as an
// IEEE 488.2 definite-length block ("#<d><N>" and N bytes of float32 in the
// machine's byte order, little-endian on every target; no LF follows). A
// buffer belongs to one send until the send ends or is cancelled; each link
// has at most one send running, so there is one buffer per possible link.
#include <array>
#include <cstdint>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "measurement/pn_measure.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

// Largest trace of the measurement (points), which also covers the spur list.
constexpr uint32_t kBlockFloats = 2048;
constexpr int kBlockBuffers = 8;  // links of the instrument

struct BlockBuffer {
  bool busy;
  std::array<float, kBlockFloats> data;
};
BlockBuffer blockBuffers[kBlockBuffers];

void releaseBlock(void* context, const char* /*name*/) { static_cast<BlockBuffer*>(context)->busy = false; }

using ResultCopy = DeviceHook<int32_t(DeviceRecord*, float*, uint32_t)>;

// Executor thread only: room for the trace offsets when a query asks
// whether a trace exists.
std::array<float, kBlockFloats> presenceScratch;

// A trace exists once a run published one: its offsets are not empty.
bool traceExists(DeviceRecord* device) {
  return device_hookRegistered(Automeasure_getPnSpectrumFreq) &&
         Automeasure_getPnSpectrumFreq(device, presenceScratch.data(), kBlockFloats) > 0;
}

// A result queried before any run made one still answers as it always did
// (an empty block, -1), and queues -230 "Data corrupt or stale": without it a
// client reads "#10" or -1 as data and learns nothing.
void noResultYet(scpi_unit_state* u) {
  if (!u->ignoreErrors) scpi_parser_error(SCPI_ERROR_DATA_STALE);
}

// CALC:PN:TRAC:NOIS?, FREQ?, SPUR:POW?, SPUR:FREQ? (the set forms alike).
void resultBlock(scpi_unit_state* u, ResultCopy copy) {
  if (!device_hookRegistered(copy)) return;
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  u->error = SCPI_ERROR_EXECUTION;
  if (u->link == nullptr || scpi_exec_sendingBlockData(u->link) != 0) return;
  BlockBuffer* buffer = nullptr;
  for (BlockBuffer& b : blockBuffers) {
    if (!b.busy) {
      buffer = &b;
      break;
    }
  }
  if (buffer == nullptr) return;
  const int32_t bytes = copy(u->device, buffer->data.data(), kBlockFloats);
  if (bytes < 0) {
    u->error = bytes;
    return;
  }
  const uint32_t capacity = kBlockFloats * sizeof(float);
  const uint32_t length = static_cast<uint32_t>(bytes) < capacity ? static_cast<uint32_t>(bytes) : capacity;
  // Spur blocks are empty after a run without spurs too: only a missing
  // trace means no result.
  const bool missing = length == 0 && !traceExists(u->device);
  buffer->busy = true;
  u->error = scpi_exec_startBdSend_memory(u->link, length, buffer->data.data(), releaseBlock, buffer);
  if (u->error != 0) {
    buffer->busy = false;
    return;
  }
  u->error = scpi_exec_bdSend_asciiHeader(u->link);
  if (u->error == 0 && missing) noResultYet(u);
}

// CALC:PN:TRAC:SPOT?, FUNC:JITT?, FUNC:INT?: values computed from the trace.
// Where the trace holds no such value (the spot offset or the function range
// outside the measured offsets, a range it covers only in part) the query
// answers -1 and queues -222 "Data out of range"; without a trace -230.
void traceValue(scpi_unit_state* u, scpi_hook_get_double get, const scpi_unit_table* table) {
  if (table)
    scpi_node_dblunit(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, table, get, nullptr,
                      nullptr, nullptr);
  else
    scpi_node_double(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, get, nullptr,
                     nullptr, nullptr);
  // Taken in every case, so that a reason never outlives its query.
  const int32_t refused = pn_measure_takeDerivedError();
  if (u->kind != SCPI_KIND_QUERY || u->error != 0 || !device_hookRegistered(get)) return;
  if (refused == SCPI_ERROR_DATA_STALE || (refused == 0 && !traceExists(u->device))) {
    noResultYet(u);
  } else {
    u->error = refused;  // 0, or SCPI_ERROR_DATA_OUT_OF_RANGE outside the trace
  }
}

// CALC:FREQ?, CALC:POW? and their raw forms: results of the phase-noise
// settings.
void pnResult(scpi_unit_state* u, scpi_hook_get_double get) {
  Automeasure_config_selectConfiguration(u->device, 0);
  scpi_node_double(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, get, nullptr,
                   nullptr, nullptr);
}

}  // namespace

void scpi_cmd_calcBb(scpi_unit_state* /*u*/) { printd("not yet done\n"); }

void scpi_cmd_calcFrequency(scpi_unit_state* u) { pnResult(u, Automeasure_config_getFrequency); }

void scpi_cmd_calcFrequencyRaw(scpi_unit_state* u) { pnResult(u, Automeasure_config_getFrequencyRaw); }

void scpi_cmd_calcPower(scpi_unit_state* u) { pnResult(u, Automeasure_config_getPower); }

void scpi_cmd_calcPowerRaw(scpi_unit_state* u) { pnResult(u, Automeasure_config_getPowerRaw); }

void scpi_cmd_calcPnPreliminaryAverage(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_getPreliminaryAverageCount)) return;
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  scpi_unit_reply(u, "%d", static_cast<int>(Automeasure_getPreliminaryAverageCount(u->device)));
  u->error = 0;
}

void scpi_cmd_calcPnTraceNoise(scpi_unit_state* u) { resultBlock(u, Automeasure_getPnSpectrumData); }

void scpi_cmd_calcPnTraceFrequency(scpi_unit_state* u) { resultBlock(u, Automeasure_getPnSpectrumFreq); }

void scpi_cmd_calcPnTraceSpurPower(scpi_unit_state* u) { resultBlock(u, Automeasure_getSpurData); }

void scpi_cmd_calcPnTraceSpurFrequency(scpi_unit_state* u) { resultBlock(u, Automeasure_getSpurFreq); }

void scpi_cmd_calcPnTraceSpot(scpi_unit_state* u) { traceValue(u, Automeasure_getPnSpotSpectrumData, nullptr); }

void scpi_cmd_calcPnTraceJitter(scpi_unit_state* u) { traceValue(u, Automeasure_getFunctionJitter, &unitTime); }

void scpi_cmd_calcPnTraceIntegral(scpi_unit_state* u) { traceValue(u, Automeasure_getFunctionIntegral, nullptr); }

// CALC:WAIT:AVER [ALL|NEXT|<count>[,<time-out ms>]]: waits until the running
// measurement publishes a result. ALL (mode 1) waits for the run's own
// publication; NEXT or a count (mode 0) also asks for a preliminary result
// once that many averages are done. A time-out above 0 uses the timed wait.
// Parameters that do not split or convert are not reported: the command then
// waits untimed with mode 0 and the count read so far.
void scpi_cmd_calcWaitAverage(scpi_unit_state* u) {
  // The wait answers nothing: a query form would leave its client waiting.
  if (u->kind == SCPI_KIND_QUERY) return;
  char* first = nullptr;
  char* second = nullptr;
  int32_t mode = 0;
  int32_t count = 0;
  int32_t timeout = 0;
  int32_t e = _scpi_getParameters(u->cursor, 2, &first, &second);
  if (e == 0) {
    e = scpi_str2int(second, &timeout);
  } else {
    e = _scpi_getParameters(u->cursor, 1, &first);
  }
  if (e == 0) {
    if (scpi_isParam("ALL", first) != 0) {
      mode = 1;
    } else if (scpi_isParam("NEXT", first) == 0) {
      e = scpi_str2int(first, &count);
    }
  }
  if (e == 0 && timeout > 0) {
    u->error = Automeasure_timedWaitForMeasurement(u->device, mode, count, timeout);
  } else {
    u->error = Automeasure_waitForMeasurement(u->device, e == 0 ? mode : 0, count);
  }
}
