// The generator's word rate: BM_twist_words twists a run of 64 blocks (160 KiB, in the cache)
// with each form of the twist, portable or AVX2, as the library builds it (-O3) and at R's default
// -O2 (bench_random_o2.cpp); BM_produce_words makes a window ahead as a particle filter step does
// (twisted in place for small windows, through a ring with non-temporal stores for large ones);
// BM_filter_twist a filter call at 1e6 particles with each way of making its windows;
// BM_mixture_noise a step's mixture noise at 1e6 particles, one at a time or from a window on
// 1 to all threads; BM_mixture_step a filter call with mixture noise, on one thread and on all.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/core.h"
#include "init/routines.h"
#include "random/random.h"
#include "random/random_testing.h"

namespace quavlen::bench {
void twist_blocks_o2(std::uint64_t* words, std::int64_t blocks, bool avx2);
}

namespace {

namespace rnd = quavlen::random;
constexpr std::int64_t kBlocks = 64;

// Argument 0: 0 portable, 1 AVX2; argument 1: the optimisation level, 2 or 3.
void BM_twist_words(benchmark::State& state) {
  const bool avx2 = state.range(0) == 1;
  const bool o3 = state.range(1) == 3;
  if (avx2 && !rnd::detail::avx2_twist_available()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  std::vector<std::uint64_t> words(kBlocks * rnd::detail::kWords);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B97F4A7C15ULL * (i + 1);
  for (auto _ : state) {
    if (o3) {
      for (std::int64_t b = 1; b < kBlocks; ++b)
        rnd::detail::twist_block(words.data() + (b - 1) * rnd::detail::kWords,
                                 words.data() + b * rnd::detail::kWords, avx2);
    } else {
      quavlen::bench::twist_blocks_o2(words.data(), kBlocks, avx2);
    }
    benchmark::DoNotOptimize(words.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (kBlocks - 1) * rnd::detail::kWords);
}

// Argument 0: words of the window; argument 1: 0 portable, 1 AVX2 (the generator's choice).
void BM_produce_words(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const bool avx2 = state.range(1) == 1;
  if (avx2 && !rnd::detail::avx2_twist_available()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const bool chosen = rnd::detail::use_avx2_twist;
  rnd::detail::use_avx2_twist = avx2;
  int seed = 1;
  rnd::initseed(&seed);
  std::vector<std::uint64_t> storage(rnd::window_storage(n));
  for (auto _ : state) {
    const rnd::WordWindow window = rnd::produce_words(storage.data(), n);
    benchmark::DoNotOptimize(window.count);
    benchmark::ClobberMemory();
  }
  rnd::detail::use_avx2_twist = chosen;
  state.SetItemsProcessed(state.iterations() * n);
}

// pftnlomp with 1e6 particles over 20 steps, lag 0, on the threads given, with the window made
// by argument 1: 0 the portable twist, 1 the AVX2 twist written with ordinary stores, 2 the AVX2
// twist streamed from its ring (the generator's choice where AVX2 is there).
void BM_filter_twist(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(1));
  if (mode > 0 && !rnd::detail::avx2_twist_available()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const bool chosen = rnd::detail::use_avx2_twist;
  const std::int64_t streamed = rnd::detail::streamed_window;
  rnd::detail::use_avx2_twist = mode > 0;
  rnd::detail::streamed_window = mode == 2 ? streamed : INT64_MAX;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const int nobs = 20, npart = 1000000, lag = 0, seed = 1;
  std::vector<double> y(nobs), quant(nobs * 8);
  double x = 0.1;
  for (int t = 1; t <= nobs; ++t) {
    x = 0.5 * x + 25 * x / (1 + x * x) + 8 * std::cos(1.2 * t);
    y[t - 1] = x * x / 20;
  }
  const double obsvar = 1, sysvar = 10, lower = -30, upper = 30;
  double loglik = 0;
  for (auto _ : state) {
    pftnlomp(y.data(), &nobs, &npart, &lag, &obsvar, &sysvar, &lower, &upper, &seed, quant.data(),
             &loglik);
    benchmark::DoNotOptimize(loglik);
  }
  rnd::detail::use_avx2_twist = chosen;
  rnd::detail::streamed_window = streamed;
}

// pfiltomp with mixture system noise (the trend model, mixprob 0.9; argument 1 = 2) or normal
// noise (argument 1 = 0) beside it, 1e6 particles over 20 steps, lag 0, on the threads given: the
// mixture's noise is made ahead from the window on every thread.
void BM_mixture_step(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const int noisetype = static_cast<int>(state.range(1));
  const int nobs = 20, npart = 1000000, lag = 0, inittype = 0, seed = 1;
  std::vector<double> y(nobs), quant(nobs * 8);
  for (int t = 0; t < nobs; ++t) y[t] = 0.05 * t + std::sin(0.3 * t);
  const double obsvar = 1, sysvar = 0.1, mixprob = 0.9, mixvar = 1, initvar = 1, lower = -5,
               upper = 10;
  double loglik = 0;
  for (auto _ : state) {
    pfiltomp(y.data(), &nobs, &npart, &noisetype, &lag, &inittype, &obsvar, &sysvar, &mixprob,
             &mixvar, &initvar, &lower, &upper, &seed, quant.data(), &loglik);
    benchmark::DoNotOptimize(loglik);
  }
}

// A step's mixture noise for 1e6 particles (a uniform before each normal): drawn one at a time
// on the calling thread (argument 0), or made from a window on the threads given, the window
// twisted beforehand and not timed.
void BM_mixture_noise(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::int64_t n = 1000000;
  std::vector<double> coordinate(n), polar_s(n), uniform(n);
  std::vector<std::uint64_t> storage(
      rnd::window_storage(n + 2 * rnd::WindowNormals::window_pairs(n)));
  std::vector<std::int64_t> counts((threads > 0 ? threads : 1) *
                                   rnd::WindowNormals::kCountsPerThread);
  int seed = 1;
  rnd::initseed(&seed);
  for (auto _ : state) {
    if (threads == 0) {
      rnd::normrand_pending(coordinate.data(), polar_s.data(), n, uniform.data());
      continue;
    }
    state.PauseTiming();
    const rnd::WordWindow window =
        rnd::produce_words(storage.data(), n + 2 * rnd::WindowNormals::window_pairs(n));
    state.ResumeTiming();
    rnd::WindowNormals pending;
    pending.start(window, 0, n, coordinate.data(), polar_s.data(), counts.data(), uniform.data());
    quavlen::run_team(threads, [&](int id, int nt) {
      pending.count(id, nt);
      QUAVLEN_OMP(barrier)
      pending.place(id, nt);
    });
    rnd::commit_words(window, pending.words_used());
    pending.finish();
  }
  benchmark::DoNotOptimize(coordinate.data());
}

}  // namespace

BENCHMARK(BM_mixture_noise)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(omp_get_num_procs())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_mixture_step)
    ->ArgNames({"threads", "noise"})
    ->ArgsProduct({{1, 4, omp_get_num_procs()}, {2, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_filter_twist)
    ->ArgNames({"threads", "window"})
    ->ArgsProduct({{12}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_twist_words)
    ->ArgNames({"avx2", "O"})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({1, 2})
    ->Args({1, 3})
    ->MinTime(0.3);
// A step's window at 1e4, 1e5 and 1e6 particles with normal noise: n + about 2.55 n words.
BENCHMARK(BM_produce_words)
    ->ArgNames({"words", "avx2"})
    ->ArgsProduct({{25500, 255000, 2550000}, {0, 1}})
    ->MinTime(0.3);
