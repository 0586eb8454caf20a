// LAN configuration record, its files, the interface probing behind it and
// the VCO constants.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "frame/device_config.h"
#include "platform/netif.h"
#include "platform/shell.h"
#include "tests/support/test_support.h"

namespace {

// The record is a process-wide global while the temporary root and the fake interfaces belong to
// one test, so the record is reset here to keep values from leaking between tests.
struct LanFixture : ::testing::Test {
  dfwtest::TempRoot root;
  NetifFake net;
  void SetUp() override {
    device_config_lan = {"0.0.0.0", "0.0.0.0", "0.0.0.0", 1};
    // These two parts are the inputs of an apply. The interfaces file is put together as the lo
    // part followed by the static or the DHCP part for eth0, and the tests below compare it byte
    // for byte.
    root.write("/tolvane/dev/conf/lo_conf", "auto lo\niface lo inet loopback\n");
    root.write("/tolvane/dev/conf/eth0_dhcp_conf", "auto eth0\niface eth0 inet dhcp\n");
  }
};

// ---- setters ----

struct AddressRow {
  const char* text;
  int result;
  const char* stored;  // the field afterwards (it starts at "0.0.0.0")
};

void runRow(int (*set)(const char*), const char* (*get)(), const AddressRow& row) {
  device_config_lan = {"0.0.0.0", "0.0.0.0", "0.0.0.0", 1};
  EXPECT_EQ(set(row.text), row.result) << row.text;
  EXPECT_STREQ(get(), row.stored) << row.text;
}

TEST_F(LanFixture, SubnetMasksMustBeContiguousFromTheTop) {
  const AddressRow rows[] = {
      {"255.255.255.0", 0, "255.255.255.0"},
      {"255.255.255.255", 0, "255.255.255.255"},
      {"128.0.0.0", 0, "128.0.0.0"},
      {"255.255.254.0", 0, "255.255.254.0"},
      {"0.0.0.0", -224, "0.0.0.0"},
      {"127.0.0.0", -224, "0.0.0.0"},
      {"255.0.255.0", -224, "0.0.0.0"},
      {"255.255.255.1", -224, "0.0.0.0"},
      {"255.255.255", -224, "0.0.0.0"},
  };
  for (const AddressRow& row : rows) runRow(device_config_setSubn, device_config_getSubn, row);
}

TEST_F(LanFixture, AddressesAreStoredNormalisedAndBadTextsChangeNothing) {
  // Leading zeros are read as decimal and dropped, so "010" is stored as 10 and not as octal 8. A
  // text needs four numbers up to 255 with nothing after them.
  const AddressRow rows[] = {
      {"192.168.1.10", 0, "192.168.1.10"},
      {"192.168.001.010", 0, "192.168.1.10"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"256.1.1.1", -224, "0.0.0.0"},
      {"1.2.3", -224, "0.0.0.0"},
      {"1.2.3.4x", -224, "0.0.0.0"},
      {"", -224, "0.0.0.0"},
  };
  for (const AddressRow& row : rows) {
    runRow(device_config_setIP, device_config_getIP, row);
    runRow(device_config_setGW, device_config_getGW, row);
  }
  // A null pointer gets the same answer as a malformed text.
  EXPECT_EQ(device_config_setIP(nullptr), -224);
}

TEST_F(LanFixture, DhcpSwitchAnswers0And1) {
  // The switches return the opposite of the flag they leave behind: 1 when DHCP is now off, 0 when
  // it is now on. The answer 1 is therefore no error.
  EXPECT_EQ(device_config_disableDHCP(), 1);
  EXPECT_EQ(device_config_isDHCPenabled(), 0);
  EXPECT_EQ(device_config_enableDHCP(), 0);
  EXPECT_EQ(device_config_isDHCPenabled(), 1);
}

// ---- refresh from the interface ----

TEST_F(LanFixture, RefreshPrefersTheLinkLocalAlias) {
  net.setInterface("eth0", "192.168.1.10", "255.255.255.0");
  net.setInterface("eth0:avahi", "169.254.7.9", "255.255.0.0");
  net.setGateway("192.168.1.1");
  device_config_getLanConfig();
  EXPECT_STREQ(device_config_getIP(), "169.254.7.9");
  EXPECT_STREQ(device_config_getSubn(), "255.255.0.0");
  EXPECT_STREQ(device_config_getGW(), "192.168.1.1");

  net.removeInterface("eth0:avahi");
  device_config_getLanConfig();
  EXPECT_STREQ(device_config_getIP(), "192.168.1.10");
  EXPECT_STREQ(device_config_getSubn(), "255.255.255.0");
}

TEST_F(LanFixture, RefreshWithoutInterfaceOrGatewayGivesZeros) {
  // Non-zero values are planted first, so the zeros below prove that the refresh overwrote the
  // record and did not just leave it alone.
  device_config_setIP("10.0.0.1");
  device_config_setGW("10.0.0.254");
  net.setGateway("10.0.0.254");
  device_config_getLanConfig();  // no eth0: the gateway is not asked either
  EXPECT_STREQ(device_config_getIP(), "0.0.0.0");
  EXPECT_STREQ(device_config_getSubn(), "0.0.0.0");
  EXPECT_STREQ(device_config_getGW(), "0.0.0.0");

  net.setInterface("eth0", "10.0.0.1", "255.0.0.0");
  // A null gateway stands for a machine without a default route. Only the gateway field turns to
  // zeros then; the address is still taken over.
  net.setGateway(nullptr);
  device_config_getLanConfig();
  EXPECT_STREQ(device_config_getIP(), "10.0.0.1");
  EXPECT_STREQ(device_config_getGW(), "0.0.0.0");
}

// Static mode needs a first line that is exactly MAN and ended by a line feed; what follows that
// line does not matter. A missing file, an empty one or a different spelling means DHCP.
TEST_F(LanFixture, DhcpFlagOnlyForExactlyManWithLineFeed) {
  struct Row {
    const char* content;  // nullptr: no file
    int dhcp;
  };
  const Row rows[] = {
      {"MAN\n", 0}, {"MAN", 1}, {"AUTO\n", 1}, {"MANUAL\n", 1}, {"man\n", 1}, {"", 1}, {nullptr, 1},
      {"MAN\nAUTO\n", 0},
  };
  for (const Row& row : rows) {
    if (row.content) {
      root.write("/tolvane/dev/conf/syst_comm_lan_conf", row.content);
    } else {
      root.remove("/tolvane/dev/conf/syst_comm_lan_conf");
    }
    // 7 is neither of the two possible answers, so a refresh that forgot to set the flag would be
    // noticed.
    device_config_lan.dhcp = 7;
    device_config_getLanConfig();
    EXPECT_EQ(device_config_isDHCPenabled(), row.dhcp) << (row.content ? row.content : "(no file)");
  }
}

// ---- MAC address ----

TEST_F(LanFixture, MacAddressIsCutToTheBuffer) {
  // The address is given in lower case and must come back in upper case. Its text has 17
  // characters, so 18 bytes are the smallest buffer that holds it whole; 17 bytes lose the last
  // digit and 1 byte has room for the terminator alone.
  net.setInterface("eth0", "10.0.0.1", "255.0.0.0", "02:0a:00:ff:00:01");
  struct Row {
    size_t size;
    const char* text;
  };
  const Row rows[] = {{32, "02:0A:00:FF:00:01"}, {18, "02:0A:00:FF:00:01"}, {17, "02:0A:00:FF:00:0"},
                      {3, "02"}, {1, ""}};
  for (const Row& row : rows) {
    char buffer[32];
    // The filler makes a missing terminator visible, since the comparison would run on into the x
    // characters.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(device_config_getMacAddr(buffer, row.size), 0);
    EXPECT_STREQ(buffer, row.text) << row.size;
  }
  // Without the interface the call still answers 0 but empties the buffer, so a caller recognises
  // a missing address by the empty text and not by the result.
  net.removeInterface("eth0");
  char buffer[32] = "stale";
  EXPECT_EQ(device_config_getMacAddr(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

// ---- applying ----

TEST_F(LanFixture, StaticApplyWritesItsFilesInsideTheWriteSwitches) {
  device_config_setIP("192.168.1.10");
  device_config_setSubn("255.255.255.0");
  device_config_setGW("192.168.1.1");
  device_config_disableDHCP();
  // Emptied after the setters so that entry 1, read further down, belongs to this apply.
  shell_historyClear();
  EXPECT_EQ(device_config_setLanConfig(), 0);

  // The same text is expected twice: alone in the static part's own file, and behind the lo part
  // in the interfaces file.
  const std::string conf =
      "auto eth0\niface eth0 inet static\n   address 192.168.1.10\n   netmask 255.255.255.0\n"
      "   gateway 192.168.1.1\n";
  EXPECT_EQ(root.read("/tolvane/dev/conf/syst_comm_lan_conf"), "MAN\n");
  EXPECT_EQ(root.read("/tolvane/dev/conf/eth0_static_conf"), conf);
  EXPECT_EQ(root.read("/etc/network/interfaces"), "auto lo\niface lo inet loopback\n" + conf);
  // Both write switches are on before the files are written and go off in reverse order. They are
  // off before the network daemon is stopped, so the restart runs with the file systems protected.
  // The pause is not in this log, hence the look into the shell history.
  EXPECT_EQ(root.commands(),
            "write_tq\nwrite_root\nprotect_root\nprotect_tq\nifplugd.init stop\nifplugd.init start\n");
  // The daemon is given a second between stop and start.
  char text[kShellTextRoom];
  ASSERT_EQ(shell_historyGet(1, text, sizeof text), 0);
  EXPECT_STREQ(text, "sleep 1");
  // The interfaces file is written under a .part name first; a finished apply must leave none
  // behind.
  EXPECT_FALSE(root.exists("/etc/network/interfaces.part"));

  // The record read back: the mode file says static.
  device_config_getLanConfig();
  EXPECT_EQ(device_config_isDHCPenabled(), 0);
}

TEST_F(LanFixture, DefaultApplySwitchesToDhcp) {
  // A leftover static part is planted to show that the DHCP apply neither uses it nor rewrites it.
  root.write("/tolvane/dev/conf/eth0_static_conf", "stale static part\n");
  device_config_disableDHCP();
  EXPECT_EQ(device_config_setDefaultLanConfig(), 0);
  EXPECT_EQ(device_config_isDHCPenabled(), 1);
  EXPECT_EQ(root.read("/tolvane/dev/conf/syst_comm_lan_conf"), "AUTO\n");
  EXPECT_EQ(root.read("/etc/network/interfaces"),
            "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(root.read("/tolvane/dev/conf/eth0_static_conf"), "stale static part\n");
}

// ---- VCO constants ----

TEST_F(LanFixture, VcoSensitivityFilePerReference) {
  // Index 0 selects the file ending in a; 3 and 1 both reach the one ending in b, as the write
  // with 3 and the read with 1 show. Values are stored as text with six decimals.
  EXPECT_EQ(device_config_setVcoSensitivity(0.5, 0), 0);
  EXPECT_EQ(device_config_setVcoSensitivity(-12.25, 3), 0);
  EXPECT_EQ(root.read("/tolvane/dev/vcosensa"), "0.500000\n");
  EXPECT_EQ(root.read("/tolvane/dev/vcosensb"), "-12.250000\n");
  double v = 0.0;
  EXPECT_EQ(device_config_getVcoSensitivity(&v, 0), 0);
  EXPECT_EQ(v, 0.5);
  EXPECT_EQ(device_config_getVcoSensitivity(&v, 1), 0);
  EXPECT_EQ(v, -12.25);

  // Text that is no number still answers 0 and leaves the caller's variable alone, so the caller
  // has to preset it. A missing file answers -200 and leaves it alone too.
  root.write("/tolvane/dev/vcosensa", "not a number\n");
  v = 42.0;
  EXPECT_EQ(device_config_getVcoSensitivity(&v, 0), 0);
  EXPECT_EQ(v, 42.0);
  root.remove("/tolvane/dev/vcosensb");
  EXPECT_EQ(device_config_getVcoSensitivity(&v, 1), -200);
  EXPECT_EQ(v, 42.0);
}

TEST_F(LanFixture, VcoTuningWordFileNamedByIndex) {
  // Index 0 uses the bare file name, while other indices are appended in decimal, as in
  // vcotuning12. The word is stored as four raw bytes, not as text.
  EXPECT_EQ(device_config_storeVcoTuning(0x11223344u, 0), 0);
  EXPECT_EQ(device_config_storeVcoTuning(0xA5A5A5A5u, 12), 0);
  EXPECT_EQ(root.read("/tolvane/dev/vcotuning").size(), 4u);
  EXPECT_EQ(root.read("/tolvane/dev/vcotuning12").size(), 4u);
  uint32_t word = 0;
  EXPECT_EQ(device_config_loadVcoTuning(&word, 0), 0);
  EXPECT_EQ(word, 0x11223344u);
  EXPECT_EQ(device_config_loadVcoTuning(&word, 12), 0);
  EXPECT_EQ(word, 0xA5A5A5A5u);
  EXPECT_EQ(device_config_loadVcoTuning(&word, 1), -200);
}

// ---- the host backend and the routing table ----

TEST(Netif, RouteTableGivesTheFirstGatewayRouteThatIsUp) {
  // The table starts with a heading line, which the parser has to pass over before it looks at
  // routes.
  const char* head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Row {
    const char* lines;
    int result;
    uint32_t gateway;
  };
  // The kernel prints its network-order words as numbers of this machine.
  auto word = [](uint32_t hostOrder, char (&text)[16]) {
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(htonl(hostOrder)));
    return text;
  };
  char w1[16], w2[16], w3[16], w4[16];
  char upGateway[256];
  std::snprintf(upGateway, sizeof upGateway,
                "eth0\t00000000\t%s\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth0\t00000000\t%s\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
                word(0xC0A80101, w1), word(0xC0A801FE, w2));
  char downFirst[256];
  std::snprintf(downFirst, sizeof downFirst,
                "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                "eth0\t00000000\t%s\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                "eth1\t00000000\t%s\t0007\t0\t0\t0\t00000000\t0\t0\t0\n",
                word(0x0A000001, w3), word(0x0A000002, w4));
  const Row rows[] = {
      {upGateway, 0, 0xC0A80101},
      {downFirst, 0, 0x0A000002},
      {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, 0},
      {"", -1, 0},
  };
  for (const Row& row : rows) {
    std::string text = std::string(head) + row.lines;
    // Starts at zero because a table without a usable route must leave it there along with the
    // result -1.
    uint32_t gateway = 0;
    EXPECT_EQ(netif_parseRouteTable(text.c_str(), &gateway), row.result) << row.lines;
    EXPECT_EQ(gateway, row.gateway) << row.lines;
  }
  uint32_t gateway = 0;
  EXPECT_EQ(netif_parseRouteTable(nullptr, &gateway), -1);
}

TEST(Netif, HostBackendReadsTheLoopbackInterface) {
  uint32_t address = 0;
  uint32_t netmask = 0;
  // Build machines and containers may lack a loopback address, which says nothing about the code
  // under test.
  if (netif_ipv4("lo", &address, &netmask) != 0) GTEST_SKIP() << "no IPv4 loopback interface visible here";
  EXPECT_EQ(address, 0x7F000001u);
  EXPECT_EQ(netmask, 0xFF000000u);
  EXPECT_EQ(netif_ipv4("no-such-if0", &address, &netmask), -1);
  uint8_t mac[6];
  EXPECT_EQ(netif_hardwareAddress("no-such-if0", mac), -1);
}

TEST(Netif, FakeStandsInAndTheHostComesBack) {
  {
    // The fake takes over when it is constructed and gives way when the block ends. The nullptr
    // answered after the block shows that it is no longer installed.
    NetifFake fake;
    fake.setInterface("eth0", "10.1.2.3", "255.255.0.0");
    char text[16];
    EXPECT_EQ(netif_ownAddressText(text), 0);
    EXPECT_STREQ(text, "10.1.2.3");
    fake.removeInterface("eth0");
    EXPECT_EQ(netif_ownAddressText(text), -1);
    // On failure the text is still filled in, so a caller may print it without looking at the
    // result.
    EXPECT_STREQ(text, "0.0.0.0");
    EXPECT_GE(fake.calls(), 3u);
  }
  // Back on the host's backend.
  EXPECT_EQ(netif_setBackend(nullptr), nullptr);
}

}  // namespace
