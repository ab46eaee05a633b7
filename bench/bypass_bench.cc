// The bypass rules: memory of a rule set at its limits (50,000 names and 20,000 networks) and the
// cost of one flow's decision, against a single hash lookup of a name measured in the same run.
//
//   bypass_bench [Google Benchmark flags]
//
// Memory is the C library's heap in use before and after building the set (glibc's mallinfo2).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bypass/rule_set.h"
#include "vlessmini/relay/bypass_route.h"

namespace {

// Names shaped like a country's list: one to three labels under a handful of endings.
session::Bypass limitLists() {
  session::Bypass b;
  const char* ends[] = {"ru", "su", "xn--p1ai", "com.ru", "msk.ru"};
  std::mt19937 rng(7);
  for (size_t i = 0; i < bypass::kMaxDomains; ++i) {
    std::string name = "site" + std::to_string(i) + "-" + std::to_string(rng() % 1000) + "." +
                       ends[i % 5];
    (i % 50 == 0 ? b.tunnelDomains : b.domains).push_back(std::move(name));
  }
  for (size_t i = 0; i < bypass::kMaxNetworks; ++i) {
    const uint32_t a = static_cast<uint32_t>(rng());
    const int prefix = 12 + static_cast<int>(rng() % 21);
    b.networks.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                         std::to_string(prefix));
  }
  return b;
}

const std::shared_ptr<const bypass::RuleSet>& limitSet() {
  static const std::shared_ptr<const bypass::RuleSet> set = [] {
    session::Bypass lists = limitLists();
    const size_t before = mallinfo2().uordblks;
    auto built = bypass::RuleSet::Build(lists);
    const size_t after = mallinfo2().uordblks;
    if (!built.ok()) {
      std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
      std::abort();
    }
    std::printf("rule set at its limits (%zu names, %zu networks): %.1f MiB of heap\n",
                built.value()->nameCount(), built.value()->networkCount(),
                static_cast<double>(after - before) / (1 << 20));
    return built.value();
  }();
  return set;
}

// The reference: one lookup of a whole name in a hash set of the same size.
void BM_ReferenceOneHashLookup(benchmark::State& state) {
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < bypass::kMaxDomains; ++i) names.insert("site" + std::to_string(i) + ".ru");
  const std::string probe = "site4242.ru";
  for (auto _ : state) benchmark::DoNotOptimize(names.find(probe));
}
BENCHMARK(BM_ReferenceOneHashLookup);

// A deep name under a listed one (three suffixes tried), and a name nothing matches (every
// suffix tried, none found).
void BM_NameUnderAListedSite(benchmark::State& state) {
  const auto& set = limitSet();
  const std::string name = "cdn.static.site4242-" + std::string("0.ru");
  for (auto _ : state) benchmark::DoNotOptimize(set->matchName(name));
}
BENCHMARK(BM_NameUnderAListedSite);

void BM_NameNotListed(benchmark::State& state) {
  const auto& set = limitSet();
  const std::string name = "www.images.example.org";
  for (auto _ : state) benchmark::DoNotOptimize(set->matchName(name));
}
BENCHMARK(BM_NameNotListed);

// A flow's address: the networks (every prefix length present looked up) and the learned table.
void BM_FlowAddressDecision(benchmark::State& state) {
  const auto& set = limitSet();
  vlessmini::BypassAddresses learned;
  for (uint32_t i = 0; i < 4096; ++i) learned.learn(0x0a000000 + i, "site1.ru", std::chrono::hours(1));
  uint32_t a = 0x5d000001;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vlessmini::bypassByAddress(*set, learned, a));
    a += 7919;
  }
}
BENCHMARK(BM_FlowAddressDecision);

}  // namespace

BENCHMARK_MAIN();
