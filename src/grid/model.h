#ifndef QUAVLEN_GRID_MODEL_H
#define QUAVLEN_GRID_MODEL_H

// A trend model as data (the form in which R hands it over): the laws by name with their
// parameters, the lattice controls and what to compute. The names are looked up once, in the
// tables of model.cpp; the numerics see only the law objects.

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid.h"

namespace quavlen::grid {

struct TrendModel {
  std::string system = "normal";       // normal, cauchy, mixture
  double sysvar = 0.0, mixprob = 1.0, mixvar = 0.0;
  std::string observation = "normal";  // normal, cauchy, t, mixture
  // The variance (Cauchy, t: the squared scale; the mixture: its first component's variance),
  // the t law's degrees of freedom, the mixture's first probability and second variance.
  double obsvar = 1.0, obsdf = 4.0, obsmixprob = 1.0, obsmixvar = 1.0;
  std::string init = "uniform";        // uniform, normal, cauchy, zero
  double initvar = 0.0;
  Controls controls;
  bool summaries = false;
  std::int64_t lag = -1;               // < 0 or >= n: full smoothing
};

// The names each table knows, in order.
std::vector<std::string> system_law_names();
std::vector<std::string> observation_law_names();
std::vector<std::string> initial_law_names();

// Runs run_trend on y(1..n) under `model`. An unknown name gives Reason::outside_domain.
// Never throws.
TrendResult run_trend_model(const double* y, std::int64_t n, const TrendModel& model);

}  // namespace quavlen::grid

#endif  // QUAVLEN_GRID_MODEL_H
