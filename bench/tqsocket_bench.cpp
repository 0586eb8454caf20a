// "*IDN?" round trips over the raw SCPI socket on loopback: one client with
// TCP_NODELAY sends the query and reads the line back. The server is the real
// socket thread feeding a link served by a real executor thread; the command
// tree is a stand-in that copies a fixed identification, so the figure is the
// cost of the transport and the executor hand-off.
//
// The baseline is a bare single-threaded line-echo server (blocking read,
// write of what was read) driven by the same client in the same run.
// BM_Interleaved gives the figures to compare: both rates measured in
// alternating rounds, and their ratio, also printed at the end with the
// firmware's CPU per request and the p99 latency over 10,000 requests
// (bench/bench_measure.h), and long lines of 50 and 160 queries in bytes/s
// against the echo server echoing a line of the answer's size; then a long
// answer of one query: a definite-length block of 7.4 KB (a trace), with the
// executor passes it takes (each pass adds at most the link's answer
// capacity). --busy runs all of it beside a CPU-bound thread on every CPU but
// one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_measure.h"
#include "bench/interleave.h"
#include "links/tqsocket.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

double socketRate = 0;
double echoRate = 0;

constexpr uint32_t kTraceBytes = 7400;
std::atomic<long> tracePieces{0};  // calls of the trace's data function: one per pass

int32_t tracePiece(void* /*context*/, uint32_t count, uint32_t /*offset*/, uint8_t* buffer) {
  tracePieces.fetch_add(1, std::memory_order_relaxed);
  std::memset(buffer, 'A', count);
  return static_cast<int32_t>(count);
}

int32_t idnTree(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                int32_t /*ignoreErrors*/) {
  static const char kIdn[] = "TQ,TQPN18G,220-223300210-0001,1.0";
  if (std::strcmp(unit, "TRAC?") == 0) {
    scpi_exec_startBdSend_handler(link, kTraceBytes, tracePiece, nullptr, nullptr, nullptr);
    scpi_exec_bdSend_asciiHeader(link);
    return 0;
  }
  if (std::strcmp(unit, "*IDN?") != 0) return 0;
  int32_t n = static_cast<int32_t>(sizeof kIdn - 1);
  if (n > room) n = room;
  std::memcpy(answer, kIdn, static_cast<size_t>(n));
  return n;
}

int connectLoopback(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 1000; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return -1;
}

// The client of both measurements: one query, read up to its LF.
bool roundTrip(int fd, char* buf, size_t room, const char* query, size_t length, size_t* total) {
  if (::send(fd, query, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
  size_t got = 0;
  *total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + got, room - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    *total += static_cast<size_t>(n);
    if (buf[got - 1] == '\n') return true;
    if (got == room) got = 0;
  }
}

// The socket thread and its executor, from the first benchmark to the end of
// the program.
class ScpiServer {
 public:
  ScpiServer() {
    scpi_link_initAll(&list_);
    scpi_link_init(&list_, &link_, 1024, 1024, "Socket Port 18");
    scpi_execute_hooks.parser = idnTree;
    executor_ = std::thread([this] {
      while (!stop_.load()) scpi_execute(list_, nullptr, 250);
    });
    server_.bindAddress = INADDR_LOOPBACK;
    started_ = Tqsocket_open(&server_, 0) == 0 && Tqsocket_start(&server_, &link_) == 0;
  }
  ~ScpiServer() {
    Tqsocket_stop(&server_);
    stop_.store(true);
    scpi_link_doHandle(nullptr);
    executor_.join();
    scpi_execute_hooks.parser = nullptr;
  }
  int32_t port() const { return started_ ? server_.port : -1; }

 private:
  scpi_link_record* list_ = nullptr;
  scpi_link_record link_{};
  tqsocket_state server_{};
  std::atomic<bool> stop_{false};
  std::thread executor_;
  bool started_ = false;
};

// A bare single-threaded line-echo server: blocking read, write of what was
// read; one client after the other.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c;
      while ((c = ::accept(listener_, nullptr, nullptr)) >= 0) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[8192];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int32_t port() const { return port_; }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  int listener_ = -1;
  int32_t port_ = -1;
  std::thread thread_;
};

ScpiServer& scpiServer() {
  static ScpiServer server;
  return server;
}

EchoServer& echoServer() {
  static EchoServer server;
  return server;
}

// One connected client for a server's whole measurement.
class Client {
 public:
  explicit Client(int32_t port) : fd_(port > 0 ? connectLoopback(port) : -1) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool roundTrip() {
    size_t total;
    return ::roundTrip(fd_, buf_, sizeof buf_, "*IDN?\n", 6, &total);
  }
  // Sends `line`, reads the answer line; answers its length, 0 on a failure.
  size_t line(const std::string& line) {
    size_t total = 0;
    return ::roundTrip(fd_, buf_, sizeof buf_, line.data(), line.size(), &total) ? total : 0;
  }

 private:
  int fd_;
  char buf_[256];
};

void runAlone(benchmark::State& state, int32_t port) {
  Client client(port);
  if (!client.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!client.roundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawSocketIdn(benchmark::State& state) { runAlone(state, scpiServer().port()); }
BENCHMARK(BM_RawSocketIdn)->UseRealTime();

void BM_LineEchoServer(benchmark::State& state) { runAlone(state, echoServer().port()); }
BENCHMARK(BM_LineEchoServer)->UseRealTime();

// The figures to compare: both servers measured in alternating rounds with
// the same client code, so a change of the machine's load hits both alike.
void BM_Interleaved(benchmark::State& state) {
  // Each server serves one client at a time: the clients above are gone.
  Client scpi(scpiServer().port());
  Client line(echoServer().port());
  if (!scpi.ok() || !line.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const InterleavedRates r =
      interleave(state, 2000, [&] { return line.roundTrip(); }, [&] { return scpi.roundTrip(); });
  echoRate = r.baseline;
  socketRate = r.measured;
  state.counters["echo_per_s"] = echoRate;
  state.counters["idn_per_s"] = socketRate;
  state.counters["ratio"] = socketRate / echoRate;
}
BENCHMARK(BM_Interleaved)->UseRealTime()->MinTime(4.0);

void printCost(const char* what, const RequestCost& c) {
  std::printf("%s: %.0f/s, firmware CPU %.1f us per request, p99 %.1f us\n", what, c.perSecond, c.cpuUsPerRequest,
              c.p99Us);
}

// The 7.4 KB block answer against the echo server echoing a line of its size,
// in alternating rounds; its passes counted on one answer.
void longAnswer(Client& scpi, Client& echo, const std::vector<pthread_t>& echoThread) {
  const std::string query = "TRAC?\n";
  const long before = tracePieces.load();
  const size_t answer = scpi.line(query);
  const long passes = tracePieces.load() - before;
  if (answer == 0) {
    std::printf("long answer failed\n");
    return;
  }
  const std::string echoLine = std::string(answer - 1, 'A') + "\n";
  using Clock = std::chrono::steady_clock;
  Clock::duration ts{}, te{};
  double bs = 0, be = 0;
  for (int round = 0; round < 6; ++round) {
    const auto a = Clock::now();
    for (int i = 0; i < 300; ++i) bs += static_cast<double>(scpi.line(query));
    const auto b = Clock::now();
    for (int i = 0; i < 300; ++i) be += static_cast<double>(echo.line(echoLine));
    te += Clock::now() - b;
    ts += b - a;
  }
  const double rs = bs / std::chrono::duration<double>(ts).count();
  const double re = be / std::chrono::duration<double>(te).count();
  const RequestCost c = measureRequests(2000, [&] { return scpi.line(query) > 0; }, echoThread);
  std::printf("long answer (%zu bytes, %ld passes): %.2f MB/s vs echo %.2f MB/s, ratio %.2f; CPU %.1f us per answer, p99 %.1f us\n",
              answer, passes, rs / 1e6, re / 1e6, rs / re, c.cpuUsPerRequest, c.p99Us);
}

// 10,000 requests each, and the long lines in alternating rounds.
void report() {
  Client scpi(scpiServer().port());
  Client echo(echoServer().port());
  if (!scpi.ok() || !echo.ok()) return;
  const std::vector<pthread_t> echoThread{echoServer().handle()};
  printCost("socket *IDN?", measureRequests(10000, [&] { return scpi.roundTrip(); }, echoThread));
  printCost("echo server (its own CPU counted)", measureRequests(10000, [&] { return echo.roundTrip(); }, {}));
  for (int queries : {50, 160}) {
    std::string line;
    for (int i = 0; i < queries; ++i) line += i ? ";*IDN?" : "*IDN?";
    line += "\n";
    const size_t answer = scpi.line(line);
    if (answer == 0) {
      std::printf("%d-query line failed\n", queries);
      continue;
    }
    const std::string same(answer - 1, 'A');
    const std::string echoLine = same + "\n";
    using Clock = std::chrono::steady_clock;
    Clock::duration ts{}, te{};
    double bs = 0, be = 0;
    for (int round = 0; round < 6; ++round) {
      const auto a = Clock::now();
      for (int i = 0; i < 300; ++i) bs += static_cast<double>(scpi.line(line));
      const auto b = Clock::now();
      for (int i = 0; i < 300; ++i) be += static_cast<double>(echo.line(echoLine));
      te += Clock::now() - b;
      ts += b - a;
    }
    const double rs = bs / std::chrono::duration<double>(ts).count();
    const double re = be / std::chrono::duration<double>(te).count();
    const RequestCost c = measureRequests(2000, [&] { return scpi.line(line) > 0; }, echoThread);
    std::printf("%d-query line (%zu answer bytes): %.2f MB/s vs echo %.2f MB/s, ratio %.2f; CPU %.1f us per line, p99 %.1f us\n",
                queries, answer, rs / 1e6, re / 1e6, rs / re, c.cpuUsPerRequest, c.p99Us);
  }
  longAnswer(scpi, echo, echoThread);
}

}  // namespace

int main(int argc, char** argv) {
  BusyLoad::instance().startIfAsked(&argc, argv);
  if (BusyLoad::instance().running()) std::printf("busy: %zu CPU-bound threads\n", BusyLoad::instance().count());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (socketRate > 0 && echoRate > 0) {
    std::printf("raw socket *IDN?: %.0f round trips/s; line-echo server: %.0f round trips/s; ratio %.2f\n", socketRate,
                echoRate, socketRate / echoRate);
  }
  report();
  BusyLoad::instance().stop();
  return 0;
}
