// Both particle filters at 1e3..1e6 particles and lags 0, 20, 100 over 100 observations, on one,
// four and all threads, against the serial floor: the same sequence of random draws alone, made
// one call at a time on the calling thread, and made as the filters make them.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "init/routines.h"
#include "particle/particle.h"
#include "random/random.h"

namespace {

constexpr int kObs = 100;

std::vector<double> trend_series() {
  std::vector<double> y(kObs);
  for (int t = 0; t < kObs; ++t) y[t] = 0.05 * t + std::sin(0.3 * t);
  return y;
}

std::vector<double> nonlinear_series() {
  std::vector<double> y(kObs);
  double x = 0.1;
  for (int t = 1; t <= kObs; ++t) {
    x = 0.5 * x + 25 * x / (1 + x * x) + 8 * std::cos(1.2 * t);
    y[t - 1] = x * x / 20;
  }
  return y;
}

void set_iterations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart", "lag", "threads"});
  for (std::int64_t npart : {1000, 10000, 100000, 1000000})
    for (std::int64_t lag : {0, 20, 100})
      for (std::int64_t threads : {1, 4, omp_get_num_procs()}) b->Args({npart, lag, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_pfiltomp(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double> y = trend_series();
  std::vector<double> quant(kObs * 8);
  const int nobs = kObs, noisetype = 0, inittype = 0, seed = 1;
  const double obsvar = 1, sysvar = 0.1, mixprob = 0.9, mixvar = 1, initvar = 1, lower = -5,
               upper = 10;
  double loglik = 0;
  for (auto _ : state) {
    pfiltomp(y.data(), &nobs, &npart, &noisetype, &lag, &inittype, &obsvar, &sysvar, &mixprob,
             &mixvar, &initvar, &lower, &upper, &seed, quant.data(), &loglik);
    benchmark::DoNotOptimize(loglik);
  }
}

void BM_pftnlomp(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double> y = nonlinear_series();
  std::vector<double> quant(kObs * 8);
  const int nobs = kObs, seed = 1;
  const double obsvar = 1, sysvar = 10, lower = -30, upper = 30;
  double loglik = 0;
  for (auto _ : state) {
    pftnlomp(y.data(), &nobs, &npart, &lag, &obsvar, &sysvar, &lower, &upper, &seed,
             quant.data(), &loglik);
    benchmark::DoNotOptimize(loglik);
  }
}

// The draws of either filter with normal system noise, made one call at a time: seeding, one
// normal per initial particle, and per step one normal (prediction) and one uniform (resampling)
// per particle. The filters draw the same stream but leave the polar transform of the normals to
// their parallel loop, so their serial part is below this floor.
void BM_floor_draws(benchmark::State& state) {
  const std::int64_t npart = state.range(0);
  std::vector<double> xf(npart), noise(npart);
  for (auto _ : state) {
    const int seed = 1;
    quavlen::random::initseed(&seed);
    for (std::int64_t j = 0; j < npart; ++j) xf[j] = quavlen::random::normrand(1.0);
    double sink = 0;
    for (int t = 1; t <= kObs; ++t) {
      for (std::int64_t j = 0; j < npart; ++j) noise[j] = quavlen::random::normrand(1.0);
      for (std::int64_t k = 0; k < npart; ++k) sink += quavlen::random::unifrand();
    }
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(noise.data());
    benchmark::DoNotOptimize(xf.data());
  }
}

// The draws as the filters make them now: the normals of a step at once with their polar
// transform left out (normrand_pending), and the resampling uniforms in one run. This is the
// calling thread's share of a step that no other thread can take.
void BM_floor_pending(benchmark::State& state) {
  const std::int64_t npart = state.range(0);
  std::vector<double> xf(npart), coordinate(npart), polar_s(npart), uniform(npart);
  for (auto _ : state) {
    const int seed = 1;
    quavlen::random::initseed(&seed);
    for (std::int64_t j = 0; j < npart; ++j) xf[j] = quavlen::random::normrand(1.0);
    for (int t = 1; t <= kObs; ++t) {
      quavlen::random::normrand_pending(coordinate.data(), polar_s.data(), npart);
      quavlen::random::unifrand_fill(uniform.data(), npart);
    }
    benchmark::DoNotOptimize(coordinate.data());
    benchmark::DoNotOptimize(polar_s.data());
    benchmark::DoNotOptimize(uniform.data());
    benchmark::DoNotOptimize(xf.data());
  }
}

void set_floor_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart"});
  for (std::int64_t npart : {1000, 10000, 100000, 1000000}) b->Args({npart});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_pfiltomp)->Apply(set_iterations)->MinTime(0.5);
BENCHMARK(BM_pftnlomp)->Apply(set_iterations)->MinTime(0.5);
BENCHMARK(BM_floor_draws)->Apply(set_floor_sizes)->MinTime(0.5);
BENCHMARK(BM_floor_pending)->Apply(set_floor_sizes)->MinTime(0.5);
