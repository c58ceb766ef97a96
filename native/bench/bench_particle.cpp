// Both particle filters at 1e3..1e6 particles and lags 0, 20, 100 over 100 observations, on one,
// four and all threads, against the serial floor: the same sequence of random draws alone, made
// one call at a time on the calling thread (with std::mt19937_64 and the textbook polar method,
// and with the library's generator), and made as the filters make them. BM_lag_cost compares
// lags 0 and 100 at 1e6 particles over 200 observations; BM_grain times one filter call at small
// clouds with the particle grain given, which is how the grains of Grains were chosen.
// BM_twist_ahead is the calling thread's serial share of a step (the state words twisted ahead),
// BM_threads the speed-up curve at 1e5 and 1e6 particles (BM_speedup_curve: both filters, every
// thread count, for native/bench/speedup_curves.sh), BM_long_series 1e4 particles over 1e4
// observations.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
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

// The nonlinear model's noise-free path over n observations.
std::vector<double> nonlinear_series(int n = kObs) {
  std::vector<double> y(n);
  double x = 0.1;
  for (int t = 1; t <= n; ++t) {
    x = 0.5 * x + 25 * x / (1 + x * x) + 8 * std::cos(1.2 * t);
    y[t - 1] = x * x / 20;
  }
  return y;
}

// The timing loop of pftnlomp over y with the benchmarks' model (observation variance 1, system
// variance 10, range [-30, 30], seed 1).
void time_pftnlomp(benchmark::State& state, const std::vector<double>& y, int npart, int lag) {
  std::vector<double> quant(y.size() * 8);
  const int nobs = static_cast<int>(y.size()), seed = 1;
  const double obsvar = 1, sysvar = 10, lower = -30, upper = 30;
  double loglik = 0;
  for (auto _ : state) {
    pftnlomp(y.data(), &nobs, &npart, &lag, &obsvar, &sysvar, &lower, &upper, &seed, quant.data(),
             &loglik);
    benchmark::DoNotOptimize(loglik);
  }
}

void set_iterations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart", "lag", "threads"});
  for (std::int64_t npart : {1000, 10000, 100000, 1000000})
    for (std::int64_t lag : {0, 20, 100})
      for (std::int64_t threads : {1, 4, omp_get_num_procs()}) b->Args({npart, lag, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The timing loop of pfiltomp over the trend series with the given noise law (0 normal, 1
// Cauchy, 2 mixture) and the benchmarks' model.
void time_pfiltomp(benchmark::State& state, int npart, int lag, int noisetype) {
  const std::vector<double> y = trend_series();
  std::vector<double> quant(kObs * 8);
  const int nobs = kObs, inittype = 0, seed = 1;
  const double obsvar = 1, sysvar = 0.1, mixprob = 0.9, mixvar = 1, initvar = 1, lower = -5,
               upper = 10;
  double loglik = 0;
  for (auto _ : state) {
    pfiltomp(y.data(), &nobs, &npart, &noisetype, &lag, &inittype, &obsvar, &sysvar, &mixprob,
             &mixvar, &initvar, &lower, &upper, &seed, quant.data(), &loglik);
    benchmark::DoNotOptimize(loglik);
  }
}

void BM_pfiltomp(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  omp_set_num_threads(static_cast<int>(state.range(2)));
  time_pfiltomp(state, npart, lag, 0);
}

// Each noise law of pfiltomp at lag 20, on one thread, four and all.
void BM_pfiltomp_noise(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(2)));
  time_pfiltomp(state, static_cast<int>(state.range(1)), 20, static_cast<int>(state.range(0)));
}

void BM_pftnlomp(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  omp_set_num_threads(static_cast<int>(state.range(2)));
  time_pftnlomp(state, nonlinear_series(), npart, lag);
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

// The floor of the issue: the same numbers (npart normals, then per step npart normals and npart
// uniforms) drawn one by one with std::mt19937_64 and the textbook polar method.
void BM_floor_std_polar(benchmark::State& state) {
  const std::int64_t npart = state.range(0);
  std::vector<double> xf(npart), noise(npart);
  for (auto _ : state) {
    std::mt19937_64 engine(1);
    const auto uniform = [&] {
      return (static_cast<double>(engine() >> 12) + 0.5) * 2.220446049250313e-16;
    };
    bool cached = false;
    double second = 0.0;
    const auto normal = [&] {
      if (cached) {
        cached = false;
        return second;
      }
      double x, y, s;
      do {
        x = 2.0 * uniform() - 1.0;
        y = 2.0 * uniform() - 1.0;
        s = x * x + y * y;
      } while (s >= 1.0);
      const double r = std::sqrt(-2.0 * std::log(s) / s);
      second = y * r;
      cached = true;
      return x * r;
    };
    for (std::int64_t j = 0; j < npart; ++j) xf[j] = normal();
    double sink = 0;
    for (int t = 1; t <= kObs; ++t) {
      for (std::int64_t j = 0; j < npart; ++j) noise[j] = normal();
      for (std::int64_t k = 0; k < npart; ++k) sink += uniform();
    }
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(noise.data());
    benchmark::DoNotOptimize(xf.data());
  }
}

// pftnlomp at 1e6 particles over 200 observations, lag 0 against lag 100, on all threads.
void BM_lag_cost(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  omp_set_num_threads(omp_get_num_procs());
  time_pftnlomp(state, nonlinear_series(200), npart, lag);
}

// One pftnlomp filter (lag 20, 100 observations) on all threads with the particle grain given
// (the history's grain four times it); a grain above npart keeps the call on one thread.
void BM_grain(benchmark::State& state) {
  const std::int64_t npart = state.range(0), grain = state.range(1);
  omp_set_num_threads(omp_get_num_procs());
  const std::vector<double> y = nonlinear_series();
  std::vector<double> quant(kObs * 8);
  const quavlen::particle::Grains grains{grain, 4 * grain, 32768};
  double loglik = 0;
  for (auto _ : state) {
    const auto model = [] { return quavlen::particle::NonlinearModel(1.0, 10.0); };
    const double lower = -30.0, upper = 30.0;
    quavlen::particle::run_filter(model, y.data(), kObs, npart, 20, &lower, &upper, 1, quant.data(),
                                  &loglik, grains);
    benchmark::DoNotOptimize(loglik);
  }
}

// The small filter of the load test: pftnlomp with 200 particles over 300 observations, lag 0,
// on one thread (threads 1) or with the default thread count (threads 0). Run it while other
// processes keep every core busy: the default must cost at most twice one thread.
void BM_small_filter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int defaults = omp_get_max_threads();
  if (threads > 0) omp_set_num_threads(threads);
  time_pftnlomp(state, nonlinear_series(300), 200, 0);
  omp_set_num_threads(defaults);
}

// The calling thread's serial share of a step when the stream is made ahead: twisting the state
// words of the step's resampling uniforms and of the next step's normals (pftnlomp's words per
// step). The rest of that work, tempering and the polar method, runs on every thread.
void BM_twist_ahead(benchmark::State& state) {
  const std::int64_t npart = state.range(0);
  const std::int64_t words = npart + 2 * quavlen::particle::ParticleArrays::ahead_pairs(npart);
  std::vector<std::uint64_t> storage(quavlen::random::window_storage(words));
  const int seed = 1;
  quavlen::random::initseed(&seed);
  for (auto _ : state) {
    const quavlen::random::WordWindow window =
        quavlen::random::produce_words(storage.data(), words);
    benchmark::DoNotOptimize(window.words);
    benchmark::ClobberMemory();
  }
  state.counters["words"] = static_cast<double>(words);
}

// pftnlomp over 100 observations on 1 to all threads: the speed-up curve.
void BM_threads(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(0)), lag = static_cast<int>(state.range(1));
  const int defaults = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(2)));
  time_pftnlomp(state, nonlinear_series(), npart, lag);
  omp_set_num_threads(defaults);
}

void set_thread_curve(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart", "lag", "threads"});
  const int all = omp_get_num_procs();
  for (std::int64_t npart : {100000, 1000000})
    for (std::int64_t lag : {0, 20})
      for (std::int64_t threads : {1, 2, 4, 8, all})
        if (threads <= all) b->Args({npart, lag, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Both filters over 100 observations on 1 to all threads, every count: the speed-up curves that
// native/bench/speedup_curves.sh tabulates (filter 0 pfiltomp with normal noise, 1 pftnlomp).
void BM_speedup_curve(benchmark::State& state) {
  const int npart = static_cast<int>(state.range(1)), lag = static_cast<int>(state.range(2));
  const int defaults = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(3)));
  if (state.range(0) == 1)
    time_pftnlomp(state, nonlinear_series(), npart, lag);
  else
    time_pfiltomp(state, npart, lag, 0);
  omp_set_num_threads(defaults);
}

void set_speedup_curve(benchmark::internal::Benchmark* b) {
  b->ArgNames({"filter", "npart", "lag", "threads"});
  for (std::int64_t filter : {0, 1})
    for (std::int64_t npart : {10000, 100000, 1000000})
      for (std::int64_t lag : {0, 20})
        for (std::int64_t threads = 1; threads <= omp_get_num_procs(); ++threads)
          b->Args({filter, npart, lag, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// A long series with a moderate cloud: 1e4 particles over 1e4 observations, lag 20, both
// filters (filter 0 pfiltomp with normal noise, 1 pftnlomp), on one thread and on all.
void BM_long_series(benchmark::State& state) {
  const int npart = 10000, lag = 20, nobs = 10000;
  const int defaults = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<double> y(nobs);
  for (int t = 0; t < nobs; ++t) y[t] = 0.01 * t + std::sin(0.3 * t);
  if (state.range(0) == 1) {
    time_pftnlomp(state, nonlinear_series(nobs), npart, lag);
  } else {
    std::vector<double> quant(static_cast<std::size_t>(nobs) * 8);
    const int noisetype = 0, inittype = 1, seed = 1;
    const double obsvar = 1, sysvar = 0.1, mixprob = 0.5, mixvar = 1, initvar = 1;
    const double lower = -5, upper = 110;
    double loglik = 0;
    for (auto _ : state) {
      pfiltomp(y.data(), &nobs, &npart, &noisetype, &lag, &inittype, &obsvar, &sysvar, &mixprob,
               &mixvar, &initvar, &lower, &upper, &seed, quant.data(), &loglik);
      benchmark::DoNotOptimize(loglik);
    }
  }
  omp_set_num_threads(defaults);
}

void set_grains(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart", "grain"});
  for (std::int64_t npart : {2048, 4096, 8192, 10000, 16384, 32768, 65536, 131072})
    for (std::int64_t grain : {1024, 2048, 4096, 8192, 16384, 1 << 30}) b->Args({npart, grain});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void set_floor_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"npart"});
  for (std::int64_t npart : {1000, 10000, 100000, 1000000}) b->Args({npart});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_pfiltomp)->Apply(set_iterations)->MinTime(0.5);
BENCHMARK(BM_pftnlomp)->Apply(set_iterations)->MinTime(0.5);
BENCHMARK(BM_pfiltomp_noise)
    ->ArgNames({"noise", "npart", "threads"})
    ->ArgsProduct({{0, 1, 2}, {10000, 100000}, {1, 4, omp_get_num_procs()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_floor_draws)->Apply(set_floor_sizes)->MinTime(0.5);
BENCHMARK(BM_floor_pending)->Apply(set_floor_sizes)->MinTime(0.5);
BENCHMARK(BM_floor_std_polar)->Apply(set_floor_sizes)->MinTime(0.5);
BENCHMARK(BM_lag_cost)
    ->ArgNames({"npart", "lag"})
    ->Args({1000000, 0})
    ->Args({1000000, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_grain)->Apply(set_grains)->MinTime(0.3);
BENCHMARK(BM_twist_ahead)
    ->ArgName("npart")
    ->Arg(100000)
    ->Arg(1000000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_threads)->Apply(set_thread_curve)->MinTime(0.3);
BENCHMARK(BM_speedup_curve)->Apply(set_speedup_curve);
BENCHMARK(BM_long_series)
    ->ArgNames({"filter", "threads"})
    ->Args({0, 1})
    ->Args({0, omp_get_num_procs()})
    ->Args({1, 1})
    ->Args({1, omp_get_num_procs()})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_small_filter)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime()->MinTime(0.5);
