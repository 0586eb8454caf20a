// Shared fixture of the chip-driver tests: the simulated "tqko" installed and
// opened through the SPI layer, with helpers to read the wire and the
// drivers' printed blocks.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/tqdebug.h"
#include "hardware/tqspi.h"
#include "sim/sim_tqko.h"

namespace chiptest {

using Bytes = std::vector<uint8_t>;

// Device installed and opened; the log starts empty.
class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tqdebug_disable();
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(tqspiOpen(), 0);
    sim_tqko_clear_log();
  }
  void TearDown() override {
    tqdebug_disable();
    tqspiClose();
    sim_tqko_uninstall();
  }
};

// Wire bytes of every main-bus send to address, in order.
inline std::vector<Bytes> wireSends(uint32_t address) {
  std::vector<Bytes> out;
  for (const SimTqkoEvent& e : sim_tqko_sends(address)) out.push_back(e.bytes);
  return out;
}

// Makes the next send fail for good (the layer retries once).
inline void failNextSend() { sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1SEND_C); }

// Standard error / output printed while fn runs.
template <typename Fn>
std::string capturedStderr(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}
template <typename Fn>
std::string capturedStdout(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// "%p" of a pointer as the drivers print it.
inline std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace chiptest
