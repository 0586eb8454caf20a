// Locking the TQPN3000 family's boards by hand: the loop designs are made
// once and kept, PLL mode first, then quadrature; the quadrature result is
// stored.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device/device_fptrs.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "tests/support/hook_slots.h"

namespace {

// Drives the lock routine with no board attached: SetUp points the device hooks at lambdas that
// share one global fake. Selecting a board sets fake.selected, and later sensitivity, resistor and
// loop-mode calls are answered or logged for that board. A capture fills both channels' buffers,
// and fake.quiet decides whether the lock test sees a resting or a swinging detector. The fake and
// the measurement's own globals outlive a test, so SetUp puts most of them back first.
DeviceRecord* const kDevice = nullptr;
constexpr int32_t kBuffer = 1 << 16;

struct Write {
  int32_t board;
  uint32_t what;  // resistor number, or 10 + loop mode
  uint32_t value;
};

struct Fake {
  int32_t selected = 0;
  // Unlike the other state, SetUp does not reset this, so a test that changes it must restore it.
  double sensitivity[2] = {2e6, 1e6};  // Hz/V
  bool quiet = true;                   // the detector sits at 0 V: locked
  int32_t captures = 0;
  std::vector<Write> writes;
  uint16_t a[kBuffer], b[kBuffer];
} fake;

class Tqpn3000Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.selected = fake.captures = 0;
    fake.quiet = true;
    fake.writes.clear();
    slots_.set(Device_selectPhaseNoiseAlgBoardA, +[](DeviceRecord*) { return fake.selected = 0; });
    slots_.set(Device_selectPhaseNoiseAlgBoardB, +[](DeviceRecord*) {
      fake.selected = 1;
      return 0;
    });
    slots_.set(Device_getFmSensitivity, +[](DeviceRecord*) { return fake.sensitivity[fake.selected]; });
    slots_.set(Device_setResistance, +[](DeviceRecord*, uint32_t n, uint32_t ohms) {
      fake.writes.push_back({fake.selected, n, ohms});
      return 0;
    });
    slots_.set(Device_selectPnLoopMode, +[](DeviceRecord*, uint32_t mode) {
      fake.writes.push_back({fake.selected, 10 + mode, 0});
      return 0;
    });
    slots_.set(Device_getFilteredSamples, +[](DeviceRecord*, uint32_t) {
      ++fake.captures;
      for (int32_t i = 0; i < kBuffer; ++i) {
        const double v = fake.quiet ? 0.0 : 0.7 * std::sin(i * 0.01);
        // One volt is 40960 codes with 0 V near 32768, so the sine runs from about 4096 to 61440.
        // Its 1.4 V swing is well above the 0.5 V beat set in SetUp.
        fake.a[i] = fake.b[i] = static_cast<uint16_t>((v + 0.8) / 2.44140625e-5);
      }
      return 0;
    });
    slots_.set(Device_getPhaseNoiseFbuffer, +[](DeviceRecord*, uint32_t channel, uint32_t, uint16_t** out) {
      *out = channel == 0 ? fake.a : fake.b;
      return kBuffer * 2;
    });
    meas3000_config = Meas3000Config{};
    meas3000_config.dutFrequency = 10e6;
    meas3000_config.loopBandwidth = 100.0;
    meas3000_data.beatA = meas3000_data.beatB = 0.5;
    // Designs survive between lock calls; without this reset a test would reuse the loops an
    // earlier one made.
    const Pn3000Loop none{-1.0, -1.0, -1.0, 1, 0.0};
    meas3000_loops = Meas3000Loops{none, none, none, none, 0};
  }
  // Keeps the order of writes, which shows the PLL value coming before the quadrature ones.
  static std::vector<uint32_t> resistor1(int32_t board) {
    std::vector<uint32_t> out;
    for (const Write& w : fake.writes)
      if (w.board == board && w.what == 1) out.push_back(w.value);
    return out;
  }
  dfwtest::HookSlots slots_;
};

TEST_F(Tqpn3000Lock, DesignsOnceThenLocksPllThenQuadrature) {
  Pn3000Loop quad[2];
  pn_measure_tqpn3000_calcQuadParams(fake.sensitivity[0], 0.5, 100.0, 0, &quad[0]);
  pn_measure_tqpn3000_calcQuadParams(fake.sensitivity[1], 0.5, 100.0, 0, &quad[1]);
  ASSERT_GT(quad[0].r1, 0.0);
  // Equal values would hide a mix-up of the two boards.
  ASSERT_NE(quad[0].r1, quad[1].r1);
  EXPECT_EQ(pn_measure_tqpn3000_lock(kDevice), 1);
  EXPECT_EQ(meas3000_loops.quadLocked, 1);
  // PLL: R1 538 ohms (R2 5000 below 20 MHz); quadrature: R1 / 25, then R1.
  for (int32_t board = 0; board < 2; ++board) {
    // Truncating before the division by 25 loses nothing: 1758.9 gives 70 either way.
    const auto r1 = static_cast<uint32_t>(quad[board].r1);
    EXPECT_EQ(resistor1(board), (std::vector<uint32_t>{538, r1 / 25, r1})) << board;
  }
  EXPECT_EQ(meas3000_loops.pllA.r2, 5000.0);
  EXPECT_EQ(meas3000_loops.pllB.capacitor, quad[1].capacitor);
  EXPECT_EQ(fake.captures, 2);  // one lock test each

  // Kept: another sensitivity does not change the loops.
  fake.writes.clear();
  fake.sensitivity[0] *= 4.0;
  EXPECT_EQ(pn_measure_tqpn3000_lock(kDevice), 1);
  EXPECT_EQ(resistor1(0).back(), static_cast<uint32_t>(quad[0].r1));
  // Scaling by 4 is exact in binary, so this restores the very same value for later tests.
  fake.sensitivity[0] /= 4.0;
}

TEST_F(Tqpn3000Lock, BeatingLoopsAreNotLocked) {
  fake.quiet = false;
  EXPECT_EQ(pn_measure_tqpn3000_lock(kDevice), 0);
  EXPECT_EQ(meas3000_loops.quadLocked, 0);
  EXPECT_EQ(fake.captures, 12);  // six tests in PLL mode, six in quadrature
}

TEST_F(Tqpn3000Lock, PeakToPeakOfOneCapture) {
  slots_.set(Device_setPhaseNoiseSamples, +[](DeviceRecord*, uint32_t) { return 0; });
  slots_.set(Device_getPhaseNoiseSamples, +[](DeviceRecord*) { return 1024u; });
  fake.quiet = false;
  // B starts at -1 so that the zeros expected below must have been written by the call.
  int32_t minA = 0, maxA = 0, minB = -1, maxB = -1;
  const int32_t p2p = pn_measure_tqpn3000_measureP2PValue(kDevice, &minA, &maxA, &minB, &maxB, 1024, 2, 1);
  EXPECT_EQ(p2p, maxA - minA);
  EXPECT_GT(p2p, 0);
  EXPECT_EQ(minB, 0);
  EXPECT_EQ(maxB, 0);
}

}  // namespace
