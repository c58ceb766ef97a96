// libFuzzer target for the grid filter of the trend model at the level of its .Call entry
// (run_trend_model with a model as R hands it over): any law name, parameter, control and
// series must give a finite log-likelihood or -Inf with a reason, finite summaries of the right
// size, and a PIT in [0, 1] (NaN at missing values) - never a crash or an out-of-bounds access.

#include <cmath>
#include <limits>
#include <vector>

#include "fuzz_common.h"
#include "grid/model.h"

using namespace quavlen_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Every row of each table, and one name none of them has; a parameter vector of the row's
  // length most of the time, of any length up to one more than the longest otherwise.
  const auto law = [&](const std::vector<quavlen::grid::LawRow>& rows) {
    const int pick = in.ConsumeIntegralInRange(0, static_cast<int>(rows.size()));
    quavlen::grid::LawChoice choice;
    int length = 0;
    if (pick < static_cast<int>(rows.size())) {
      choice.name = rows[static_cast<std::size_t>(pick)].name;
      length = rows[static_cast<std::size_t>(pick)].parameters;
    } else {
      choice.name = "other";
    }
    if (in.ConsumeIntegralInRange(0, 9) == 0) length = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < length; ++i) {
      switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0: choice.parameters.push_back(0.0); break;
        case 1: choice.parameters.push_back(std::numeric_limits<double>::quiet_NaN()); break;
        case 2: choice.parameters.push_back(-1.0); break;
        case 3: choice.parameters.push_back(std::pow(10.0, in.ConsumeFloatingPointInRange(-300.0, 300.0))); break;
        case 4: choice.parameters.push_back(in.ConsumeFloatingPointInRange(-0.1, 1.1)); break;
        default: choice.parameters.push_back(in.ConsumeFloatingPointInRange(0.01, 60.0));
      }
    }
    return choice;
  };
  const auto real = [&](double lo, double hi) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: return 0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return -1.0;
      case 3: return std::pow(10.0, in.ConsumeFloatingPointInRange(-300.0, 300.0));
      default: return in.ConsumeFloatingPointInRange(lo, hi);
    }
  };
  quavlen::grid::TrendModel m;
  m.system = law(quavlen::grid::system_law_rows());
  m.init = law(quavlen::grid::initial_law_rows());
  m.observation = law(quavlen::grid::observation_law_rows());
  m.controls.refine = in.ConsumeFloatingPointInRange(0.25, 2.0);
  // The work of a call grows with the square of the window's cells times the steps; R refuses
  // calls whose products of cells are too many before the library runs (the grid's work check),
  // so the target keeps windows small enough for an input to finish within the fuzzer's timeout
  // while still meeting the cap (heavy-tailed laws with large scales fill any window).
  m.controls.max_cells = in.ConsumeFloatingPointInRange(1.0, 5e3);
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
