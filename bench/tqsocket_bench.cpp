// "*IDN?" round trips over the raw SCPI socket on loopback: one client with
// TCP_NODELAY sends the query and reads the line back. The server is the real
// socket thread feeding a link served by a real executor thread; the command
// tree is a stand-in that copies a fixed identification, so the figure is the
// cost of the transport and the executor hand-off.
//
// The baseline is a bare single-threaded line-echo server (blocking read,
// write of what was read) driven by the same client in the same run. The
// ratio of the two rates is printed at the end.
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
#include <thread>

#include "links/tqsocket.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

double socketRate = 0;
double echoRate = 0;

int32_t idnTree(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                int32_t /*ignoreErrors*/) {
  static const char kIdn[] = "TQ,TQPN18G,220-223300210-0001,1.0";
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
bool roundTrip(int fd, char* buf, size_t room) {
  static const char kQuery[] = "*IDN?\n";
  if (::send(fd, kQuery, sizeof kQuery - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kQuery - 1)) return false;
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + got, room - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (buf[got - 1] == '\n') return true;
    if (got == room) got = 0;
  }
}

void runClient(benchmark::State& state, int fd, double* rate) {
  char buf[256];
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!roundTrip(fd, buf, sizeof buf)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *rate = s > 0 ? static_cast<double>(state.iterations()) / s : 0;
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawSocketIdn(benchmark::State& state) {
  scpi_link_record* list = nullptr;
  scpi_link_initAll(&list);
  static scpi_link_record link{};
  scpi_link_init(&list, &link, 1024, 1024, "Socket Port 18");
  scpi_execute_hooks.parser = idnTree;
  std::atomic<bool> stop{false};
  std::thread executor([&] {
    while (!stop.load()) scpi_execute(list, nullptr, 250);
  });
  static tqsocket_state server;
  server.bindAddress = INADDR_LOOPBACK;
  if (Tqsocket_open(&server, 0) != 0 || Tqsocket_start(&server, &link) != 0) {
    state.SkipWithError("socket server did not start");
  } else {
    int fd = connectLoopback(server.port);
    if (fd < 0) {
      state.SkipWithError("connect failed");
    } else {
      runClient(state, fd, &socketRate);
      ::close(fd);
    }
  }
  Tqsocket_stop(&server);
  stop.store(true);
  scpi_link_doHandle(nullptr);
  executor.join();
  scpi_execute_hooks.parser = nullptr;
  scpi_link_destroy(&link);
}
BENCHMARK(BM_RawSocketIdn)->UseRealTime();

void BM_LineEchoServer(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("echo server did not start");
    ::close(listener);
    return;
  }
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[1024];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  });
  int fd = connectLoopback(ntohs(a.sin_port));
  if (fd < 0) {
    state.SkipWithError("connect failed");
  } else {
    runClient(state, fd, &echoRate);
    ::close(fd);
  }
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
}
BENCHMARK(BM_LineEchoServer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (socketRate > 0 && echoRate > 0) {
    std::printf("raw socket *IDN?: %.0f round trips/s; line-echo server: %.0f round trips/s; ratio %.2f\n", socketRate,
                echoRate, socketRate / echoRate);
  }
  return 0;
}
