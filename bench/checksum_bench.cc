// The TUN offload's checksum sum (tunnel::offload::addSum) against references measured in the
// same run: copying the same bytes (memcpy), and the textbook loop over 16-bit words with a
// 32-bit total. Sizes: a 64 KiB offloaded segment and an MTU-sized packet. Each figure is the
// best of several runs; the offload sums every segment the kernel leaves partial, so its rate
// sets a floor under the cost of each gigabyte an app sends.
//
//   checksum_bench [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/device/tun_offload.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t textbookSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (; n > 1; n -= 2, p += 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
  }
  if (n) sum += *p;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

volatile uint64_t g_sink;

// Best rate in GB/s of `fn` over `buf`, about 64 MiB a run, `runs` runs.
template <class Fn>
double rate(std::vector<uint8_t>& buf, int runs, Fn fn) {
  const size_t reps = std::max<size_t>(1, (64u << 20) / buf.size());
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    uint64_t acc = 0;
    for (size_t i = 0; i < reps; ++i) {
      buf[i % buf.size()] ^= 1;  // the data changes, so no result can be reused
      acc += fn(buf.data(), buf.size());
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    g_sink = acc;
    best = std::max(best, static_cast<double>(reps * buf.size()) / s / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: checksum_bench [runs]\n");
    return 2;
  }
  for (size_t size : {size_t{65495}, size_t{1480}}) {
    std::vector<uint8_t> buf(size), dst(size);
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
    const double copy = rate(buf, runs, [&](const uint8_t* p, size_t n) {
      std::memcpy(dst.data(), p, n);
      return uint64_t{dst[n / 2]};
    });
    const double textbook = rate(buf, runs, textbookSum);
    const double ours = rate(buf, runs, [](const uint8_t* p, size_t n) {
      return tunnel::offload::foldSum(tunnel::offload::addSum({p, n}));
    });
    std::printf("%6zu bytes: memcpy %5.1f GB/s  textbook 16-bit sum %5.1f GB/s  offload sum %5.1f GB/s"
                "  (%.2fx textbook, %.2fx memcpy)\n",
                size, copy, textbook, ours, ours / textbook, ours / copy);
  }
  return 0;
}
