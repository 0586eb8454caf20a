// Direct handlers of the MEASure root (rows in scpi/scpi_tree_measure.def):
// the DUT frequency search and the sampler's raw sample captures.
//
// MEAS:NOIS? streams the samples of a capture straight from the sampler in
// the binary block framing (u32 0, u32 N, then N bytes; no LF follows): the
// sampler's handler fills each piece as the link sends it, and the sampler
// leaves its capture mode when the send ends or is cancelled.
#include <cerrno>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

// A failed read ends the block (zeros to its announced end, so the peer's
// framing holds) with the read's error queued: a silent ADC's time-out -365.
int32_t samplePiece(void* device, uint32_t count, uint32_t offset, uint8_t* buffer) {
  const int32_t n = Device_phaseNoiseSampling_handler(static_cast<DeviceRecord*>(device), count, offset, buffer);
  if (n >= 0) return n;
  return n == -ETIMEDOUT ? SCPI_ERROR_TIME_OUT : SCPI_ERROR_EXECUTION;
}

void sampleSendDone(void* device, const char* /*name*/) {
  Device_phaseNoiseSampling_endHMode(static_cast<DeviceRecord*>(device));
}

// An optional unsigned parameter (0 when absent); false with the error set
// when it does not convert.
bool optionalUint(scpi_unit_state* u, uint32_t* value) {
  *value = 0;
  if (scpi_isEmptyCommand(u->cursor) != 0) {
    u->error = scpi_getParameters0(u->cursor);
    return u->error == 0;
  }
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e == 0) e = scpi_str2uint(parameter, value);
  u->error = e;
  return e == 0;
}

void measNoiseQuery(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_phaseNoiseSampling_startHMode) ||
      !device_hookRegistered(Device_phaseNoiseSampling_getHBytes) ||
      !device_hookRegistered(Device_phaseNoiseSampling_handler) ||
      !device_hookRegistered(Device_phaseNoiseSampling_endHMode)) {
    return;
  }
  printd("SCPI: got MEAS:NOIS\n");
  printd("SCPI: MEAS:NOIS is complete\n");
  printd("SCPI: MEAS:NOIS query\n");
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  // A second block in one message would leave the sampler in its capture
  // mode with nobody to end it.
  if (u->link == nullptr || scpi_exec_sendingBlockData(u->link) != 0) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  const int32_t started = Device_phaseNoiseSampling_startHMode(u->device);
  if (started < 0) {
    u->error = started;
    return;
  }
  const uint32_t bytes = Device_phaseNoiseSampling_getHBytes(u->device);
  u->error = scpi_exec_startBdSend_handler(u->link, bytes, samplePiece, u->device, sampleSendDone, u->device);
  if (u->error != 0) Device_phaseNoiseSampling_endHMode(u->device);
}

}  // namespace

void scpi_cmd_measNoise(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    measNoiseQuery(u);
    return;
  }
  if (!device_hookRegistered(Device_startPhaseNoiseSampling)) return;
  printd("SCPI: got MEAS:NOIS\n");
  printd("SCPI: MEAS:NOIS is complete\n");
  printd("SCPI: MEAS:NOIS command\n");
  u->error = scpi_getParameters0(u->cursor);
  if (u->error == 0) u->error = scpi_unit_failureOnly(Device_startPhaseNoiseSampling(u->device));
}

// Captures the frequency-domain samples; the optional sample count is
// checked but the capture takes the configured one.
void scpi_cmd_measNoiseFd(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getFilteredSamples)) return;
  uint32_t unused = 0;
  if (!optionalUint(u, &unused)) return;
  u->error = Device_capturePhaseNoiseFdSamples(u->device);
}

void scpi_cmd_measNoiseFiltered(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getFilteredSamples)) return;
  uint32_t count = 0;
  if (!optionalUint(u, &count)) return;
  u->error = Device_getFilteredSamples(u->device, count);
}

void scpi_cmd_measNoiseValid(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getPhaseNoiseValidSamplesCount)) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(Device_getPhaseNoiseValidSamplesCount(u->device)));
  u->error = 0;
}

// The search's frequency to 0.1 Hz (its beat resolution is some ten hertz);
// a search that found no DUT is an execution error, not a number.
void scpi_cmd_measFrequency(scpi_unit_state* u) {
  if (u->kind != SCPI_KIND_QUERY || !device_hookRegistered(Device_measureDutFrequency)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  const tq_freq* f = Device_measureDutFrequency(u->device);
  if (f == nullptr) {
    u->error = ATE_ERROR_NO_SIGNAL_DETECTED;
    return;
  }
  scpi_unit_reply(u, "%.1f", static_cast<double>(f->integer) + static_cast<double>(f->fraction) * 0x1p-64);
  u->error = 0;
}
