// Round trip of one request through the executor hand-off: the transport
// thread appends "*IDN?\n", asks for service and waits; the executor thread
// wakes on the request, runs the unit and answers; the transport takes the
// answer. BM_TransportServesItsPass is the path the transports take: the
// same request, its pass run by the transport thread itself under the device
// access lock while the executor waits out its period. The parser is a stand-in that copies a fixed reply, so the figure
// is the cost of the hand-off and the message handling alone.
//
// The baseline is a bare ping-pong between two threads over a mutex and
// condition pair each way: the least any hand-off of this shape costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

int32_t idnParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                  int32_t /*ignoreErrors*/) {
  static const char kIdn[] = "ACME,PN9000,000000,1.0";
  if (std::strcmp(unit, "*IDN?") != 0) return 0;
  int32_t n = static_cast<int32_t>(sizeof kIdn - 1);
  if (n > room) n = room;
  std::memcpy(answer, kIdn, static_cast<size_t>(n));
  return n;
}

void handToExecutor(scpi_link_record* link) {
  scpi_link_doHandle(link);
  scpi_link_waitHandled(link);
}

// One "*IDN?" round trip per iteration; `pass` gets each pass run.
void roundTrips(benchmark::State& state, void (*pass)(scpi_link_record*)) {
  scpi_link_record* list = nullptr;
  scpi_link_initAll(&list);
  static scpi_link_record link{};
  scpi_link_init(&list, &link, 1024, 1024, "bench");
  scpi_execute_hooks.parser = idnParser;
  std::atomic<bool> stop{false};
  std::thread executor([&] {
    while (!stop.load()) scpi_execute(list, nullptr, 250);
  });
  int64_t bytes = 0;
  for (auto _ : state) {
    tqcommWriteCmd(&link, "*IDN?\n", 6);
    int32_t more = 0;
    do {
      pass(&link);
      char* answer = nullptr;
      int32_t n = tqcommPeekAns(&link, &answer, &more);
      benchmark::DoNotOptimize(answer);
      bytes += n;
      tqcommClearAns(&link, n, &more);
    } while (more);
  }
  stop.store(true);
  scpi_link_doHandle(nullptr);
  executor.join();
  scpi_execute_hooks.parser = nullptr;
  scpi_link_destroy(&link);
  state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExecutorRoundTrip(benchmark::State& state) { roundTrips(state, handToExecutor); }
BENCHMARK(BM_ExecutorRoundTrip)->UseRealTime();

void BM_TransportServesItsPass(benchmark::State& state) { roundTrips(state, scpi_execute_serve); }
BENCHMARK(BM_TransportServesItsPass)->UseRealTime();

void BM_CondvarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable toServer, toClient;
  bool request = false;
  bool stop = false;
  std::thread server([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      toServer.wait(lock, [&] { return request || stop; });
      if (stop) return;
      request = false;
      toClient.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    request = true;
    toServer.notify_one();
    toClient.wait(lock, [&] { return !request; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  toServer.notify_one();
  server.join();
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
