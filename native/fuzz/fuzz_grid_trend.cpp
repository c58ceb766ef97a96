// libFuzzer target for the grid filter of the trend model at the level of its .Call entry
// (run_trend_model with a model as R hands it over): any law name, parameter, control and
// series must give a finite log-likelihood or -Inf with a reason, finite summaries of the right
// size, and a PIT in [0, 1] (NaN at missing values) - never a crash or an out-of-bounds access.

#include <cmath>

#include "fuzz_common.h"
#include "grid/model.h"

using namespace quavlen_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const char* systems[] = {"normal", "cauchy", "mixture", "other"};
  const char* inits[] = {"uniform", "normal", "cauchy", "zero", ""};
  const char* observations[] = {"normal", "cauchy", "t", "mixture", "other"};
  quavlen::grid::TrendModel m;
  m.system = systems[in.ConsumeIntegralInRange(0, 3)];
  m.init = inits[in.ConsumeIntegralInRange(0, 4)];
  m.observation = observations[in.ConsumeIntegralInRange(0, 4)];
  const auto real = [&](double lo, double hi) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: return 0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return -1.0;
      case 3: return std::pow(10.0, in.ConsumeFloatingPointInRange(-300.0, 300.0));
      default: return in.ConsumeFloatingPointInRange(lo, hi);
    }
  };
  m.sysvar = real(0.0, 10.0);
  m.mixprob = in.ConsumeFloatingPointInRange(-0.1, 1.1);
  m.mixvar = real(0.0, 100.0);
  m.obsvar = real(0.01, 10.0);
  m.obsdf = real(0.05, 60.0);
  m.obsmixprob = in.ConsumeFloatingPointInRange(-0.1, 1.1);
  m.obsmixvar = real(0.01, 100.0);
  m.initvar = real(0.0, 100.0);
  m.controls.refine = in.ConsumeFloatingPointInRange(0.25, 2.0);
  m.controls.max_cells = in.ConsumeFloatingPointInRange(1.0, 2e4);
  m.summaries = in.ConsumeBool();
  m.lag = in.ConsumeIntegralInRange<std::int64_t>(-1, 40);
  set_call_threads(in.ConsumeIntegralInRange(1, 4));
  const int n = in.ConsumeIntegralInRange(0, 60);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (double& v : y) v = in.ConsumeBool() ? real(-20.0, 20.0) : in.ConsumeFloatingPointInRange(-5.0, 5.0);

  const quavlen::grid::TrendResult r = quavlen::grid::run_trend_model(y.data(), n, m);
  const bool failed = r.reason != quavlen::grid::Reason::ok;
  require(failed ? r.loglik == -std::numeric_limits<double>::infinity() : !std::isnan(r.loglik),
          "a log-likelihood that is neither a number nor -Inf with a reason");
  if (!failed && m.summaries) {
    require(r.smoothed.quantiles.size() == static_cast<std::size_t>(7 * n) &&
                r.pit.size() == static_cast<std::size_t>(n),
            "summaries of the wrong size");
    for (int t = 0; t < n; ++t) {
      const double p = r.pit[static_cast<std::size_t>(t)];
      require(std::isnan(y[static_cast<std::size_t>(t)]) ? std::isnan(p) : (p >= 0.0 && p <= 1.0),
              "a PIT outside [0, 1]");
    }
  }
  return 0;
}
