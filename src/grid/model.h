#ifndef QUAVLEN_GRID_MODEL_H
#define QUAVLEN_GRID_MODEL_H

// A trend model as data (the form in which R hands it over): each law as a row of its table, a
// name with the parameter vector the law declares, the lattice controls and what to compute.
// The names are looked up once, in the tables of model.cpp; the numerics see only the law
// objects.

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid.h"

namespace quavlen::grid {

// A law by its name in its table and its parameters, in the order the table's row gives.
struct LawChoice {
  std::string name;
  std::vector<double> parameters;
};

struct TrendModel {
  LawChoice system{"normal", {0.0}};
  LawChoice observation{"normal", {1.0}};
  LawChoice init{"uniform", {}};
  Controls controls;
  bool summaries = false;
  std::int64_t lag = -1;  // < 0 or >= n: full smoothing
};

// A row of a law table as callers see it: the name and the length of its parameter vector.
struct LawRow {
  std::string name;
  int parameters;
};

// The rows of each table, in order.
std::vector<LawRow> system_law_rows();
std::vector<LawRow> observation_law_rows();
std::vector<LawRow> initial_law_rows();

// Runs run_trend on y(1..n) under `model`. An unknown name, or a parameter vector of another
// length than the law's row declares, gives Reason::outside_domain. Never throws.
TrendResult run_trend_model(const double* y, std::int64_t n, const TrendModel& model);

}  // namespace quavlen::grid

#endif  // QUAVLEN_GRID_MODEL_H
