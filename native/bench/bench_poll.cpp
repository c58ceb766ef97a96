// The cost of the interrupt checks: tvaromp and tvvaromp with no poll hook and with a hook that
// never asks for a stop (the checks then read the clock and call the hook every 20 ms), on one
// thread and on all. The tvaromp case has the least work per block (k = 2, m = 1, nspan = 1),
// where the checks are the largest share of it.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/poll.h"
#include "init/routines.h"

namespace {

bool never_stop(double, double) { return false; }

std::vector<double> normal_series(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> y(n);
  for (double& v : y) v = e(gen);
  return y;
}

void BM_poll_tvaromp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = 2, m = 1, nspan = 1, igrid = 0;
  quavlen::set_poll_hook(state.range(1) != 0 ? &never_stop : nullptr);
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double> y = normal_series(n, 5);
  std::vector<double> arcoef(static_cast<std::size_t>(k) * n), parcor(arcoef.size());
  const int nmark = 0, mark = 0;
  const double tau0 = 0.0, dtau = 0.0;
  double tau2 = 0.0, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  for (auto _ : state) {
    tvaromp(y.data(), &n, &k, &m, &nspan, &igrid, &nmark, &mark, &tau0, &dtau, &tau2, &sigma2,
            &loglik, &aic, arcoef.data(), parcor.data());
    benchmark::DoNotOptimize(loglik);
  }
  quavlen::set_poll_hook(nullptr);
}
BENCHMARK(BM_poll_tvaromp)
    ->ArgNames({"n", "hook", "threads"})
    ->ArgsProduct({{1000000}, {0, 1}, {1, omp_get_num_procs()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_poll_tvvaromp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), m = 1, igrid = 0;
  quavlen::set_poll_hook(state.range(1) != 0 ? &never_stop : nullptr);
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double> y = normal_series(n, 6);
  const std::size_t pairs = static_cast<std::size_t>(n) / 2;
  std::vector<double> varest(pairs), ystd(n), zlog(pairs), bands(3 * pairs), resid(pairs);
  const double tau0 = 0.0, dtau = 0.0;
  int nh = 0;
  double tau2 = 0.0, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  for (auto _ : state) {
    tvvaromp(y.data(), &n, &m, &tau0, &igrid, &dtau, varest.data(), ystd.data(), zlog.data(),
             &nh, bands.data(), resid.data(), &tau2, &sigma2, &loglik, &aic);
    benchmark::DoNotOptimize(loglik);
  }
  quavlen::set_poll_hook(nullptr);
}
BENCHMARK(BM_poll_tvvaromp)
    ->ArgNames({"n", "hook", "threads"})
    ->ArgsProduct({{4000000}, {0, 1}, {1, omp_get_num_procs()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
