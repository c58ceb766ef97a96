// tvvaromp at n = 1e3, 1e5, 1e6 for trend orders 1, 2, 3, on one, four, eight and all threads,
// against a final filter run with storing in one piece plus the smoother (whose gains are formed
// in parallel for long series); tvvaromp runs its final run in blocks on several threads.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "core/core.h"
#include "init/routines.h"
#include "tvvar/tvvar.h"

namespace {

namespace tv = quavlen::tvvar;

// A normal series whose standard deviation drifts slowly, the same for every run.
const std::vector<double>& drifting_series(int n) {
  static std::map<int, std::vector<double>> cache;
  std::vector<double>& y = cache[n];
  if (y.empty()) {
    y.resize(n);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    auto uniform = [&s] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    for (int t = 0; t < n; ++t) {
      const double sd = std::exp(std::sin(6.283185307179586 * t / n));
      y[t] = sd * std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    }
  }
  return y;
}

void set_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "m", "threads"});
  for (std::int64_t n : {1000, 100000, 1000000})
    for (std::int64_t m : {1, 2, 3})
      for (std::int64_t threads : {1, 4, 8, omp_get_num_procs()}) b->Args({n, m, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_tvvaromp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double>& y = drifting_series(n);
  const int nh_expected = n / 2, igrid = 0;
  const double tau0 = 0, dtau = 0;
  std::vector<double> varest(nh_expected), ystd(n), zlog(nh_expected), bands(3 * nh_expected),
      resid(nh_expected);
  int nh = 0;
  double tau2 = 0, sigma2 = 0, loglik = 0, aic = 0;
  for (auto _ : state) {
    tvvaromp(y.data(), &n, &m, &tau0, &igrid, &dtau, varest.data(), ystd.data(), zlog.data(), &nh,
             bands.data(), resid.data(), &tau2, &sigma2, &loglik, &aic);
    benchmark::DoNotOptimize(loglik);
  }
  omp_set_num_threads(saved);
  state.counters["pairs_per_s"] =
      benchmark::Counter(static_cast<double>(nh_expected) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_tvvaromp)->Apply(set_sizes);

// A final run in one piece and the smoother, for a tau2 of the grid: the backward sweep is the
// part of a call that more threads cannot shorten.
void BM_tvv_final_pass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::int64_t nh = n / 2, msq = static_cast<std::int64_t>(m) * m;
  std::vector<double> zlog(nh);
  tv::pair_log_series(drifting_series(n).data(), nh, zlog.data());
  double mean = 0, var = 0;
  tv::meanvar(zlog.data(), n / 20, &mean, &var);
  std::vector<double> F(msq), G(m), H(m), x(m), V(msq), fv(msq), p(msq), xp1(m), gq(m), ph(m),
      gain(m), xps(m * nh), xfs(m * nh), xss(m * nh), vps(msq * nh), vfs(msq * nh), vss(msq * nh),
      pinv(msq), b(msq), a(msq), u(msq), w(m);
  std::vector<int> pivot(m);
  const tv::SeriesView series{xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(),
                               vss.data()};
  for (auto _ : state) {
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, mean, var, x.data(), V.data());
    double loglik = 0, sigma2 = 0;
    tv::tvvfilt(tv::ModelView{zlog.data(), nh, -1e30, 1e30, F.data(), G.data(), H.data(), m,
                              tv::log_exponential_variance},
                tv::candidate(6, 0, m, 0, 0), x.data(), V.data(), &series,
                tv::FilterView{fv.data(), p.data(), xp1.data(), gq.data(), ph.data(),
                                  gain.data()},
                &loglik, &sigma2);
    tv::tvvsmth(F.data(), m, nh, series,
                tv::SmootherView{pinv.data(), b.data(), a.data(), u.data(), w.data(),
                                 pivot.data()});
    benchmark::DoNotOptimize(xss.data());
  }
  omp_set_num_threads(saved);
}
BENCHMARK(BM_tvv_final_pass)
    ->ArgNames({"n", "m", "threads"})
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 2, 3}, {1, omp_get_num_procs()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
