// .Call(C_quavlen_grid_trend, y, model): the grid filter and smoother of the trend model
// (src/grid), with the model as a named list, as KalmanLike takes its model.
//
//   y      double vector of n values, NA missing
//   model  list with the elements (any left out keeps the default in grid/model.h):
//            system       name of the system noise law, a row of system_laws() in
//                         grid/model.cpp ("normal", "cauchy", "mixture")
//            system_parameters       its parameter vector, of the length and in the order
//                         of that row (normal {variance}; cauchy {squared scale};
//                         mixture {first variance, its probability, second variance})
//            observation  name of the observation law, a row of observation_laws()
//                         ("normal", "cauchy", "t", "mixture")
//            observation_parameters  its parameter vector (normal {variance}; cauchy
//                         {squared scale}; t {squared scale, degrees of freedom}; mixture
//                         {first variance, its probability, second variance})
//            init         name of the initial law, a row of initial_laws() ("uniform" over
//                         the data's range, "normal", "cauchy", "zero")
//            init_parameters         its parameter vector (normal, cauchy {variance (squared
//                         scale) about 0}; uniform, zero {})
//            refine       divides the lattice's cell width (1)
//            max_cells    the largest window (2e6)
//            lag          smoothing lag; negative or >= n: full smoothing (-1)
//            summaries    TRUE: the per-time marginals and the PIT as well (FALSE)
// Returns list(loglik, reason, cell_width, cells) and, with summaries, also
//   filtered, smoothed  n x 7 matrices of quantiles at 0.0013 ... 0.9987
//   filtered_mean, filtered_sd, smoothed_mean, smoothed_sd, pit  (n values each)
// loglik is -Inf when reason is not 0 (1 an unknown law, a parameter vector of another length
// than its row declares, or parameters outside the domain, 2 no predictive mass
// at an observation, 3 a window beyond max_cells, 4 interrupted); the summaries are then NULL.
// A malformed argument (y not double, model not a list, an element of the wrong type) is an R
// error; the R layer checks values before it calls.

#include <Rinternals.h>

#include <cstring>
#include <string>

#include "grid/model.h"
#include "grid/nonlinear.h"
#include "init/grid_call.h"
#include "init/interrupts.h"

namespace {

SEXP element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

void read_real(SEXP list, const char* name, double* out) {
  SEXP v = element(list, name);
  if (v == R_NilValue) return;
  if (!Rf_isReal(v) && !Rf_isInteger(v) && !Rf_isLogical(v)) Rf_error("model$%s must be numeric", name);
  if (Rf_xlength(v) != 1) Rf_error("model$%s must be a single number", name);
  *out = Rf_asReal(v);
}

void read_string(SEXP list, const char* name, std::string* out) {
  SEXP v = element(list, name);
  if (v == R_NilValue) return;
  if (!Rf_isString(v) || Rf_xlength(v) != 1 || STRING_ELT(v, 0) == NA_STRING)
    Rf_error("model$%s must be a single string", name);
  *out = CHAR(STRING_ELT(v, 0));
}

void read_reals(SEXP list, const char* name, std::vector<double>* out) {
  SEXP v = element(list, name);
  if (v == R_NilValue) return;
  if (!Rf_isReal(v)) Rf_error("model$%s must be a double vector", name);
  out->assign(REAL(v), REAL(v) + Rf_xlength(v));
}

// A law as its table's row: the name in `name`, the parameter vector in `name`_parameters.
void read_law(SEXP list, const std::string& name, quavlen::grid::LawChoice* out) {
  read_string(list, name.c_str(), &out->name);
  read_reals(list, (name + "_parameters").c_str(), &out->parameters);
}

SEXP real_vector(const std::vector<double>& v) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  if (!v.empty()) std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
  UNPROTECT(1);
  return out;
}

SEXP quantile_matrix(const std::vector<double>& v, R_xlen_t n) {
  if (v.empty()) return R_NilValue;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), quavlen::grid::kQuantiles));
  std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
  UNPROTECT(1);
  return out;
}

// The entries' result: list(loglik, reason, cell_width, cells) and the summaries when computed.
SEXP result_list(const quavlen::grid::TrendResult& r, R_xlen_t n) {
  const char* names[] = {"loglik", "reason", "cell_width", "cells", "filtered", "smoothed",
                         "filtered_mean", "filtered_sd", "smoothed_mean", "smoothed_sd", "pit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(r.loglik));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(r.reason)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(r.cell_width));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(r.cells)));
  if (!r.filtered.quantiles.empty()) {
    SET_VECTOR_ELT(out, 4, quantile_matrix(r.filtered.quantiles, n));
    SET_VECTOR_ELT(out, 5, quantile_matrix(r.smoothed.quantiles, n));
    SET_VECTOR_ELT(out, 6, real_vector(r.filtered.mean));
    SET_VECTOR_ELT(out, 7, real_vector(r.filtered.sd));
    SET_VECTOR_ELT(out, 8, real_vector(r.smoothed.mean));
    SET_VECTOR_ELT(out, 9, real_vector(r.smoothed.sd));
    SET_VECTOR_ELT(out, 10, real_vector(r.pit));
  }
  UNPROTECT(1);
  return out;
}

// The fixed lag (negative: full smoothing) and whether the marginals are summarised,
// as both entries read them; a lag that is not a whole number in range counts as none.
void read_output_controls(SEXP model, std::int64_t* lag, bool* summaries) {
  double lag_value = -1.0, summaries_value = 0.0;
  read_real(model, "lag", &lag_value);
  read_real(model, "summaries", &summaries_value);
  *lag = lag_value >= 0.0 && lag_value < 9e18 ? static_cast<std::int64_t>(lag_value) : -1;
  *summaries = summaries_value != 0.0 && !ISNAN(summaries_value);
}

}  // namespace

extern "C" SEXP quavlen_grid_trend(SEXP y, SEXP model) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_grid_trend");
  if (!Rf_isReal(y)) Rf_error("y must be a double vector");
  if (!Rf_isNewList(model)) Rf_error("model must be a list");
  quavlen::grid::TrendModel m;
  read_law(model, "system", &m.system);
  read_law(model, "observation", &m.observation);
  read_law(model, "init", &m.init);
  read_real(model, "refine", &m.controls.refine);
  read_real(model, "max_cells", &m.controls.max_cells);
  read_output_controls(model, &m.lag, &m.summaries);
  const R_xlen_t n = Rf_xlength(y);

  const quavlen::grid::TrendResult r = quavlen::grid::run_trend_model(REAL(y), n, m);

  return result_list(r, n);
}

// .Call(C_quavlen_grid_nonlinear, y, model): the grid filter and smoother of the nonlinear
// benchmark model (src/grid/nonlinear.h), with the model as a named list:
//   obsvar, sysvar  the two noise variances (1, 10)
//   refine          divides the lattice's cell width (1)
//   widen           multiplies the lattice's half width (1)
//   max_cells       the most cells of the lattice (2e6)
//   lag, summaries  as for quavlen_grid_trend
// Returns the same list as quavlen_grid_trend, the quantiles of the state x(t).
extern "C" SEXP quavlen_grid_nonlinear(SEXP y, SEXP model) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_grid_nonlinear");
  if (!Rf_isReal(y)) Rf_error("y must be a double vector");
  if (!Rf_isNewList(model)) Rf_error("model must be a list");
  quavlen::grid::NonlinearProblem p;
  read_real(model, "obsvar", &p.obsvar);
  read_real(model, "sysvar", &p.sysvar);
  read_real(model, "refine", &p.refine);
  read_real(model, "widen", &p.widen);
  read_real(model, "max_cells", &p.max_cells);
  read_output_controls(model, &p.lag, &p.summaries);
  const R_xlen_t n = Rf_xlength(y);
  p.y = REAL(y);
  p.n = n;
  return result_list(quavlen::grid::run_nonlinear(p), n);
}
