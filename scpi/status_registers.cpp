/*
 * Holds no state and works on the block the caller passes in. The status byte is computed afresh
 * from the event, enable, ESR and ESE words at each read, so a cleared event or a changed enable
 * shows at the next read.
 */
#include "scpi/status_registers.h"

namespace {

bool summary(const status_register& reg) { return (reg.event & reg.enable) != 0; }

}  // namespace

void statusRegisterInit(status_register* reg) { *reg = status_register{}; }

void deviceStatusRegistersInit(device_status_registers* block) { *block = device_status_registers{}; }

void statusregister_clearEvents(device_status_registers* block) {
  block->operation.event = 0;
  block->questionable.event = 0;
  block->esr = 0;
}

uint16_t statusregister_getEse(const device_status_registers* block) { return block->ese; }
uint16_t statusregister_getSre(const device_status_registers* block) { return block->sre; }
void statusregister_setEse(device_status_registers* block, uint32_t value) {
  block->ese = static_cast<uint16_t>(value & 0xFFu);
}
void statusregister_setSre(device_status_registers* block, uint32_t value) {
  block->sre = static_cast<uint16_t>(value & 0xFFu);
}
uint16_t statusregister_getEsr(const device_status_registers* block) { return block->esr; }

uint16_t statusregister_getStb(const device_status_registers* block) {
  uint16_t stb = 0;
  if (summary(block->questionable)) stb |= STATUS_STB_QUES;
  if ((block->esr & block->ese) != 0) stb |= STATUS_STB_ESB;
  if (summary(block->operation)) stb |= STATUS_STB_OPER;
  // MSS comes last because it tests the summary bits gathered above: with ESB as the only summary
  // and SRE at 0x20, the byte goes from 0x20 to 0x60.
  if ((stb & block->sre & ~STATUS_STB_MSS) != 0) stb |= STATUS_STB_MSS;
  return stb;
}
