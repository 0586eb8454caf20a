/*
 * Opens and closes the TCP services of both VXI-11 channels and dispatches the core channel's
 * calls. tq_vxi_service_open fills a tq_vxi_service with a listening socket and, if asked, a
 * portmapper registration; tq_vxi_service_close undoes both. For a request, device_core_1 finds
 * the procedure in kProcedures, decodes the arguments into the calling thread's CoreSlot, runs the
 * handler and sends its result. Threads that serve side by side must first pick different slots
 * with tq_device_core_useThreadSlot, as no lock guards them.
 */
#include "links/tq_device_core_svc.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/tqdebug.h"
#include "links/tq_device_core.h"

tq_vxi_service tq_device_core_service = {-1, 0, DEVICE_CORE, 0, nullptr};

namespace {
char failure[128];  // why the last open failed; start-up reports it
}  // namespace

// The text is shared by both channels and cleared by each open, so it has to be read before the
// next service is opened.
const char* tq_vxi_service_failure() { return failure; }

// Answers 0, or -1 with the service's socket at -1, so a failed service can still be passed to
// tq_vxi_service_close.
int32_t tq_vxi_service_open(tq_vxi_service* service, tq_vxi_service_kind kind, uint32_t address,
                            uint16_t port, uint32_t program, void (*dispatch)(svc_req*, SVCXPRT*),
                            int32_t registerPortmapper) {
  const bool core = kind == TQ_VXI_SERVICE_CORE;
  *service = {-1, 0, program, 0, dispatch};
  failure[0] = 0;
  // Non-blocking, so an accept() on it returns at once when no connection is waiting.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (core)
      printd("device_core_open() (VXI-11): error opening socket (%d)\n", errno);
    else
      printd("tq_device_async_svc() (VXI-11): error opening socket (%d)\n", errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, SOMAXCONN) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    std::snprintf(failure, sizeof failure, "port %u: %s", static_cast<unsigned>(port), std::strerror(errno));
    if (core)
      printd("device_core_open() (VXI-11): error in bind() (%d)\n", errno);
    else
      printd("tq_device_async_svc() (VXI-11): error in bind() (%d)\n", errno);
    close(fd);
    return -1;
  }
  service->socket = fd;
  // Read back from the kernel: with port 0 the bound number differs from the argument, and the
  // portmapper needs the real one.
  service->port = ntohs(sa.sin_port);
  if (registerPortmapper) {
    // pmap_set refuses a program that is already mapped to another port, so a mapping left by an
    // earlier run is removed first.
    pmap_unset(program, 1);
    if (!pmap_set(program, 1, IPPROTO_TCP, service->port)) {
      std::snprintf(failure, sizeof failure, "no portmapper took the registration (is rpcbind running?)");
      printd("tq_vxi_service_open(): unable to register program 0x%x\n", program);
      // registered is still 0 here, so this only closes the socket and resets the record.
      tq_vxi_service_close(service);
      tq_vxi_error();
      return -1;
    }
    service->registered = 1;
  }
  return 0;
}

// A second call has no effect, because the first leaves socket at -1 and registered at 0. The
// program number and the dispatcher stay in the record.
void tq_vxi_service_close(tq_vxi_service* service) {
  if (service->registered) pmap_unset(service->program, 1);
  if (service->socket >= 0) close(service->socket);
  service->socket = -1;
  service->port = 0;
  service->registered = 0;
}

int32_t tq_device_core_svc_init(const tq_vxi_options* options) {
  return tq_vxi_service_open(&tq_device_core_service, TQ_VXI_SERVICE_CORE, options->bindAddress,
                             options->corePort, DEVICE_CORE, device_core_1, options->registerPortmapper);
}

namespace {

// A request uses one member only: the one its kProcedures row decodes must be the one its handler
// reads.
union CoreArgs {
  Create_LinkParms createLink;
  Device_WriteParms write;
  Device_ReadParms read;
  Device_GenericParms generic;
  Device_LockParms lock;
  Device_Link link;
  Device_EnableSrqParms enableSrq;
  Device_DocmdParms docmd;
  Device_RemoteFunc remoteFunc;
};

// Arguments of the request being served, decoded in place: the variable
// fields point at these buffers of the records' maximum sizes. One set per
// server thread, since calls run side by side.
struct CoreSlot {
  // The name buffer has one byte more than the longest name, for the zero that XDR string decoding
  // appends; data and handle are counted bytes and need none.
  CoreArgs args;
  char nameBuffer[VXI11_MAX_DEVICE_NAME + 1];
  char dataBuffer[VXI11_MAX_DATA];
  char handleBuffer[VXI11_MAX_HANDLE];
};
CoreSlot slots[VXI_SERVER_THREADS];
// A thread that never picks a slot works in slot 0 and would overwrite the arguments of another
// thread using it.
thread_local CoreSlot* slot = &slots[0];

// The decoder, the encoder and the handler of a row must agree on their types: the casts to
// xdrproc_t and the void pointer hide a mismatch from the compiler.
struct CoreProcedure {
  rpcproc_t number;
  xdrproc_t decodeArgs;
  xdrproc_t encodeResult;
  void* (*handler)(CoreArgs* a, svc_req* rqstp);
};

// Casts a typed XDR filter to the generic type the RPC calls take, while still rejecting functions
// of another shape.
template <typename T>
xdrproc_t xdr(bool_t (*f)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(f);
}

// A procedure without a row here is answered with svcerr_noproc. A handler may answer null when it
// has sent its reply itself, as device_read does.
const CoreProcedure kProcedures[] = {
    {create_link, xdr(xdr_Create_LinkParms), xdr(xdr_Create_LinkResp),
     [](CoreArgs* a, svc_req* r) -> void* { return create_link_1_svc(&a->createLink, r); }},
    {device_write, xdr(xdr_Device_WriteParms), xdr(xdr_Device_WriteResp),
     [](CoreArgs* a, svc_req* r) -> void* { return device_write_1_svc(&a->write, r); }},
    {device_read, xdr(xdr_Device_ReadParms), xdr(xdr_Device_ReadResp),
     [](CoreArgs* a, svc_req* r) -> void* { return device_read_1_svc(&a->read, r); }},
    {device_readstb, xdr(xdr_Device_GenericParms), xdr(xdr_Device_ReadStbResp),
     [](CoreArgs* a, svc_req* r) -> void* { return device_readstb_1_svc(&a->generic, r); }},
    {device_trigger, xdr(xdr_Device_GenericParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_trigger_1_svc(&a->generic, r); }},
    {device_clear, xdr(xdr_Device_GenericParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_clear_1_svc(&a->generic, r); }},
    {device_remote, xdr(xdr_Device_GenericParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_remote_1_svc(&a->generic, r); }},
    {device_local, xdr(xdr_Device_GenericParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_local_1_svc(&a->generic, r); }},
    {device_lock, xdr(xdr_Device_LockParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_lock_1_svc(&a->lock, r); }},
    {device_unlock, xdr(xdr_Device_Link), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_unlock_1_svc(&a->link, r); }},
    {device_enable_srq, xdr(xdr_Device_EnableSrqParms), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return device_enable_srq_1_svc(&a->enableSrq, r); }},
    {device_docmd, xdr(xdr_Device_DocmdParms), xdr(xdr_Device_DocmdResp),
     [](CoreArgs* a, svc_req* r) -> void* { return device_docmd_1_svc(&a->docmd, r); }},
    {destroy_link, xdr(xdr_Device_Link), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return destroy_link_1_svc(&a->link, r); }},
    {create_intr_chan, xdr(xdr_Device_RemoteFunc), xdr(xdr_Device_Error),
     [](CoreArgs* a, svc_req* r) -> void* { return create_intr_chan_1_svc(&a->remoteFunc, r); }},
    {destroy_intr_chan, tq_vxi_xdrVoid(), xdr(xdr_Device_Error),
     [](CoreArgs* /*a*/, svc_req* r) -> void* { return destroy_intr_chan_1_svc(nullptr, r); }},
};

// Points the variable fields of the procedure's arguments at the buffers
// (`attach`), or back at nothing so that releasing the arguments frees
// nothing.
void bindBuffers(rpcproc_t procedure, bool attach) {
  CoreArgs& args = slot->args;
  char* nameBuffer = slot->nameBuffer;
  char* dataBuffer = slot->dataBuffer;
  char* handleBuffer = slot->handleBuffer;
  // XDR decoding fills a non-null pointer in place but allocates for a null one. XDR freeing would
  // pass a non-null pointer to free(), which must not happen to these static buffers.
  switch (procedure) {
    case create_link:
      args.createLink.device = attach ? nameBuffer : nullptr;
      break;
    case device_write:
      args.write.data.data_val = attach ? dataBuffer : nullptr;
      break;
    case device_enable_srq:
      args.enableSrq.handle.handle_val = attach ? handleBuffer : nullptr;
      break;
    case device_docmd:
      args.docmd.data_in.data_in_val = attach ? dataBuffer : nullptr;
      break;
    default:
      break;
  }
}

}  // namespace

void tq_device_core_useThreadSlot(int32_t index) {
  // An index outside 0 to VXI_SERVER_THREADS - 1 leaves the thread on its present slot.
  if (index >= 0 && index < VXI_SERVER_THREADS) slot = &slots[index];
}

void device_core_1(svc_req* rqstp, SVCXPRT* transp) {
  CoreArgs& args = slot->args;
  if (rqstp->rq_proc == NULLPROC) {
    svc_sendreply(transp, tq_vxi_xdrVoid(), nullptr);
    return;
  }
  const CoreProcedure* procedure = nullptr;
  for (const CoreProcedure& p : kProcedures)
    if (p.number == rqstp->rq_proc) procedure = &p;
  if (!procedure) {
    svcerr_noproc(transp);
    return;
  }
  // Clearing has to come before attaching, as it would wipe the buffer pointers too.
  std::memset(&args, 0, sizeof args);
  bindBuffers(procedure->number, true);
  if (!svc_getargs(transp, procedure->decodeArgs, reinterpret_cast<caddr_t>(&args))) {
    // The early return detaches as well, so the slot keeps no buffer pointers after a failed
    // decode.
    bindBuffers(procedure->number, false);
    svcerr_decode(transp);
    return;
  }
  void* result = procedure->handler(&args, rqstp);
  // Null means there is nothing left to send; a reply here would answer the same call twice.
  if (result && !svc_sendreply(transp, procedure->encodeResult, static_cast<caddr_t>(result)))
    svcerr_systemerr(transp);
  // Must come before svc_freeargs, which would otherwise try to free the slot's own buffers.
  bindBuffers(procedure->number, false);
  if (!svc_freeargs(transp, procedure->decodeArgs, reinterpret_cast<caddr_t>(&args))) {
    std::fprintf(stderr, "unable to free arguments");
    tq_vxi_error();
  }
}
