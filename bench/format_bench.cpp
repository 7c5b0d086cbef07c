// Two-decimal numbers: the panel's own rounding against printf's "%.2f".
#include "format.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

// Values like the status page's: percentages, rates and ratios.
const std::vector<double> &values() {
  static const std::vector<double> v = [] {
    // The fixed seed gives both benchmarks, and each run, the same 4096 figures.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> figure(0.0, 10000.0);
    std::vector<double> out(4096);
    // The detour through float leaves a double holding what a float can hold, so most figures sit
    // slightly off any short decimal.
    for (double &x : out) x = static_cast<double>(static_cast<float>(figure(random)));
    return out;
  }();
  return v;
}

void BM_FormatTwoDecimals(benchmark::State &state) {
  char buf[512];
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because 4096 is a power of two: i = 4096 reads entry 0 again.
    benchmark::DoNotOptimize(format_two_decimals(buf, values()[i++ & 4095]));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatTwoDecimals);

void BM_SnprintfTwoDecimals(benchmark::State &state) {
  char buf[512];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%.2f", values()[i++ & 4095]));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfTwoDecimals);

}  // namespace
