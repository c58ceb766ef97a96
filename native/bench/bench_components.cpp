// The component model's Rao-Blackwellised filter and smoother (particle/components_model.h):
// trend 1 (m = 12) and trend 2 (m = 13) with period 12 over 144 monthly observations, a Cauchy
// level, normal slope and seasonal noise and a t observation law, 1000 particles and 20 smoothed
// lineages, on 1, 2, 4 and 8 threads; smoothed over the whole series (lag 0 in the arguments
// means the whole series here) and with a fixed lag of 12, whose windows cost a Kalman smoother
// over 13 steps per lineage and step.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "particle/components_model.h"
#include "random/random.h"

namespace {

namespace particle = quavlen::particle;

constexpr int kObs = 144, kPeriod = 12;

std::vector<double> monthly_series() {
  std::vector<double> y(kObs);
  for (int t = 0; t < kObs; ++t)
    y[t] = 0.02 * t + std::sin(2.0 * M_PI * t / kPeriod) + 0.3 * std::sin(1.7 * t) +
           (t >= kObs / 2 ? 2.0 : 0.0);
  return y;
}

void BM_components(benchmark::State& state) {
  const int trend = static_cast<int>(state.range(0));
  const std::int64_t lag = state.range(1) > 0 ? state.range(1) : INT32_MAX;
  const int defaults = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const std::vector<double> y = monthly_series();
  const int m = particle::state_dimension(trend, kPeriod);
  std::vector<double> a0(m, 0.0), p0(static_cast<std::size_t>(m) * m, 0.0);
  a0[0] = y[0];
  for (int i = 0; i < m; ++i) p0[static_cast<std::size_t>(i) * (m + 1)] = 100.0;
  const int laws[4] = {2, 1, 0, 0};  // t observations, Cauchy level
  const double parameters[12] = {0.1, 4.0, 0, 0.001, 0, 0, 1e-5, 0, 0, 0.001, 0, 0};
  const std::int64_t npart = 1000, nsmooth = 20;
  const particle::ComponentsCall call{y.data(), kObs, trend, kPeriod, laws, parameters,
                                      a0.data(), p0.data(), npart, nsmooth, 1, lag};
  std::vector<double> mean(3 * kObs * nsmooth), var(mean.size()), final_mean(m * npart),
      final_cov(static_cast<std::size_t>(m) * m * npart);
  double loglik = 0.0;
  for (auto _ : state) {
    quavlen::random::take_waiting_normal();
    particle::run_components_call(call, {&loglik, mean.data(), var.data(), final_mean.data(),
                                         final_cov.data()});
    benchmark::DoNotOptimize(loglik);
  }
  omp_set_num_threads(defaults);
}
BENCHMARK(BM_components)
    ->ArgNames({"trend", "lag", "threads"})
    ->ArgsProduct({{1, 2}, {0, 12}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
