// The time-varying AR model: one filter pass alone (its cost per observation should grow as K^2),
// and the whole estimation routine at n = 1e4 and 1e5, k = 2, 6, 12, 16, m = 1, 2, nspan = 1, 20
// and both grids, on one thread and on all threads. BM_tvaromp_scaled runs the estimation on the
// large-scale series of the accuracy contract (sd 300), where order 2 takes the stable path.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "init/routines.h"
#include "tvar/tvar.h"
#include "../tests/tvar/tvar_fixtures.h"
#include "../tests/tvar/tvar_reference.h"

namespace {

std::vector<double> ar_series(int n) {
  std::mt19937_64 gen(99);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> y(n, 0.0);
  for (int t = 0; t < n; ++t) {
    const double a1 = 0.5 + 0.3 * std::sin(6.283185307 * t / n);
    y[t] = e(gen) + (t >= 1 ? a1 * y[t - 1] : 0.0) + (t >= 2 ? -0.3 * y[t - 2] : 0.0);
  }
  return y;
}

// One non-storing pass, as each candidate of the search runs it.
void BM_tvarfilt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2)), nspan = static_cast<int>(state.range(3));
  const int K = k * m, nb = n / nspan;
  const std::vector<double> y = ar_series(n);
  std::vector<int> iflag(nb, 0);
  quavlen::tvar::PassWork w(K);
  double loglik = 0.0, sigma2 = 0.0;
  for (auto _ : state) {
    quavlen::tvar::tvarinit(k, m, K, w.x.data(), w.V.data());
    quavlen::tvar::tvarfilt(quavlen::tvar::ModelView{y.data(), n, k, m, nspan, K, iflag.data()},
                            1e-2, -quavlen::missing_limit, quavlen::missing_limit, w, nullptr,
                            &loglik, &sigma2);
    benchmark::DoNotOptimize(loglik);
  }
  // 0 when the pass stopped on a non-positive innovation variance (then it covered fewer
  // observations than the counters assume).
  state.counters["completed"] = loglik == quavlen::failed_loglik ? 0 : 1;
  // Seconds per observation, and per observation and element of the K x K covariance.
  state.counters["per_obs"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_obs_K2"] = benchmark::Counter(
      static_cast<double>(n) * K * K,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_tvarfilt)
    ->ArgNames({"n", "k", "m", "nspan"})
    ->ArgsProduct({{100000}, {2, 4, 6, 8, 12, 16, 24}, {1, 2}, {1, 20}})
    ->Unit(benchmark::kMillisecond);

void BM_tvaromp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2)), nspan = static_cast<int>(state.range(3));
  const int igrid = static_cast<int>(state.range(4));
  omp_set_num_threads(static_cast<int>(state.range(5)));
  const int nb = n / nspan, nmark = 0, mark = 0;
  const std::vector<double> y = ar_series(n);
  std::vector<double> arcoef(static_cast<std::size_t>(k) * nb), parcor(arcoef.size());
  const double tau0 = 1e-3, dtau = 1e-4;
  double tau2 = 0.0, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  for (auto _ : state) {
    tvaromp(y.data(), &n, &k, &m, &nspan, &igrid, &nmark, &mark, &tau0, &dtau, &tau2, &sigma2,
            &loglik, &aic, arcoef.data(), parcor.data());
    benchmark::DoNotOptimize(loglik);
  }
  state.counters["per_obs"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void tvaromp_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "k", "m", "nspan", "igrid", "threads"});
  for (std::int64_t n : {10000, 100000})
    for (std::int64_t k : {2, 6, 12, 16})
      for (std::int64_t m : {1, 2})
        for (std::int64_t nspan : {1, 20})
          for (std::int64_t igrid : {0, 1})
            for (std::int64_t threads : {1, omp_get_num_procs()})
              b->Args({n, k, m, nspan, igrid, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_tvaromp)->Apply(tvaromp_args);

// The same estimation on the series scaled to root mean square 300.
void BM_tvaromp_scaled(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2)), nspan = static_cast<int>(state.range(3));
  omp_set_num_threads(static_cast<int>(state.range(4)));
  const int nb = n / nspan, nmark = 0, mark = 0, igrid = 0;
  std::vector<double> y = ar_series(n);
  double ss = 0.0;
  for (double v : y) ss += v * v;
  for (double& v : y) v *= 300.0 / std::sqrt(ss / n);
  std::vector<double> arcoef(static_cast<std::size_t>(k) * nb), parcor(arcoef.size());
  const double tau0 = 0.0, dtau = 0.0;
  double tau2 = 0.0, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  for (auto _ : state) {
    tvaromp(y.data(), &n, &k, &m, &nspan, &igrid, &nmark, &mark, &tau0, &dtau, &tau2, &sigma2,
            &loglik, &aic, arcoef.data(), parcor.data());
    benchmark::DoNotOptimize(loglik);
  }
  state.counters["tau2"] = tau2;
}
BENCHMARK(BM_tvaromp_scaled)
    ->ArgNames({"n", "k", "m", "nspan", "threads"})
    ->ArgsProduct({{100000}, {16}, {1, 2}, {20}, {1, omp_get_num_procs()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The accuracy contract on the long, high-order and large-scale series of the fault report
// (run with --benchmark_filter=contract; minutes, for the long double reference): against the
// stable Joseph-form reference of the test tree, the largest relative log-likelihood error over
// the candidates (each fitted alone on a linear grid of step 0) and of the final fit, the number
// of candidates at -1e30, whether the chosen tau2 is the reference's best, and the largest
// coefficient error on the blocks whose reference PARCOR all lie below 0.9.
void BM_tvar_contract(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2)), nspan = static_cast<int>(state.range(3));
  const double sd = static_cast<double>(state.range(4));
  const int nb = n / nspan, K = k * m, nmark = 0, mark = 0;
  const std::vector<double> y = tvar_test::scaled_series(n, k, sd, 5);
  std::vector<double> arcoef(static_cast<std::size_t>(k) * nb), parcor(arcoef.size());
  double tau2 = 0.5, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  for (auto _ : state) {
    const int igrid = 0;
    const double tau0 = 0.0, dtau = 0.0;
    tvaromp(y.data(), &n, &k, &m, &nspan, &igrid, &nmark, &mark, &tau0, &dtau, &tau2, &sigma2,
            &loglik, &aic, arcoef.data(), parcor.data());
  }
  const tvar_test::StableEstimate r = tvar_test::stable_estimate(y, k, m, nspan);
  double candidate_error = 0.0;
  int failed = 0;
  for (int i = 0; i < 9; ++i) {
    const int igrid = 1;
    const double tau0 = quavlen::tvar::candidate(i + 1, 0, m, 0.0, 0.0), dtau = 0.0;
    double t = 0.5, s2 = 0.0, ll = 0.0, a = 0.0;
    std::vector<double> ar(arcoef.size()), pc(ar.size());
    tvaromp(y.data(), &n, &k, &m, &nspan, &igrid, &nmark, &mark, &tau0, &dtau, &t, &s2, &ll, &a,
            ar.data(), pc.data());
    failed += ll == -1e30;
    candidate_error =
        std::fmax(candidate_error, std::fabs(ll - r.loglik[i]) / std::fabs(r.loglik[i]));
  }
  std::vector<double> ar(arcoef.size()), pc(ar.size());
  quavlen::tvar::tvarcoef(r.fit.xss.data(), nb, K, k, m, ar.data(), pc.data());
  double coefficient_error = 0.0;
  for (int b = 0; b < nb; ++b) {
    bool inside = true;
    for (int l = 0; l < k; ++l) inside &= std::fabs(pc[b * k + l]) < 0.9;
    if (!inside) continue;
    for (int l = 0; l < k; ++l)
      coefficient_error =
          std::fmax(coefficient_error, std::fabs(arcoef[b * k + l] - ar[b * k + l]));
  }
  state.counters["candidate_ll_rel"] = candidate_error;
  state.counters["failed_candidates"] = failed;
  state.counters["ll_rel"] = std::fabs(loglik - r.fit.loglik) / std::fabs(r.fit.loglik);
  state.counters["tau2_is_best"] = tau2 == r.tau2;
  state.counters["coef_err"] = coefficient_error;
}
BENCHMARK(BM_tvar_contract)
    ->ArgNames({"n", "k", "m", "nspan", "sd"})
    ->Args({100000, 16, 2, 20, 3})
    ->Args({100000, 16, 2, 20, 30})
    ->Args({100000, 8, 2, 20, 280})
    ->Args({10000, 16, 2, 20, 300})
    ->Args({100000, 16, 2, 20, 1000})
    ->Args({100000, 16, 1, 20, 1000})
    ->Args({100000, 2, 2, 1, 1})
    ->Args({20000, 4, 2, 1, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
