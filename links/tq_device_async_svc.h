// The VXI-11 abort channel's service (DEVICE_ASYNC, normally port 1025) and
// its dispatcher.
#pragma once

#include <cstdint>

#include "links/tq_device_core_svc.h"

extern tq_vxi_service tq_device_async_service;
int32_t tq_device_async_svc_init(const tq_vxi_options* options);

// Dispatcher of DEVICE_ASYNC version 1: procedure 0 answers an empty reply,
// device_abort its handler's result, anything else svcerr_noproc.
void device_async_1(svc_req* rqstp, SVCXPRT* transp);
