// The tables from law names to law objects (model.h).

#include "grid/model.h"

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace quavlen::grid {

namespace {

template <class Law>
using Maker = std::function<std::unique_ptr<Law>(const TrendModel&)>;

template <class Law>
using Table = std::vector<std::pair<std::string, Maker<Law>>>;

const Table<NoiseLaw>& system_laws() {
  static const Table<NoiseLaw> table = {
      {"normal", [](const TrendModel& m) { return normal_noise(m.sysvar); }},
      {"cauchy", [](const TrendModel& m) { return cauchy_noise(m.sysvar); }},
      {"mixture", [](const TrendModel& m) { return mixture_noise(m.sysvar, m.mixprob, m.mixvar); }},
  };
  return table;
}

const Table<ObservationLaw>& observation_laws() {
  static const Table<ObservationLaw> table = {
      {"normal", [](const TrendModel& m) { return normal_observation(m.obsvar); }},
      {"cauchy", [](const TrendModel& m) { return cauchy_observation(m.obsvar); }},
      {"t", [](const TrendModel& m) { return t_observation(m.obsvar, m.obsdf); }},
      {"mixture",
       [](const TrendModel& m) {
         return mixture_observation(m.obsvar, m.obsmixprob, m.obsmixvar);
       }},
  };
  return table;
}

const Table<InitialLaw>& initial_laws() {
  static const Table<InitialLaw> table = {
      {"uniform", [](const TrendModel&) { return uniform_start(); }},
      {"normal", [](const TrendModel& m) { return normal_start(m.initvar); }},
      {"cauchy", [](const TrendModel& m) { return cauchy_start(m.initvar); }},
      {"zero", [](const TrendModel&) { return zero_start(); }},
  };
  return table;
}

template <class Law>
std::unique_ptr<Law> make(const Table<Law>& table, const std::string& name, const TrendModel& m) {
  for (const auto& entry : table)
    if (entry.first == name) return entry.second(m);
  return nullptr;
}

template <class Law>
std::vector<std::string> names(const Table<Law>& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.push_back(entry.first);
  return out;
}

}  // namespace

std::vector<std::string> system_law_names() { return names(system_laws()); }
std::vector<std::string> observation_law_names() { return names(observation_laws()); }
std::vector<std::string> initial_law_names() { return names(initial_laws()); }

TrendResult run_trend_model(const double* y, std::int64_t n, const TrendModel& model) {
  try {
    const std::unique_ptr<NoiseLaw> noise = make(system_laws(), model.system, model);
    const std::unique_ptr<ObservationLaw> observation =
        make(observation_laws(), model.observation, model);
    const std::unique_ptr<InitialLaw> initial = make(initial_laws(), model.init, model);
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
