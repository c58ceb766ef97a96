// The tables from law names to law objects (model.h): one row per law, with the length of its
// parameter vector and the maker that reads it. This is the only place that knows a law by name.

#include "grid/model.h"

#include <limits>
#include <memory>
#include <new>

namespace quavlen::grid {

namespace {

template <class Law>
struct Row {
  const char* name;
  int parameters;
  std::unique_ptr<Law> (*make)(const double* p);
};

// The system noise laws. Parameters: normal {variance}; cauchy {squared scale}; mixture
// {first variance, its probability, second variance}; t {squared scale, degrees of freedom}.
const std::vector<Row<NoiseLaw>>& system_laws() {
  static const std::vector<Row<NoiseLaw>> table = {
      {"normal", 1, [](const double* p) { return normal_noise(p[0]); }},
      {"cauchy", 1, [](const double* p) { return cauchy_noise(p[0]); }},
      {"mixture", 3, [](const double* p) { return mixture_noise(p[0], p[1], p[2]); }},
      {"t", 2, [](const double* p) { return t_noise(p[0], p[1]); }},
  };
  return table;
}

// The observation laws. Parameters: normal {variance}; cauchy {squared scale}; t {squared
// scale, degrees of freedom}; mixture {first variance, its probability, second variance}.
const std::vector<Row<ObservationLaw>>& observation_laws() {
  static const std::vector<Row<ObservationLaw>> table = {
      {"normal", 1, [](const double* p) { return normal_observation(p[0]); }},
      {"cauchy", 1, [](const double* p) { return cauchy_observation(p[0]); }},
      {"t", 2, [](const double* p) { return t_observation(p[0], p[1]); }},
      {"mixture", 3, [](const double* p) { return mixture_observation(p[0], p[1], p[2]); }},
  };
  return table;
}

// The initial laws. Parameters: uniform {} (over the data's range); normal, cauchy {variance
// (squared scale) about 0}; zero {}.
const std::vector<Row<InitialLaw>>& initial_laws() {
  static const std::vector<Row<InitialLaw>> table = {
      {"uniform", 0, [](const double*) { return uniform_start(); }},
      {"normal", 1, [](const double* p) { return normal_start(p[0]); }},
      {"cauchy", 1, [](const double* p) { return cauchy_start(p[0]); }},
      {"zero", 0, [](const double*) { return zero_start(); }},
  };
  return table;
}

// The law of `spec` from its table; nullptr for an unknown name or a vector of another length.
template <class Law>
std::unique_ptr<Law> make(const std::vector<Row<Law>>& table, const LawChoice& spec) {
  for (const Row<Law>& row : table) {
    if (spec.name != row.name) continue;
    if (spec.parameters.size() != static_cast<std::size_t>(row.parameters)) return nullptr;
    return row.make(spec.parameters.data());
  }
  return nullptr;
}

template <class Law>
std::vector<LawRow> rows(const std::vector<Row<Law>>& table) {
  std::vector<LawRow> out;
  for (const Row<Law>& row : table) out.push_back({row.name, row.parameters});
  return out;
}

}  // namespace

std::vector<LawRow> system_law_rows() { return rows(system_laws()); }
std::vector<LawRow> observation_law_rows() { return rows(observation_laws()); }
std::vector<LawRow> initial_law_rows() { return rows(initial_laws()); }

TrendResult run_trend_model(const double* y, std::int64_t n, const TrendModel& model) {
  try {
    const std::unique_ptr<NoiseLaw> noise = make(system_laws(), model.system);
    const std::unique_ptr<ObservationLaw> observation = make(observation_laws(), model.observation);
    const std::unique_ptr<InitialLaw> initial = make(initial_laws(), model.init);
    TrendProblem problem;
    problem.y = y;
    problem.n = n;
    problem.noise = noise.get();
    problem.observation = observation.get();
    problem.initial = initial.get();
    problem.controls = model.controls;
    problem.summaries = model.summaries;
    problem.lag = model.lag;
    return run_trend(problem);
  } catch (const std::bad_alloc&) {
    TrendResult result;
    result.loglik = -std::numeric_limits<double>::infinity();
    result.reason = Reason::too_many_cells;
    return result;
  }
}

}  // namespace quavlen::grid
