#include "device/device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/tqspi.h"
#include "platform/sim_tqko.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

namespace {

// One line per wire event: sends with their address and bytes, IO updates.
std::vector<std::string> wireLines() {
  std::vector<std::string> out;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    char line[256];
    if (e.kind == SimTqkoEventKind::IoUpdate) {
      std::snprintf(line, sizeof line, "ioupdate %d", static_cast<int>(e.value));
    } else if (e.kind == SimTqkoEventKind::SpiSend) {
      int n = std::snprintf(line, sizeof line, "send bus%u addr %u board %u", e.bus, e.address, e.board);
      for (uint8_t b : e.bytes) n += std::snprintf(line + n, sizeof line - n, " %02x", b);
    } else if (e.kind == SimTqkoEventKind::PinRead) {
      std::snprintf(line, sizeof line, "pin %u", static_cast<unsigned>(e.pin));
    } else {
      continue;
    }
    out.emplace_back(line);
  }
  return out;
}

// The golden file's event lines ("#" lines name the start-up step of the group below them).
std::vector<std::string> goldenLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

uint32_t ioUpdates() { return static_cast<uint32_t>(sim_tqko_log({.kind = SimTqkoEventKind::IoUpdate}).size()); }

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tqdebug_disable();
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(tqspiOpen(), 0);
    sim_tqko_clear_log();
  }
  void TearDown() override {
    tqspiClose();
    sim_tqko_uninstall();
  }
  DeviceRecord* start(const char* sn) {
    device_config_testSetSN(sn);
    // As at program load: the RS450 start-up keeps what its record holds.
    tqpn_rs450_instance = Rs450Record{};
    DeviceRecord* device = Device_create();
    Device_init(device);
    return device;
  }
  dfwtest::TempRoot root_;
};

struct GoldenCase {
  const char* variant;
  const char* sn;
};

class DeviceInitGolden : public DeviceTest, public ::testing::WithParamInterface<GoldenCase> {};

// The start-up's wire, event by event. DFW_UPDATE_GOLDEN=1 rewrites the file
// (its step comments then have to be put back by hand).
TEST_P(DeviceInitGolden, WireMatchesTheGoldenLog) {
  const GoldenCase& c = GetParam();
  start(c.sn);
  const std::vector<std::string> got = wireLines();
  const std::string path = std::string(DFW_TESTS_DIR) + "/device/golden/device_init_" + c.variant + ".txt";
  if (std::getenv("DFW_UPDATE_GOLDEN")) {
    std::ofstream out(path);
    for (const std::string& line : got) out << line << '\n';
  }
  const std::vector<std::string> want = goldenLines(path);
  ASSERT_FALSE(want.empty()) << path;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(Variants, DeviceInitGolden,
                         ::testing::Values(GoldenCase{"simulation", DEVICE_CONFIG_SIMULATION_SN},
                                           GoldenCase{"alg1d_dds1c", "220-222300210-0007"},
                                           GoldenCase{"rs450_ocxo", "220-223300410-0003"},
                                           GoldenCase{"rs7g", "220-223300510-0004"}),
                         [](const auto& info) { return std::string(info.param.variant); });

TEST_F(DeviceTest, StartUpLeavesChannelAAtHundredMegahertz) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  EXPECT_EQ(device->currentDdsBoard.load(), &device->ddsBoardA);
  EXPECT_EQ(device->boardIndex.load(), 0u);
  EXPECT_EQ(Device_getFrequency(device)->integer, 100000000);
  EXPECT_EQ(Device_isRfEnabled(device), 0);  // the switch is on; the state follows the first enable/disable
  EXPECT_EQ(Device_getFrequencyFixed, Device_getFrequency);
  EXPECT_EQ(Device_setFrequencyFixed, Device_setFrequency);
}

// Channel B tunes board B only (chip selects 16 to 23), and the fan-out adds
// exactly one IO update to the board's own; the query answers the frequency set.
TEST_F(DeviceTest, FrequencyOnChannelBTunesOnlyBoardB) {
  const tq_freq f{123456789, 0};
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  sim_tqko_clear_log();
  TQSG2040_DDS_setFrequency(&device->ddsBoardB, f);
  const uint32_t boardOwn = ioUpdates();

  device = start(DEVICE_CONFIG_SIMULATION_SN);
  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardB(device), 0);
  EXPECT_EQ(Device_isPhaseNoiseAlgBoardBSelected(device), 1);
  EXPECT_EQ(Device_isPhaseNoiseAlgBoardASelected(device), 0);
  sim_tqko_clear_log();
  ASSERT_EQ(Device_setFrequency(device, &f), 0);
  EXPECT_EQ(ioUpdates(), boardOwn + 1);
  const std::vector<SimTqkoEvent> log = sim_tqko_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, SimTqkoEventKind::IoUpdate);
  size_t sends = 0;
  for (const SimTqkoEvent& e : log) {
    if (e.kind != SimTqkoEventKind::SpiSend) continue;
    ++sends;
    EXPECT_TRUE(e.address >= 16 && e.address < 24) << "address " << e.address;
  }
  EXPECT_GT(sends, 0u);
  EXPECT_EQ(Device_getFrequency(device)->integer, 123456789);
  EXPECT_EQ(Device_selectPhaseNoiseAlgBoardA(device), 0);
  EXPECT_EQ(device->currentDdsBoard.load(), &device->ddsBoardA);
}

// A unit without DDS boards and without a reference-source board (c[10] '1')
// answers the fall-backs.
TEST_F(DeviceTest, DelegatesFallBackWithoutTheBoard) {
  DeviceRecord* device = start("220-223300110-0003");
  EXPECT_EQ(device->currentDdsBoard.load(), nullptr);
  EXPECT_EQ(device->rs450Board, nullptr);
  EXPECT_EQ(device->rs7gBoard, nullptr);
  for (auto* query : {Device_isFmEnabled, Device_isFmCouplingDc, Device_isFmSourceExternal})
    EXPECT_EQ(query(device), 0);
  struct Row {
    const char* name;
    int32_t got;
    int32_t want;
  };
  const Row rows[] = {
      {"setFmCouplingAc", Device_setFmCouplingAc(device), SCPI_ERROR_UNDEFINED_HEADER},
      {"setFmCouplingDc", Device_setFmCouplingDc(device), SCPI_ERROR_UNDEFINED_HEADER},
      {"setVcoSensitivity", Device_setVcoSensitivity(device, 1.0), SCPI_ERROR_UNDEFINED_HEADER},
      {"test", Device_test(device), SCPI_ERROR_UNDEFINED_HEADER},
      {"setFmSourceExternal", Device_setFmSourceExternal(device), 0},
      {"isFmCouplingAc", Device_isFmCouplingAc(device), 0},
      {"enableOCXO", Device_enableOCXO(device), 0},
      {"isFrequencyRoundingEnabled", Device_isFrequencyRoundingEnabled(device), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_EQ(Device_getFmSensitivity(device), 0.0);
  EXPECT_EQ(Device_getVcoSensitivity(device), 0.0);
  EXPECT_EQ(Device_getIsTuneVoltage(device), 10.0);
  sim_tqko_clear_log();
  EXPECT_EQ(Device_setFmSensitivity(device, 1e3), SCPI_ERROR_SETTINGS_CONFLICT);
  EXPECT_EQ(ioUpdates(), 1u);  // the IO update follows all the same
  sim_tqko_clear_log();
  const tq_freq f{200000000, 0};
  EXPECT_EQ(Device_setFrequency(device, &f), 0);
  EXPECT_TRUE(sim_tqko_log({.kind = SimTqkoEventKind::SpiSend}).empty());
  EXPECT_EQ(ioUpdates(), 1u);
  EXPECT_EQ(Device_setReferenceSourceInternal(device), 0);  // c[0] '2', c[10] not '0': internal reference
}

TEST_F(DeviceTest, CalibrationLoadReportsAndRefreshesTheCheckCopy) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  EXPECT_EQ(Device_loadCalibrationData(device), -100);  // no file: the reader's CSVTABLES_NO_FILE
  root_.write("/tolvane/dev/calibration.csv", "a;b\n");
  EXPECT_EQ(Device_loadCalibrationData(device), 0);
  std::string copy;
  FILE* f = std::fopen((std::string(root_.path()) + "/tolvane/temp/calibration-check.csv").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buffer[64];
  copy.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
  std::fclose(f);
  EXPECT_EQ(copy, "a;b\n");
}

}  // namespace
