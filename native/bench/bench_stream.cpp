// The machine's memory bandwidth as a STREAM triad, a(i) = b(i) + s c(i), over three arrays of
// 2^24 doubles (128 MiB each, beyond the last-level cache), on one thread and on all, each
// thread touching first the part it then works on. Bytes counted as STREAM counts them: three
// arrays of 8 bytes per element and pass. The particle benchmarks' bytes per particle-step
// divided by this rate give their bandwidth bound.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <memory>

namespace {

constexpr std::int64_t kElements = std::int64_t{1} << 24;

void BM_stream_triad(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
  std::unique_ptr<double[]> a(new double[kElements]), b(new double[kElements]),
      c(new double[kElements]);
  double* const pa = a.get();
  double* const pb = b.get();
  double* const pc = c.get();
#pragma omp parallel for num_threads(threads) schedule(static)
  for (std::int64_t i = 0; i < kElements; ++i) {
    pa[i] = 0.0;
    pb[i] = 1.0;
    pc[i] = 2.0;
  }
  const double s = 3.0;
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < kElements; ++i) pa[i] = pb[i] + s * pc[i];
    benchmark::DoNotOptimize(pa);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 3 * kElements *
                          static_cast<std::int64_t>(sizeof(double)));
}

}  // namespace

BENCHMARK(BM_stream_triad)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
