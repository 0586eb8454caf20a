// VXI-11 device_write + device_read pairs ("*IDN?" and its answer) against
// pairs of null RPC calls (procedure 0) to the same server, through libtirpc
// clients on loopback, in the same run. The server is the real VXI-11 thread
// on ephemeral ports (no portmapper) with a running executor thread; the
// parser is a stand-in that copies a fixed identity, so the pair costs the
// RPC round trips, the executor hand-off and the message handling.
//
// BM_Interleaved gives the figures to compare: both rates measured in
// alternating rounds, and their ratio (write+read pairs / null pairs). At the
// end: the firmware's CPU per pair and the p99 latency over 10,000 pairs of
// each kind (bench/bench_measure.h); --busy runs all of it beside a CPU-bound
// thread on every CPU but one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_measure.h"
#include "bench/interleave.h"
#include "links/tq_device_core_svc.h"
#include "links/tq_vxi_links.h"
#include "links/vxi11.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

constexpr char kIdn[] = "TQ,PN9000,000000,1.0";
const timeval kTimeout{10, 0};
double interleavedRatio = 0;  // of BM_Interleaved

int32_t idnParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                  int32_t /*ignoreErrors*/) {
  if (std::strcmp(unit, "*IDN?") != 0) return 0;
  int32_t n = static_cast<int32_t>(sizeof kIdn - 1);
  if (n > room - 1) n = room - 1;
  std::memcpy(answer, kIdn, static_cast<size_t>(n));
  return n;
}

template <typename T>
xdrproc_t xdr(bool_t (*f)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(f);
}

// The links, the executor thread and the VXI-11 server, from the first
// benchmark to the end of the program.
class Server {
 public:
  Server() {
    scpi_link_initAll(&list_);
    scpi_link_init(&list_, &linkA_, 1024, 1024, "VXI-11 Channel A");
    scpi_link_init(&list_, &linkB_, 1024, 1024, "VXI-11 Channel B");
    scpi_execute_hooks.parser = idnParser;
    executor_ = std::thread([this] {
      while (!stop_.load()) scpi_execute(list_, nullptr, 250);
    });
    tq_vxi_link_init(&linkA_, &linkB_);
    tq_vxi_options options{INADDR_LOOPBACK, 0, 0, 0};
    started_ = tq_vxi_link_start(&options) == 0;
  }
  ~Server() {
    tq_vxi_link_stop();
    stop_.store(true);
    scpi_link_doHandle(nullptr);
    executor_.join();
    scpi_execute_hooks.parser = nullptr;
  }
  bool started() const { return started_; }

 private:
  scpi_link_record* list_ = nullptr;
  scpi_link_record linkA_{};
  scpi_link_record linkB_{};
  std::atomic<bool> stop_{false};
  std::thread executor_;
  bool started_ = false;
};

CLIENT* connectCore() {
  static Server server;
  if (!server.started()) return nullptr;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tq_vxi_link_corePort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  return clnttcp_create(&to, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
}

bool nullPair(CLIENT* c) {
  for (int i = 0; i < 2; ++i)
    if (clnt_call(c, NULLPROC, tq_vxi_xdrVoid(), nullptr, tq_vxi_xdrVoid(), nullptr, kTimeout) != RPC_SUCCESS)
      return false;
  return true;
}

// A VXI-11 controller with its link: "*IDN?" with END, then a read.
class Controller {
 public:
  Controller() : c_(connectCore()) {
    if (!c_) return;
    Create_LinkParms parms{};
    parms.device = const_cast<char*>("inst0");
    Create_LinkResp link{};
    if (clnt_call(c_, create_link, xdr(xdr_Create_LinkParms), reinterpret_cast<caddr_t>(&parms),
                  xdr(xdr_Create_LinkResp), reinterpret_cast<caddr_t>(&link), kTimeout) != RPC_SUCCESS ||
        link.error != 0)
      return;
    lid_ = link.lid;
    write_.lid = lid_;
    write_.flags = VXI11_FLAG_END;
    write_.data.data_len = sizeof query_ - 1;
    write_.data.data_val = query_;
    read_.lid = lid_;
    read_.requestSize = 1024;
  }
  ~Controller() {
    if (!c_) return;
    if (lid_ >= 0) {
      Device_Link lid = lid_;
      Device_Error destroyed{};
      clnt_call(c_, destroy_link, xdr(xdr_Device_Link), reinterpret_cast<caddr_t>(&lid), xdr(xdr_Device_Error),
                reinterpret_cast<caddr_t>(&destroyed), kTimeout);
    }
    clnt_destroy(c_);
  }
  bool ok() const { return c_ && lid_ >= 0; }
  CLIENT* client() const { return c_; }
  // One write+read pair; answers the answer's length, -1 on a failure.
  long pair() {
    Device_WriteResp written{};
    Device_ReadResp read{};
    read.data.data_val = answer_;  // decoded in place
    if (clnt_call(c_, device_write, xdr(xdr_Device_WriteParms), reinterpret_cast<caddr_t>(&write_),
                  xdr(xdr_Device_WriteResp), reinterpret_cast<caddr_t>(&written), kTimeout) != RPC_SUCCESS ||
        clnt_call(c_, device_read, xdr(xdr_Device_ReadParms), reinterpret_cast<caddr_t>(&read_),
                  xdr(xdr_Device_ReadResp), reinterpret_cast<caddr_t>(&read), kTimeout) != RPC_SUCCESS ||
        written.error != 0 || read.error != 0 || !(read.reason & VXI11_REASON_END))
      return -1;
    return static_cast<long>(read.data.data_len);
  }

 private:
  CLIENT* c_;
  long lid_ = -1;
  char query_[7] = "*IDN?\n";
  Device_WriteParms write_{};
  Device_ReadParms read_{};
  char answer_[VXI11_MAX_DATA];
};

void BM_NullRpcPair(benchmark::State& state) {
  CLIENT* c = connectCore();
  if (!c) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    if (!nullPair(c)) {
      state.SkipWithError("null call failed");
      break;
    }
  }
  clnt_destroy(c);
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NullRpcPair)->UseRealTime()->MinTime(2.0);

void BM_Vxi11WriteReadPair(benchmark::State& state) {
  Controller controller;
  if (!controller.ok()) {
    state.SkipWithError("no link");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    long n = controller.pair();
    if (n < 0) {
      state.SkipWithError("write+read failed");
      break;
    }
    bytes += n;
  }
  state.counters["answer_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations() ? state.iterations() : 1));
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Vxi11WriteReadPair)->UseRealTime()->MinTime(2.0);

// Both kinds in alternating rounds of 200 pairs over the same connection, so
// that a change of the machine's load hits both figures alike.
void BM_Interleaved(benchmark::State& state) {
  Controller controller;
  if (!controller.ok()) {
    state.SkipWithError("no link");
    return;
  }
  const InterleavedRates r = interleave(
      state, 200, [&] { return nullPair(controller.client()); }, [&] { return controller.pair() >= 0; });
  const double nullRate = r.baseline;
  const double vxiRate = r.measured;
  state.counters["null_pairs_per_s"] = nullRate;
  state.counters["vxi_pairs_per_s"] = vxiRate;
  state.counters["ratio"] = vxiRate / nullRate;
  interleavedRatio = vxiRate / nullRate;
}
BENCHMARK(BM_Interleaved)->UseRealTime()->MinTime(4.0);

void report() {
  Controller controller;
  if (!controller.ok()) return;
  auto print = [](const char* what, const RequestCost& c) {
    std::printf("%s: %.0f pairs/s, firmware CPU %.1f us per pair, p99 %.1f us\n", what, c.perSecond,
                c.cpuUsPerRequest, c.p99Us);
  };
  print("VXI-11 write+read", measureRequests(10000, [&] { return controller.pair() >= 0; }, {}));
  print("null RPC pair", measureRequests(10000, [&] { return nullPair(controller.client()); }, {}));
  if (interleavedRatio > 0) std::printf("interleaved ratio (write+read / null pairs): %.2f\n", interleavedRatio);
}

}  // namespace

int main(int argc, char** argv) {
  BusyLoad::instance().startIfAsked(&argc, argv);
  if (BusyLoad::instance().running()) std::printf("busy: %zu CPU-bound threads\n", BusyLoad::instance().count());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  BusyLoad::instance().stop();
  return 0;
}
