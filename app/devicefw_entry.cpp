// Program entry of the firmware: the command line, the simulation's data
// root and simulated devices, then the start-up (app/main.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "app/main.h"
#include "frame/tqdebug.h"
#include "sim/sim_boards.h"
#include "sim/sim_boards_analog.h"
#include "sim/sim_boards_rs.h"
#include "links/tq_sample_stream.h"
#include "sim/sim_adc.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_control.h"
#include "sim/sim_gpib.h"
#include "sim/sim_tqhc.h"
#include "sim/sim_tqko.h"
#include "sim/sim_usbhost.h"
#include "sim/sim_usbtmc.h"
#include "sim/sim_world.h"
#include "platform/tqpath.h"
#include <string>
#include "scpi/scpi_fwupdate.h"

namespace {

// The instrument's system image holds these; the simulation's data root
// gets them once, and never replaces what is there.
struct ImageFile {
  const char* logical;
  const char* text;
};
constexpr ImageFile kImageFiles[] = {
    {"/tolvane/dev/sn", DEVICE_CONFIG_SIMULATION_SN},
    {"/tolvane/dev/conf/lo_conf", "auto lo\niface lo inet loopback\n"},
    {"/tolvane/dev/conf/eth0_dhcp_conf", "auto eth0\niface eth0 inet dhcp\n"},
    {SCPI_FWUPDATE_KEY_FILE, scpi_fwupdate_defaultPublicKey},
};

// Written past the firmware's write switches: this is the unit's factory
// state, not something the firmware does.
int writeImageFile(const ImageFile& f) {
  TqPath p(f.logical);
  if (!p.ok()) return -1;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  size_t n = std::strlen(f.text);
  bool ok = ::write(fd, f.text, n) == static_cast<ssize_t>(n);
  ok = ::close(fd) == 0 && ok;
  return ok ? 0 : -1;
}

void startUsbHost() {
  TqPath dir("/tolvane/sim");
  TqPath path("/tolvane/sim/usb.sock");
  if (!dir.ok() || !path.ok() || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
      sim_usbhost_start(path.c_str()) != 0) {
    printd("devicefw: no USB host socket for outside clients\n");
    main_report("USB host side: OFF, no socket for outside clients\n");
  } else {
    main_report("USB host side: %s (tests/system/vusb.py)\n", path.c_str());
  }
}

// A relative data root would break with the daemon's change to "/".
int makeRootAbsolute() {
  const char* root = tqpath_root();
  if (root[0] == '/') return 0;
  char cwd[PATH_MAX];
  char absolute[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return -1;
  int n = std::snprintf(absolute, sizeof absolute, "%s/%s", cwd, root);
  if (n < 0 || static_cast<size_t>(n) >= sizeof absolute) return -1;
  return setenv("DEVICEFW_ROOT", absolute, 1);
}

int becomeDaemon() {
  if (getppid() == 1) return 0;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child > 0) _exit(0);
  if (setsid() < 0 || chdir("/") != 0) return -1;
  return 0;
}

// The simulated devices outside the firmware: the SPI kernel device, the
// USB and GPIB ports and the front panel (it answers its identification and
// takes the notices); the control channel (sim/sim_control.h) lets a
// program outside play their host, controller and panel sides.
SimUsbtmc simUsbtmc;
SimGpib simGpib;
SimTqhc simTqhc;

// The kind of panel fitted: DEVICEFW_SIM_PANEL=plain|touch|silent (plain
// when unset).
SimTqhcKind panelKind() {
  const char* kind = std::getenv("DEVICEFW_SIM_PANEL");
  if (kind && std::strcmp(kind, "touch") == 0) return SimTqhcKind::Touch;
  if (kind && std::strcmp(kind, "silent") == 0) return SimTqhcKind::Silent;
  return SimTqhcKind::Plain;
}

// The analog boards' revision the serial number names (0 = 1C .. 3 = 1F; 1E
// when it names none).
uint32_t analogRevision() {
  if (device_config_usesTQPN3000_ALG_1CorOlder()) return 0;
  if (device_config_usesTQPN3000_ALG_1D()) return 1;
  if (device_config_usesTQPN3000_ALG_1ForNewer()) return 3;
  return 2;
}

// The simulated boards this unit has, as its serial number says.
void installBoardModels() {
  const SimEattCoding eatt = device_config_usesPE3()                              ? SimEattCoding::PE3
                             : device_config_usesPE4() || device_config_usesPE5() ? SimEattCoding::PE45
                                                                                  : SimEattCoding::Direct;
  sim_boards_install_controller(eatt);
  if (device_config_usesTQPN_2040DDS())
    sim_boards_install_dds(!device_config_uses_2040_DDS_1D() && !device_config_uses_2040_DDS_1C());
  sim_boards_install_analog();
  for (uint32_t channel = 0; channel < 2; ++channel) sim_boards_analog_set_revision(channel, analogRevision());
}

constexpr char kUsage[] =
    "usage: devicefw [-v | -d]\n"
    "  the firmware in simulation; DEVICEFW_ROOT names its data root (an empty\n"
    "  directory is enough), SCPI on standard input, the network links and the\n"
    "  control channel as the start-up report says\n"
    "  -v  debug output\n"
    "  -d  become a daemon\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!tqpath_root()) {
    std::fprintf(stderr, "devicefw: DEVICEFW_ROOT must name the simulation's data root\n");
    return 2;
  }
  if (makeRootAbsolute() != 0) {
    std::fprintf(stderr, "devicefw: cannot make the data root %s absolute\n", tqpath_root());
    return 2;
  }
  // Answers and debug lines keep their order on a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  switch (main_parseOptions(argc, argv)) {
    case MAIN_OPTION_DAEMON:
      if (becomeDaemon() != 0) return 1;
      break;
    case MAIN_OPTION_VERBOSE:
      tqdebug_enable();
      printd("verbose mode\n");
      break;
    default:
      break;
  }

#if defined(__arm__)
  mlockall(MCL_CURRENT | MCL_FUTURE);
#else
  printd("mlockall() skipped on the host build\n");
#endif

  if (tqpath_prepare_root() != 0) {
    std::fprintf(stderr, "devicefw: cannot prepare the data root %s\n", tqpath_root());
    return 2;
  }
  for (const ImageFile& f : kImageFiles) {
    if (writeImageFile(f) != 0) std::fprintf(stderr, "devicefw: cannot write %s in the data root\n", f.logical);
  }
  printd("devicefw: running in simulation below %s\n", tqpath_root());
  main_report("data root %s\n", tqpath_root());
  // The boards and the panel are fitted as the serial number says (read here
  // ahead of the start-up, which reads it again).
  const char* sn = device_config_getSN();
  main_report("unit %s, %s family\n", sn,
              device_config_isTQPN3000Family()  ? "TQPN3000 (software measurement)"
              : device_config_isTQPN18GFamily() ? "TQPN18G (hardware-assisted measurement)"
                                                : "other");

  sim_tqko_install();
  // A half-read world would measure something else than the file says: a
  // refused line stops the start.
  std::string refusal;
  if (sim_world_install(&refusal) != 0) {
    TqPath conf("/tolvane/sim/world.conf");
    std::fprintf(stderr, "devicefw: %s %s\ndevicefw: not started\n", conf.ok() ? conf.c_str() : "world.conf",
                 refusal.c_str());
    return 2;
  }
  sim_boards_sampler_install();
  // The sampler's device is the tq_ssc_adcboard kernel module on the SSC
  // model. Without it the sampler's opens fail, as on a unit whose module did
  // not load.
  if (const int r = sim_adc_install()) printd("devicefw: sampler module not loaded (%d)\n", r);
  // The raw sample stream serves every interface on its port, as on the instrument.
  tq_sample_stream_setEndpoint(INADDR_ANY, TQ_SAMPLE_STREAM_PORT);
  // The tqko and usbtmc kernel modules run on the kernel stand-in from here
  // on (sim/sim_kernel.h): sim_tqko_install loaded the first.
  simUsbtmc.install("/dev/usbtmc");
  // USB clients outside the program (pyusb over tests/system/vusb.py) reach
  // the usbtmc module's virtual controller through a socket in the data root.
  startUsbHost();
  simGpib.install("/dev/gpib");
  installBoardModels();
  // The reference-source board the serial number names.
  sim_boards_rs_install(device_config_usesTQPN_RS450() ? SimRsBoard::Rs450
                        : device_config_usesTQPN_RS7G() ? SimRsBoard::Rs7g
                                                        : SimRsBoard::None);
  if (device_config_usesHC()) {
    simTqhc.setKind(panelKind());
    simTqhc.install("/dev/tqhc");
  }
  const SimControlDevices devices{&simUsbtmc, &simGpib, device_config_usesHC() ? &simTqhc : nullptr};
  if (sim_control_start(devices) != 0) {
    printd("devicefw: no control channel for the simulated devices\n");
    main_report("control channel: OFF, no socket\n");
  } else {
    TqPath ctl("/var/run/simctl");
    main_report("control channel: %s ('help' lists the requests)\n", ctl.ok() ? ctl.c_str() : "var/run/simctl");
  }

  initialize();
}
