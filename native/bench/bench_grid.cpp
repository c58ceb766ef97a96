// The grid filter of the trend model: the log-likelihood alone (what an estimation evaluates
// hundreds of times) and with the fixed-lag and full smoothed summaries, Cauchy and mixture
// noise, on a random walk with heavy-tailed steps.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "grid/model.h"

namespace {

std::vector<double> heavy_walk(int n) {
  std::vector<double> y(static_cast<std::size_t>(n));
  double level = 0.0;
  for (int t = 0; t < n; ++t) {
    const double u = std::fmod(0.6180339887 * (t + 1), 1.0);
    level += 0.3 * std::tan(3.14159 * (u - 0.5)) * 0.1;
    y[static_cast<std::size_t>(t)] = level + 2.0 * std::sin(2.3 * t);
  }
  return y;
}

void run(benchmark::State& state, const char* law, bool summaries, long lag) {
  const std::vector<double> y = heavy_walk(static_cast<int>(state.range(0)));
  quavlen::grid::TrendModel m;
  m.system = std::string(law) == "mixture"
                 ? quavlen::grid::LawChoice{law, {0.09, 0.95, 25.0}}
                 : quavlen::grid::LawChoice{law, {0.09}};
  m.observation = {"normal", {4.0}};
  m.summaries = summaries;
  m.lag = lag;
  for (auto _ : state) {
    const quavlen::grid::TrendResult r =
        quavlen::grid::run_trend_model(y.data(), static_cast<std::int64_t>(y.size()), m);
    benchmark::DoNotOptimize(r.loglik);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GridLoglikCauchy(benchmark::State& s) { run(s, "cauchy", false, -1); }
void BM_GridLoglikMixture(benchmark::State& s) { run(s, "mixture", false, -1); }
void BM_GridSmoothCauchyLag20(benchmark::State& s) { run(s, "cauchy", true, 20); }
void BM_GridSmoothCauchyFull(benchmark::State& s) { run(s, "cauchy", true, -1); }

BENCHMARK(BM_GridLoglikCauchy)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridLoglikMixture)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridSmoothCauchyLag20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridSmoothCauchyFull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
