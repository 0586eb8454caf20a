#include "device/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/tqspi.h"
#include "sim/sim_boards.h"
#include "sim/kstandin/kstandin.h"
#include "sim/sim_instrument.h"
#include "sim/sim_kernel.h"
#include "sim/sim_tqko.h"
#include "sim/socmodel/socmodel.h"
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

// The start-up's calls reach the tqko kernel module: every transfer in the
// wire log is a transaction the SoC model decoded from what the module drove
// (same bus, chip address and bytes, in order), every IO update a pulse on
// its line, and the stand-in saw no fault.
TEST_F(DeviceTest, StartUpRunsOnTheKernelModule) {
  std::vector<char> text(1 << 24);
  auto socLines = [&](unsigned mask) {
    size_t n = sim_kernel_soc_log(mask, text.data(), text.size());
    EXPECT_LT(n, text.size());
    std::vector<std::string> lines;
    std::istringstream in(std::string(text.data(), std::min(n, text.size() - 1)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const size_t spiBefore = socLines(SOC_EV_SPI).size();
  const size_t pinBefore = socLines(SOC_EV_PIN).size();
  start(DEVICE_CONFIG_SIMULATION_SN);
  std::vector<std::string> want;
  for (const SimTqkoEvent& e : sim_tqko_transfers()) {
    if (e.bus != 1) continue;
    char line[64];
    std::snprintf(line, sizeof line, "spi1 0x%02x %s", static_cast<unsigned>(e.address),
                  e.kind == SimTqkoEventKind::SpiRecv ? "recv" : "send");
    std::string w = line;
    for (size_t i = 0; i < e.bytes.size(); ++i) {
      std::snprintf(line, sizeof line, " %02x", e.bytes[i]);
      w += line;
      if (i == 40 && e.bytes.size() > 48) {  // the SoC log shortens long frames
        std::snprintf(line, sizeof line, " ... (%zu bytes)", e.bytes.size());
        w += line;
        break;
      }
    }
    want.push_back(w);
  }
  ASSERT_GT(want.size(), 100u);
  std::vector<std::string> got;
  const std::vector<std::string> spi = socLines(SOC_EV_SPI);
  ASSERT_GE(spi.size(), spiBefore);
  for (size_t i = spiBefore; i < spi.size(); ++i) {
    if (spi[i].rfind("spi1 ", 0) != 0 || spi[i].find(" idle ") != std::string::npos) continue;
    std::string g = spi[i].substr(0, std::min(spi[i].find(" cpol="), spi[i].find(" ncpha=")));
    if (g.compare(9, 5, " load") == 0) g.replace(9, 5, " send");  // shifted, then strobed: a send
    got.push_back(g);
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "transfer " << i;
  size_t pulses = 0;
  const std::vector<std::string> pins = socLines(SOC_EV_PIN);
  for (size_t i = pinBefore; i < pins.size(); ++i) pulses += pins[i] == "PB25 1";
  EXPECT_EQ(pulses, ioUpdates());
  EXPECT_GT(pulses, 0u);
  EXPECT_EQ(kstandin_violations(), 0u);
}

TEST_F(DeviceTest, StartUpLeavesChannelAAtHundredMegahertz) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  EXPECT_EQ(device->currentDdsBoard.load(), &device->ddsBoardA);
  EXPECT_EQ(device->boardIndex.load(), 0u);
  EXPECT_EQ(Device_getFrequency(device)->integer, 100000000);
  EXPECT_EQ(Device_isRfEnabled(device), 0);  // the switch is on; the state follows the first enable/disable
  EXPECT_EQ(Device_getFrequencyFixed, Device_getFrequency);
  EXPECT_EQ(Device_setFrequencyFixed, Device_setFrequency);
}

// Channel B tunes board B only (DDS chip selects 16 to 23, analog board 176
// to 187), and the fan-out adds exactly one IO update to the DDS board's own;
// the query answers the frequency set.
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
  size_t ddsSends = 0, analogSends = 0;
  for (const SimTqkoEvent& e : log) {
    if (e.kind != SimTqkoEventKind::SpiSend) continue;
    const bool dds = e.address >= 16 && e.address < 24;
    const bool analog = e.address >= TQPN3000_ALG_BASE_B && e.address < TQPN3000_ALG_BASE_B + TQPN3000_ALG_ADDR_COUNT;
    ddsSends += dds;
    analogSends += analog;
    EXPECT_TRUE(dds || analog) << "address " << e.address;
  }
  EXPECT_GT(ddsSends, 0u);
  EXPECT_GT(analogSends, 0u);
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
  for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend}))  // the analog board only
    EXPECT_TRUE(e.address >= TQPN3000_ALG_BASE_A && e.address < TQPN3000_ALG_BASE_B) << e.address;
  EXPECT_EQ(ioUpdates(), 1u);
  EXPECT_EQ(Device_setReferenceSourceInternal(device), 0);  // c[0] '2', c[10] not '0': internal reference
}

// The analog board of the current channel answers the mixer frequency the
// DDS board is tuned to, the frequency limits, the status pin and the
// reference switch.
TEST_F(DeviceTest, AnalogBoardOfTheCurrentChannel) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);  // analog boards 1E
  EXPECT_EQ(device->currentAlgBoard.load(), &device->algBoardA);
  EXPECT_EQ(device->algBoardA.revision, TQPN3000_ALG_VERSION_1E);
  EXPECT_EQ(device->algBoardB.spiBase, TQPN3000_ALG_BASE_B);
  EXPECT_EQ(Device_getFrequencyMax(device)->integer, 6'200'000'000);
  EXPECT_EQ(Device_getFrequencyMin(device)->integer, 9'000);
  TQPN3000_ALG_setVersion1F(&device->algBoardA);
  EXPECT_EQ(Device_getFrequencyMax(device)->integer, 30'000'000'000);
  // 2.5 GHz on 1F: prescaler 8, the reference delivers 312.5 MHz.
  const tq_freq f{2'500'000'000, 0};
  ASSERT_EQ(Device_setFrequency(device, &f), 0);
  EXPECT_EQ(device->ddsBoardA.outputFrequency.integer, 312'500'000);
  EXPECT_EQ(Device_getFrequency(device)->integer, 2'500'000'000);
  EXPECT_EQ(Device_getPrescaler(device), 8u);

  sim_tqko_set_pin(SimTqkoPin::PB31, 1);  // PHSTATUS
  sim_tqko_clear_log();
  EXPECT_EQ(Device_getStatus(device), 1);
  EXPECT_EQ(Device_isStatusEnabled(device), 0);  // switched off again
  EXPECT_EQ(sim_tqko_log({.kind = SimTqkoEventKind::PinRead}).size(), 1u);
  // Status output on (bit 21) around the read, on board A's register.
  std::vector<SimTqkoEvent> control = sim_tqko_sends(TQPN3000_ALG_BASE_A);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].bytes[0] & 0x20, 0x20);
  EXPECT_EQ(control[1].bytes[0] & 0x20, 0);

  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardB(device), 0);
  EXPECT_EQ(device->currentAlgBoard.load(), &device->algBoardB);
  sim_tqko_clear_log();
  EXPECT_EQ(Device_setReferenceSourceExternal(device), 0);
  EXPECT_EQ(Device_setTotalStepAttenuation(device, 12), 0);
  EXPECT_EQ(Device_getTotalStepAttenuation(device), 12u);
  EXPECT_EQ(Device_setLnaGain(device, 45), 40);
  EXPECT_EQ(Device_setVoutPos(device, 0x1FF), 0);  // low 8 bits
  EXPECT_EQ(Device_setSupplyOutputVoltage(device, 2, 1.0), 0);
  EXPECT_NEAR(Device_getSupplyOutputVoltage(device, 1), 1.0, 1e-3);
  for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend}))
    EXPECT_TRUE(e.address >= TQPN3000_ALG_BASE_B) << e.address;
  EXPECT_EQ(SRI_getBit(device->algBoardB.controlRegister, 9), 1u);
  EXPECT_EQ(device->algBoardB.tuneVoltage->wiper1, 0xFFu);
  EXPECT_EQ(TQPN3000_ALG_getAttenuation(&device->algBoardA), 0u);
  if (device_config_hasInternalRef()) {
    EXPECT_EQ(Device_setReferenceSourceInternal(device), 0);
    EXPECT_EQ(SRI_getBit(device->algBoardB.controlRegister, 9), 0u);
  }
}

// The DDS drivers' words, decoded by the board models, give the frequency set
// (below 10 MHz the board runs at 45 MHz); the RF switch powers the current
// board only.
TEST_F(DeviceTest, BoardModelsDecodeWhatTheDriversWrite) {
  sim_boards_install_controller();
  sim_boards_install_dds();
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  struct Row {
    int64_t set;
    double decoded;
  };
  // fr = f x D / 4 is whole for these, so only the AD9912's 900 MHz / 2^48 steps remain.
  const Row rows[] = {{123456789, 123456789.0}, {5000000, 45e6}, {3000000000, 3e9}, {700000000, 7e8}};
  for (const Row& r : rows) {
    const tq_freq f{r.set, 0};
    ASSERT_EQ(Device_setFrequency(device, &f), 0);
    const SimInstrumentState st = sim_instrument_state();
    EXPECT_TRUE(st.source[0].tuned) << r.set;
    EXPECT_NEAR(st.source[0].frequencyHz, r.decoded, 1e-3) << r.set;
    EXPECT_NEAR(st.source[1].frequencyHz, 100e6, 1e-3) << "channel B keeps the start-up frequency";
  }
  EXPECT_TRUE(sim_instrument_state().controller.rfOn);
  ASSERT_EQ(Device_disableRf(device), 0);
  SimInstrumentState st = sim_instrument_state();
  EXPECT_FALSE(st.controller.rfOn);
  EXPECT_FALSE(st.source[0].poweredUp);
  EXPECT_TRUE(st.source[1].poweredUp);
  ASSERT_EQ(Device_enableRf(device), 0);
  st = sim_instrument_state();
  EXPECT_TRUE(st.controller.rfOn);
  EXPECT_TRUE(st.source[0].poweredUp);
  EXPECT_NEAR(st.source[0].frequencyHz, 7e8, 1e-3);
}

// The limits come from the analog board, in storage of the caller's thread.
TEST_F(DeviceTest, FrequencyLimitsPerThread) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  const tq_freq* min = Device_getFrequencyMin(device);
  const tq_freq* max = Device_getFrequencyMax(device);
  EXPECT_EQ(min->integer, 9000);
  EXPECT_EQ(max->integer, 6200000000);
  const tq_freq* other = nullptr;
  std::thread([&] { other = Device_getFrequencyMin(device); }).join();
  EXPECT_NE(other, min);
  EXPECT_EQ(Device_getFrequencyMin(device), min);
}

// A run tunes through Device_setFrequency on the measurement thread while the
// executor answers SOUR:FREQ? through the fixed-frequency slot: every read is
// one of the values written, never half of each (run under TSan too).
TEST_F(DeviceTest, FrequencyReadWhileARunTunesIsNeverTorn) {
  DeviceRecord* device = start(DEVICE_CONFIG_SIMULATION_SN);
  const tq_freq values[2] = {{100000000, 0}, {250000000, 0x8000000000000000ull}};
  std::atomic<bool> stop{false};
  std::thread run([&] {
    for (uint32_t i = 0; !stop.load(); ++i) Device_setFrequency(device, &values[i & 1]);
  });
  uint32_t torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const tq_freq f = *Device_getFrequencyFixed(device);
    const bool whole = (f.integer == values[0].integer && f.fraction == values[0].fraction) ||
                       (f.integer == values[1].integer && f.fraction == values[1].fraction);
    torn += whole ? 0 : 1;
  }
  stop.store(true);
  run.join();
  EXPECT_EQ(torn, 0u);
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
