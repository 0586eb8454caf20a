// The listening RPC services of the VXI-11 server and the core channel's
// dispatcher.
#pragma once

#include <cstdint>

#include "links/tq_vxi_records.h"
#include "links/vxi11.h"

// One listening TCP service of a program, version 1. The server thread
// accepts its connections and hands each complete request to `dispatch`.
struct tq_vxi_service {
  int32_t socket;              // listening socket (non-blocking), or -1
  uint16_t port;               // the port it listens on (0 while closed)
  uint32_t program;
  int32_t registered;          // 1 when the portmapper entry is ours to remove
  void (*dispatch)(svc_req* rqstp, SVCXPRT* transp);
};

// Which of the two services: selects the debug texts.
enum tq_vxi_service_kind : int32_t { TQ_VXI_SERVICE_CORE, TQ_VXI_SERVICE_ASYNC };

// Creates a TCP socket with address reuse, binds it to `address`:`port`
// (host order; port 0 takes a free one) and listens; when
// `registerPortmapper`, replaces the program's portmapper entry (version 1,
// TCP) by one for this port. A socket, bind or listen failure answers -1 (the
// server goes on without this service); failing to register with the
// portmapper is fatal for the server (tq_vxi_error) and answers -1 as well.
int32_t tq_vxi_service_open(tq_vxi_service* service, tq_vxi_service_kind kind, uint32_t address,
                            uint16_t port, uint32_t program, void (*dispatch)(svc_req*, SVCXPRT*),
                            int32_t registerPortmapper);
// Why the last tq_vxi_service_open failed ("" when it did not), for the
// start-up report.
const char* tq_vxi_service_failure();
// Closes the listening socket and removes the portmapper entry it made.
void tq_vxi_service_close(tq_vxi_service* service);

// xdr_void as the RPC calls take it (its own type has no parameters).
inline xdrproc_t tq_vxi_xdrVoid() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

// The core channel's service (DEVICE_CORE, normally port 1024).
extern tq_vxi_service tq_device_core_service;
int32_t tq_device_core_svc_init(const tq_vxi_options* options);

// The calling server thread (0 .. VXI_SERVER_THREADS - 1) decodes into
// argument buffers of its own from now on; other threads use those of 0.
void tq_device_core_useThreadSlot(int32_t index);

// Dispatcher of DEVICE_CORE version 1. Procedure 0 answers an empty reply;
// a known procedure's arguments are decoded into buffers of their largest
// size (nothing is allocated per request), its handler runs, and its result
// is sent (a handler that answers null has sent its own reply). Anything else
// gets svcerr_noproc.
void device_core_1(svc_req* rqstp, SVCXPRT* transp);
