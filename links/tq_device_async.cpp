/*
 * Passes the link ID of a device_abort to tq_vxi_link_abort and answers success without checking
 * an outcome.
 */
#include "links/tq_device_async.h"

#include "frame/tqdebug.h"
#include "links/tq_vxi_records.h"

Device_Error* device_abort_1_svc(Device_Link* argp, svc_req* /*rqstp*/) {
  static thread_local Device_Error result;
  printd("device_abort_1_svc() (VXI-11)\n");
  tq_vxi_link_abort(tq_vxi_lid(*argp));
  result.error = VXI_ERROR_NONE;
  return &result;
}
