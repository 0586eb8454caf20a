#include "links/tq_device_core.h"

#include <cstdint>
#include <cstring>

#include "frame/tqdebug.h"
#include "links/tq_device_intr_clnt.h"
#include "links/tq_vxi_records.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

Device_Error* genericAnswer(const char* debugLine) {
  static thread_local Device_Error result;
  printd("%s", debugLine);
  result.error = VXI_ERROR_NONE;
  return &result;
}

// Puts the next piece of `data` into the link's command buffer; the piece
// that completes an END-flagged write marks its last byte.
int32_t putPiece(scpi_link_record* link, const char* data, uint32_t left, bool markEnd) {
  char* at = nullptr;
  int32_t room = tqcommOpenCmd(link, &at);
  int32_t n = room < 0 ? 0 : room;
  if (static_cast<uint32_t>(n) > left) n = static_cast<int32_t>(left);
  if (n > 0) std::memcpy(at, data, static_cast<size_t>(n));
  if (markEnd && n > 0 && static_cast<uint32_t>(n) == left) tqcommEndCmd(link, n);
  tqcommCloseCmd(link, n);
  return n;
}

}  // namespace

Create_LinkResp* create_link_1_svc(Create_LinkParms* argp, svc_req* rqstp) {
  static thread_local Create_LinkResp result;
  result = {};
  if (!argp->device || std::strcmp(argp->device, VXI_DEVICE_NAME) != 0) {
    result.error = VXI_ERROR_DEVICE_NOT_ACCESSIBLE;
    return &result;
  }
  int32_t lid = 0;
  if (!tq_vxi_link_open(&lid, rqstp->rq_xprt->xp_fd)) {
    printd("create_link_1_svc() (VXI-11): failed as no link is available\n");
    result.error = VXI_ERROR_OUT_OF_RESOURCES;
    return &result;
  }
  result.error = VXI_ERROR_NONE;
  result.lid = lid;
  result.abortPort = tq_vxi_link_abortPort();
  result.maxRecvSize = VXI_MAX_RECV_SIZE;
  return &result;
}

Device_WriteResp* device_write_1_svc(Device_WriteParms* argp, svc_req* /*rqstp*/) {
  static thread_local Device_WriteResp result;
  result = {};
  scpi_link_record* link = tq_vxi_link_get(tq_vxi_lid(argp->lid));
  if (!link) {
    printd("device_write_1_svc() (VXI-11): invalid link ID\n");
    result.error = VXI_ERROR_INVALID_LINK;
    return &result;
  }
  const char* data = argp->data.data_val;
  const uint32_t length = data ? argp->data.data_len : 0;
  // END on a final LF: that LF ends the message by itself.
  const bool markEnd = (argp->flags & VXI11_FLAG_END) != 0 && length > 0 && data[length - 1] != '\n';
  uint32_t taken = 0;
  int32_t idlePieces = 0;
  result.error = VXI_ERROR_NONE;
  // Every pass of the write runs here before it answers, so a later request
  // on the link never overtakes one.
  while (taken < length && !tq_vxi_link_aborted(link)) {
    const int32_t n = putPiece(link, data + taken, length - taken, markEnd);
    if (n > 0) {
      taken += static_cast<uint32_t>(n);
      idlePieces = 0;
    } else if (++idlePieces > 1) {
      // A whole executor pass made no room: the link is held (an answer or a
      // block transfer waits for a device_read).
      printd("device_write_1_svc() (VXI-11): no progress, %u of %u bytes taken\n", taken, length);
      result.error = VXI_ERROR_IO;
      break;
    }
    scpi_execute_serve(link);
  }
  if (tq_vxi_link_aborted(link)) result.error = VXI_ERROR_ABORT;
  result.size = taken;
  return &result;
}

Device_ReadResp* device_read_1_svc(Device_ReadParms* argp, svc_req* rqstp) {
  static thread_local Device_ReadResp result;
  result = {};
  scpi_link_record* link = tq_vxi_link_get(tq_vxi_lid(argp->lid));
  if (!link) {
    printd("device_read_1_svc() (VXI-11): invalid link ID\n");
    result.error = VXI_ERROR_INVALID_LINK;
    return &result;
  }
  char* answer = nullptr;
  int32_t more = 0;
  int32_t count = tqcommPeekAns(link, &answer, &more);
  if (count <= 0 || more) {
    // Nothing finished yet: let the executor run what is waiting (a reply's
    // rest, a list's next chunk) first.
    tqcommClearAns(link, 0, nullptr);
    scpi_execute_serve(link);
    if (tq_vxi_link_aborted(link)) {
      result.error = VXI_ERROR_ABORT;
      return &result;
    }
    count = tqcommPeekAns(link, &answer, &more);
  }
  if (count < 0) count = 0;
  const uint64_t request = argp->requestSize & 0xFFFFFFFFul;
  uint64_t send = static_cast<uint64_t>(count) < request ? static_cast<uint64_t>(count) : request;
  if (send > VXI11_MAX_DATA) send = VXI11_MAX_DATA;
  long reason = 0;
  if (send < request && !more && request != 0)
    reason = VXI11_REASON_END;
  else if (send == request)
    reason = VXI11_REASON_REQCNT;
  result.error = VXI_ERROR_NONE;
  result.reason = reason;
  result.data.data_len = static_cast<u_int>(send);
  result.data.data_val = answer;
  // Sent while the answer is held, so no executor pass can move it.
  if (!svc_sendreply(rqstp->rq_xprt, reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp),
                     reinterpret_cast<caddr_t>(&result)))
    svcerr_systemerr(rqstp->rq_xprt);
  tqcommClearAns(link, static_cast<int32_t>(send), &more);
  result.data.data_val = nullptr;
  return nullptr;
}

Device_ReadStbResp* device_readstb_1_svc(Device_GenericParms* /*argp*/, svc_req* /*rqstp*/) {
  static thread_local Device_ReadStbResp result;
  result.error = VXI_ERROR_NONE;
  result.stb = 0;
  return &result;
}

Device_Error* device_trigger_1_svc(Device_GenericParms* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_trigger_1_svc() (VXI-11)\n");
}

Device_Error* device_clear_1_svc(Device_GenericParms* argp, svc_req* /*rqstp*/) {
  Device_Error* result = genericAnswer("device_clear_1_svc() (VXI-11)\n");
  if (scpi_link_record* link = tq_vxi_link_get(tq_vxi_lid(argp->lid))) {
    tqcommDeviceClear(link);
  }
  return result;
}

Device_Error* device_remote_1_svc(Device_GenericParms* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_remote_1_svc() (VXI-11)\n");
}

Device_Error* device_local_1_svc(Device_GenericParms* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_local_1_svc() (VXI-11)\n");
}

Device_Error* device_lock_1_svc(Device_LockParms* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_lock_1_svc() (VXI-11)\n");
}

Device_Error* device_unlock_1_svc(Device_Link* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_unlock_1_svc() (VXI-11)\n");
}

Device_Error* device_enable_srq_1_svc(Device_EnableSrqParms* /*argp*/, svc_req* /*rqstp*/) {
  return genericAnswer("device_enable_srq_1_svc() (VXI-11)\n");
}

Device_DocmdResp* device_docmd_1_svc(Device_DocmdParms* /*argp*/, svc_req* /*rqstp*/) {
  static thread_local Device_DocmdResp result;
  printd("device_docmd_1_svc() (VXI-11)\n");
  result = {};
  result.error = VXI_ERROR_NOT_SUPPORTED;
  return &result;
}

Device_Error* destroy_link_1_svc(Device_Link* argp, svc_req* /*rqstp*/) {
  static thread_local Device_Error result;
  const int32_t lid = tq_vxi_lid(*argp);
  if (!tq_vxi_link_get(lid)) {
    result.error = VXI_ERROR_INVALID_LINK;
    return &result;
  }
  tq_vxi_link_close(lid);
  result.error = VXI_ERROR_NONE;
  return &result;
}

Device_Error* create_intr_chan_1_svc(Device_RemoteFunc* argp, svc_req* rqstp) {
  static thread_local Device_Error result;
  const netbuf* caller = svc_getrpccaller(rqstp->rq_xprt);
  // The family arrives as any 32-bit value: read it as the integer it is,
  // not as the two-valued enumeration.
  static_assert(sizeof(argp->progFamily) == sizeof(int32_t));
  int32_t family;
  std::memcpy(&family, &argp->progFamily, sizeof family);
  result.error = tq_device_intr_clnt_create(
      static_cast<uint32_t>(argp->hostAddr), argp->hostPort, static_cast<uint32_t>(argp->progNum),
      static_cast<uint32_t>(argp->progVers), family,
      caller && caller->len >= sizeof(sockaddr) ? static_cast<const sockaddr*>(caller->buf) : nullptr,
      rqstp->rq_xprt->xp_fd);
  return &result;
}

Device_Error* destroy_intr_chan_1_svc(void* /*argp*/, svc_req* /*rqstp*/) {
  static thread_local Device_Error result;
  result.error = tq_device_intr_clnt_destroy();
  return &result;
}
