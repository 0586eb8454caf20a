// The instrument's IEEE 488.2 / SCPI status block: the OPERation and
// QUEStionable registers, the standard event status enable and event
// registers (ESE, ESR) and the service request enable register (SRE).
//
// One block lives in the device object, shared by all links; only the SCPI
// executor's thread touches it. Nothing in the firmware sets condition or
// event bits, so the event words, ESR and the status byte read 0.
#pragma once

#include <cstdint>

#include "device/device_status_block.h"

// Status byte bits that this block summarises.
constexpr uint16_t STATUS_STB_QUES = 0x08;  // QUEStionable event & enable
constexpr uint16_t STATUS_STB_ESB = 0x20;   // ESR & ESE
constexpr uint16_t STATUS_STB_MSS = 0x40;   // summary & SRE
constexpr uint16_t STATUS_STB_OPER = 0x80;  // OPERation event & enable

// Every word of the block to 0 (device initialisation).
void deviceStatusRegistersInit(device_status_registers* block);
// The five words of one register to 0.
void statusRegisterInit(status_register* reg);
// *CLS: clears ESR and both event words; enables and filters stay.
void statusregister_clearEvents(device_status_registers* block);

uint16_t statusregister_getEse(const device_status_registers* block);
uint16_t statusregister_getSre(const device_status_registers* block);
// Store the low 8 bits (300 becomes 44, 256 becomes 0).
void statusregister_setEse(device_status_registers* block, uint32_t value);
void statusregister_setSre(device_status_registers* block, uint32_t value);
// ESR; reading does not clear it.
uint16_t statusregister_getEsr(const device_status_registers* block);
// Status byte from the summaries of the block: OPER, QUES, ESB and MSS. The
// error-queue and message-available bits are not part of the block.
uint16_t statusregister_getStb(const device_status_registers* block);
