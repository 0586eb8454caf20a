// The work whose instructions bench/insn/count_insns.py counts under qemu-arm
// on the armv5te build: `insn_workload cascade N` feeds N two-channel frames
// through the decimation cascade (all five filters into full-size stages),
// `insn_workload segment N` takes one cross spectrum of N segments (256
// points, overlap divisor 3) after a first call has made the plans. Counting
// two values of N and taking the difference leaves the cost per frame or per
// segment without the start-up.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hardware/TQPN_AD_filter.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_fft.h"

namespace {

uint32_t next(uint32_t& x) { return x = x * 1103515245u + 12345u; }

int cascade(uint32_t frames) {
  std::vector<uint8_t> bytes(size_t{frames} * 4);
  uint32_t x = 42;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(next(x) >> 24);
  const uint32_t capacities[6] = {1048576, 1048576, 262144, 262144, 262144, 262144};
  std::vector<std::vector<uint16_t>> memory;
  FnStageRecord stages[6];
  for (uint32_t k = 0; k < 6; ++k) {
    memory.emplace_back(2 * (capacities[k] + 256));
    stages[k] = FnStageRecord{capacities[k], 0, memory.back().data(), memory.back().data(),
                              memory.back().data() + capacities[k] + 256};
  }
  auto c = std::make_unique<TqpnAdCascade>();
  TQPN_AD_cascade_init(c.get(), stages, 2);
  // In reads of 262,144 bytes, as the filtered read takes them.
  for (size_t at = 0; at < bytes.size(); at += 262144)
    TQPN_AD_cascade_feed(c.get(), bytes.data() + at, std::min<size_t>(262144, bytes.size() - at));
  std::printf("stage 5 produced %llu\n", static_cast<unsigned long long>(TQPN_AD_cascade_produced(c.get(), 5)));
  return 0;
}

int segments(int32_t count) {
  const int32_t step = PN3000_FFT_SIZE / PN3000_OVERLAP_DIVISOR;
  const int32_t m = (count + 2) * step + PN3000_FFT_SIZE;
  std::vector<uint16_t> a(static_cast<size_t>(m)), b(static_cast<size_t>(m));
  uint32_t x = 7;
  for (int32_t i = 0; i < m; ++i) {
    a[i] = static_cast<uint16_t>(30000 + (next(x) >> 20) % 4001);
    b[i] = static_cast<uint16_t>(30000 + (next(x) >> 20) % 4001);
  }
  static std::complex<double> spectrum[PN3000_BINS];
  pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, PN3000_FFT_SIZE, PN3000_OVERLAP_DIVISOR, 1, spectrum,
                             PN3000_BINS);  // plans
  pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, PN3000_FFT_SIZE, PN3000_OVERLAP_DIVISOR, count, spectrum,
                             PN3000_BINS);
  std::printf("bin 20: %g %g\n", spectrum[20].real(), spectrum[20].imag());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "cascade") == 0) return cascade(static_cast<uint32_t>(std::atol(argv[2])));
  if (argc == 3 && std::strcmp(argv[1], "segment") == 0) return segments(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: insn_workload cascade FRAMES | segment COUNT\n");
  return 2;
}
