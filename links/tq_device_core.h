// Handlers of the VXI-11 core channel (DEVICE_CORE version 1). Their
// declarations come from the generated links/vxi11.h (`<procedure>_1_svc`);
// each answers a pointer to its static result record, which the dispatcher
// sends.
//
//   create_link        "inst0" only (else 3); a free channel (else 9); answers
//                      the ID, the abort channel's port and VXI_MAX_RECV_SIZE.
//   device_write       4 for an unknown ID. Copies the data into the link's
//                      command buffer, running a pass in this thread after
//                      each piece. With the END flag the last byte ends the
//                      program message (a final LF is a terminator anyway, so
//                      it is not marked). When a pass makes no room the write
//                      stops with 17 and the size taken so far. The answer
//                      goes out once the last pass has ended, so a later
//                      request on the link (write or read) never overtakes
//                      it and the controller's next read finds the reply.
//                      Aborted (device_abort) it takes no more pieces and
//                      answers 23 with the size taken.
//   device_read        4 for an unknown ID. Sends min(pending answer,
//                      requestSize) bytes straight from the answer buffer:
//                      the reply is sent by the handler itself while it holds
//                      the answer, so it answers null. A pass is run
//                      first unless a finished answer is pending; aborted
//                      during that pass it answers 23 and sends nothing.
//                      reason: END when fewer than requestSize bytes went out,
//                      no more answer follows and requestSize is not 0;
//                      otherwise REQCNT when exactly requestSize went out.
//   device_readstb     0, status byte 0.
//   device_clear       0; a known ID's link gets a device clear (tqcommClear:
//                      its block transfers and list streaming are cancelled,
//                      its buffers emptied, a running measurement stopped).
//   device_trigger, device_remote, device_local, device_lock,
//   device_unlock, device_enable_srq
//                      0; nothing else happens.
//   device_docmd       8 (not supported).
//   destroy_link       0, the channel is free and its link is emptied
//                      (tqcommLinkLost: never the device); or 4.
//   create_intr_chan   tq_device_intr_clnt_create towards the caller's own
//                      address; destroy_intr_chan tq_device_intr_clnt_destroy.
#pragma once

#include "links/vxi11.h"
