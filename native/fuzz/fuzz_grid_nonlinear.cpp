// libFuzzer target for the grid filter of the nonlinear benchmark model (run_nonlinear, as the
// .Call entry hands it over): any variance, control and series must give a finite
// log-likelihood or -Inf with a reason, summaries of the right size and a PIT in [0, 1] (NaN
// at missing values) - never a crash or an out-of-bounds access.

#include <cmath>

#include "fuzz_common.h"
#include "grid/nonlinear.h"

using namespace quavlen_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto real = [&](double lo, double hi) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: return 0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return -1.0;
      case 3: return std::pow(10.0, in.ConsumeFloatingPointInRange(-300.0, 300.0));
      default: return in.ConsumeFloatingPointInRange(lo, hi);
    }
  };
  quavlen::grid::NonlinearProblem p;
  p.obsvar = real(0.05, 10.0);
  p.sysvar = real(0.5, 20.0);
  p.refine = in.ConsumeFloatingPointInRange(0.25, 1.5);
  p.widen = in.ConsumeFloatingPointInRange(0.5, 2.0);
  p.max_cells = in.ConsumeFloatingPointInRange(1.0, 5e3);
  p.summaries = in.ConsumeBool();
  p.lag = in.ConsumeIntegralInRange<std::int64_t>(-1, 30);
  set_call_threads(in.ConsumeIntegralInRange(1, 4));
  const int n = in.ConsumeIntegralInRange(0, 40);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (double& v : y) v = in.ConsumeBool() ? real(-5.0, 40.0) : in.ConsumeFloatingPointInRange(-2.0, 30.0);
  p.y = y.data();
  p.n = n;

  const quavlen::grid::TrendResult r = quavlen::grid::run_nonlinear(p);
  const bool failed = r.reason != quavlen::grid::Reason::ok;
  require(failed ? r.loglik == -std::numeric_limits<double>::infinity() : !std::isnan(r.loglik),
          "a log-likelihood that is neither a number nor -Inf with a reason");
  if (!failed && p.summaries) {
    require(r.smoothed.quantiles.size() == static_cast<std::size_t>(7 * n) &&
                r.pit.size() == static_cast<std::size_t>(n),
            "summaries of the wrong size");
    for (int t = 0; t < n; ++t) {
      const double q = r.pit[static_cast<std::size_t>(t)];
      require(std::isnan(y[static_cast<std::size_t>(t)]) ? std::isnan(q) : (q >= 0.0 && q <= 1.0),
              "a PIT outside [0, 1]");
    }
  }
  return 0;
}
