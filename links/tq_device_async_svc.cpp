/*
 * Opens the abort channel through tq_vxi_service_open, which receives device_async_1 as
 * dispatcher; that function decodes a link ID, has device_abort_1_svc act on it and sends the
 * result back.
 */
#include "links/tq_device_async_svc.h"

#include <cstdio>

#include "links/tq_device_async.h"

tq_vxi_service tq_device_async_service = {-1, 0, DEVICE_ASYNC, 0, nullptr};

int32_t tq_device_async_svc_init(const tq_vxi_options* options) {
  return tq_vxi_service_open(&tq_device_async_service, TQ_VXI_SERVICE_ASYNC, options->bindAddress,
                             options->abortPort, DEVICE_ASYNC, device_async_1, options->registerPortmapper);
}

void device_async_1(svc_req* rqstp, SVCXPRT* transp) {
  // Procedure 0 is the usual RPC ping without arguments, so it is answered before anything is
  // decoded.
  if (rqstp->rq_proc == NULLPROC) {
    svc_sendreply(transp, tq_vxi_xdrVoid(), nullptr);
    return;
  }
  if (rqstp->rq_proc != device_abort) {
    svcerr_noproc(transp);
    return;
  }
  Device_Link argument = 0;
  const xdrproc_t decode = reinterpret_cast<xdrproc_t>(xdr_Device_Link);
  if (!svc_getargs(transp, decode, reinterpret_cast<caddr_t>(&argument))) {
    svcerr_decode(transp);
    return;
  }
  Device_Error* result = device_abort_1_svc(&argument, rqstp);
  // The result is the handler's thread-local record, still valid here and not to be freed.
  if (result && !svc_sendreply(transp, reinterpret_cast<xdrproc_t>(xdr_Device_Error), reinterpret_cast<caddr_t>(result)))
    svcerr_systemerr(transp);
  if (!svc_freeargs(transp, decode, reinterpret_cast<caddr_t>(&argument))) {
    std::fprintf(stderr, "unable to free arguments");
    tq_vxi_error();
  }
}
