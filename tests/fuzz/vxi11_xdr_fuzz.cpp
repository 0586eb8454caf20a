// XDR decoding of the VXI-11 argument records (rpcgen's routines from
// links/vxi11.x over an xdrmem stream), the first input byte picking the
// record. A decoded record must encode again, and that encoding must decode
// and encode to itself; every record is freed.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "links/vxi11.h"

namespace {

// Encodes `record` into `out`; answers the length, 0 when it fails.
template <class T>
u_int encode(bool_t (*proc)(XDR*, T*), T* record, char* out, u_int room) {
  XDR x;
  xdrmem_create(&x, out, room, XDR_ENCODE);
  const u_int n = proc(&x, record) ? xdr_getpos(&x) : 0;
  xdr_destroy(&x);
  return n;
}

template <class T>
bool decode(bool_t (*proc)(XDR*, T*), T* record, const char* data, u_int size) {
  std::memset(record, 0, sizeof *record);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(data), size, XDR_DECODE);
  const bool ok = proc(&x, record);
  xdr_destroy(&x);
  return ok;
}

// What decodes must encode again, and its encoding must decode to the same
// encoding (padding and booleans need not match the input's bytes).
template <class T>
void roundTrip(bool_t (*proc)(XDR*, T*), const uint8_t* data, size_t size) {
  static char first[2 * VXI11_MAX_DATA + 1024];
  static char second[sizeof first];
  T a;
  T b;
  if (decode(proc, &a, reinterpret_cast<const char*>(data), static_cast<u_int>(size))) {
    const u_int n = encode(proc, &a, first, sizeof first);
    if (n == 0 || !decode(proc, &b, first, n)) std::abort();
    if (encode(proc, &b, second, sizeof second) != n || std::memcmp(first, second, n) != 0) std::abort();
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&b));
  }
  xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 10) {
    case 0: roundTrip<Create_LinkParms>(xdr_Create_LinkParms, body, n); break;
    case 1: roundTrip<Device_WriteParms>(xdr_Device_WriteParms, body, n); break;
    case 2: roundTrip<Device_ReadParms>(xdr_Device_ReadParms, body, n); break;
    case 3: roundTrip<Device_GenericParms>(xdr_Device_GenericParms, body, n); break;
    case 4: roundTrip<Device_LockParms>(xdr_Device_LockParms, body, n); break;
    case 5: roundTrip<Device_EnableSrqParms>(xdr_Device_EnableSrqParms, body, n); break;
    case 6: roundTrip<Device_DocmdParms>(xdr_Device_DocmdParms, body, n); break;
    case 7: roundTrip<Device_RemoteFunc>(xdr_Device_RemoteFunc, body, n); break;
    case 8: roundTrip<Device_Link>(xdr_Device_Link, body, n); break;
    default: roundTrip<Device_SrqParms>(xdr_Device_SrqParms, body, n); break;
  }
  return 0;
}
