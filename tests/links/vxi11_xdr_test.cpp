// The VXI-11 records' XDR code (rpcgen's, on libtirpc) gives the same wire
// bytes on the 64-bit host and the 32-bit target, where long is 32 bits:
// each record encodes to the bytes written out here by hand (big-endian
// 4-byte units, opaque and strings padded to 4) and decodes from them.
// The server decodes from and encodes into 4-byte aligned buffers, as here.
// libtirpc decodes a long without sign extension where long has 64 bits, so
// only its low 32 bits agree between the builds.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "links/vxi11.h"

namespace {

template <typename T>
std::vector<uint8_t> encode(bool_t (*proc)(XDR*, T*), T* record) {
  alignas(8) static uint8_t buffer[256];
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buffer), sizeof buffer, XDR_ENCODE);
  const bool ok = proc(&x, record) != 0;
  const u_int length = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return {};
  return std::vector<uint8_t>(buffer, buffer + length);
}

template <typename T>
bool decode(bool_t (*proc)(XDR*, T*), const std::vector<uint8_t>& bytes, T* record) {
  alignas(8) static uint8_t buffer[256];
  std::memcpy(buffer, bytes.data(), bytes.size());
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buffer), static_cast<u_int>(bytes.size()), XDR_DECODE);
  const bool ok = proc(&x, record) != 0 && xdr_getpos(&x) == bytes.size();
  xdr_destroy(&x);
  return ok;
}

TEST(Vxi11Xdr, CreateLinkRecords) {
  char device[] = "inst0";
  Create_LinkParms p{};
  p.clientId = -2;
  p.lockDevice = 1;
  p.lock_timeout = 0xFFFFFFF0u;
  p.device = device;
  const std::vector<uint8_t> pBytes = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0,
                                       0, 0, 0, 5, 'i', 'n', 's', 't', '0', 0, 0, 0};
  EXPECT_EQ(encode(xdr_Create_LinkParms, &p), pBytes);
  Create_LinkParms q{};
  ASSERT_TRUE(decode(xdr_Create_LinkParms, pBytes, &q));
  EXPECT_EQ(static_cast<int32_t>(q.clientId), -2);
  EXPECT_EQ(q.lockDevice, 1);
  EXPECT_EQ(q.lock_timeout, 0xFFFFFFF0u);
  EXPECT_STREQ(q.device, "inst0");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_Create_LinkParms), reinterpret_cast<char*>(&q));

  Create_LinkResp r{};
  r.error = 0;
  r.lid = 0x01020304;
  r.abortPort = 1025;
  r.maxRecvSize = 0x80000000u;
  const std::vector<uint8_t> rBytes = {0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0x04, 0x01, 0x80, 0, 0, 0};
  EXPECT_EQ(encode(xdr_Create_LinkResp, &r), rBytes);
  Create_LinkResp s{};
  ASSERT_TRUE(decode(xdr_Create_LinkResp, rBytes, &s));
  EXPECT_EQ(s.lid, 0x01020304);
  EXPECT_EQ(s.abortPort, 1025);
  EXPECT_EQ(s.maxRecvSize, 0x80000000u);
}

TEST(Vxi11Xdr, WriteAndReadRecords) {
  char data[] = "*IDN?\n";
  Device_WriteParms w{};
  w.lid = 7;
  w.io_timeout = 5000;
  w.lock_timeout = 0;
  w.flags = 8;  // END
  w.data.data_len = 6;
  w.data.data_val = data;
  const std::vector<uint8_t> wBytes = {0, 0, 0, 7, 0, 0, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 8,
                                       0, 0, 0, 6, '*', 'I', 'D', 'N', '?', '\n', 0, 0};
  EXPECT_EQ(encode(xdr_Device_WriteParms, &w), wBytes);
  Device_WriteParms v{};
  ASSERT_TRUE(decode(xdr_Device_WriteParms, wBytes, &v));
  EXPECT_EQ(v.lid, 7);
  EXPECT_EQ(v.io_timeout, 5000u);
  EXPECT_EQ(v.flags, 8);
  ASSERT_EQ(v.data.data_len, 6u);
  EXPECT_EQ(std::memcmp(v.data.data_val, data, 6), 0);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_WriteParms), reinterpret_cast<char*>(&v));

  char answer[] = "AB";
  Device_ReadResp r{};
  r.error = 0;
  r.reason = 4;  // END
  r.data.data_len = 2;
  r.data.data_val = answer;
  const std::vector<uint8_t> rBytes = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 'A', 'B', 0, 0};
  EXPECT_EQ(encode(xdr_Device_ReadResp, &r), rBytes);
  Device_ReadResp s{};
  ASSERT_TRUE(decode(xdr_Device_ReadResp, rBytes, &s));
  EXPECT_EQ(s.reason, 4);
  ASSERT_EQ(s.data.data_len, 2u);
  EXPECT_EQ(std::memcmp(s.data.data_val, "AB", 2), 0);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char*>(&s));
}

}  // namespace
