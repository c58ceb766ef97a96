// The .Call entries that take a particle model as a named list, as stats::KalmanLike takes its
// model: the model is data (law names and parameter vectors), so a new law or a new parameter is
// no new positional argument.

#include "init/models.h"

#include <Rinternals.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/core.h"
#include "init/interrupts.h"
#include "particle/components_model.h"
#include "particle/initial_laws.h"
#include "particle/noise_laws.h"
#include "particle/observation_laws.h"
#include "particle/trend_call.h"
#include "random/random.h"

namespace {

namespace particle = quavlen::particle;

// Element `name` of the list, R_NilValue when it has none.
SEXP element(SEXP list, const char* name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

const double* numbers(SEXP list, const char* name, R_xlen_t* length) {
  const SEXP x = element(list, name);
  if (!Rf_isReal(x)) Rf_error("`model$%s` must be a double vector", name);
  *length = Rf_xlength(x);
  return REAL(x);
}

double number(SEXP list, const char* name) {
  R_xlen_t length = 0;
  const double* x = numbers(list, name, &length);
  if (length != 1) Rf_error("`model$%s` must be one number", name);
  return x[0];
}

int whole(SEXP list, const char* name, double lowest) {
  const SEXP x = element(list, name);
  if ((!Rf_isReal(x) && !Rf_isInteger(x)) || Rf_xlength(x) != 1)
    Rf_error("`model$%s` must be one whole number", name);
  const double v = Rf_asReal(x);
  if (!(v >= lowest && v <= 2147483647.0 && v == std::floor(v)))
    Rf_error("`model$%s` must be a whole number from %.0f to 2147483647", name, lowest);
  return static_cast<int>(v);
}

const char* word(SEXP list, const char* name) {
  const SEXP x = element(list, name);
  if (!Rf_isString(x) || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    Rf_error("`model$%s` must be one string", name);
  return CHAR(STRING_ELT(x, 0));
}

// The position of the law `model$<name>` in the list, with an error that lists the choices.
template <class Laws>
int law(SEXP list, const char* name, Laws laws, int* parameters) {
  const char* given = word(list, name);
  const int position = particle::law_position(laws, given);
  if (position < 0) {
    char choices[256] = "";
    particle::with_each_law(laws, [&](auto tag) {
      std::strncat(choices, " \"", sizeof choices - std::strlen(choices) - 1);
      std::strncat(choices, decltype(tag)::type::name, sizeof choices - std::strlen(choices) - 1);
      std::strncat(choices, "\"", sizeof choices - std::strlen(choices) - 1);
    });
    Rf_error("`model$%s` must be one of%s, not \"%s\"", name, choices, given);
  }
  particle::with_law(laws, position,
                     [&](auto tag) { *parameters = decltype(tag)::type::parameters; });
  return position;
}

int initial_law(SEXP list) {
  const char* given = word(list, "init");
  for (int i = 0; i < particle::kInitialLawCount; ++i)
    if (std::strcmp(particle::kInitialLaws[i].name, given) == 0) return i;
  Rf_error("`model$init` is not an initial law: \"%s\"", given);
}

// The parameter vector `model$<name>` of a law that takes `wanted` values; its length in *count.
const double* law_parameters(SEXP list, const char* name, int wanted, R_xlen_t* count) {
  const double* x = numbers(list, name, count);
  if (*count != wanted)
    Rf_error("`model$%s` must have %d values for this law, not %d", name, wanted,
             static_cast<int>(*count));
  return x;
}

// An R error unless the trend call's working arrays fit in max_bytes. The storage grows with the
// threads by a few arrays per thread; R asks with its own limit.
void check_trend_storage(const particle::TrendCall& call, double max_bytes) {
  particle::FilterStorage s{};
  if (!particle::trend_call_storage(call, 1, &s)) Rf_error("`model` does not describe a call");
  const double bytes = static_cast<double>(s.particles) + static_cast<double>(s.chunks) +
                       static_cast<double>(s.histograms) + static_cast<double>(s.words) +
                       static_cast<double>(s.history) + static_cast<double>(s.kept_quantiles);
  const bool overflow = s.particles == 0 || s.chunks == 0 || s.histograms == 0 || s.words == 0 ||
                        s.history == 0 || s.kept_quantiles == 0;
  if (overflow || bytes > max_bytes)
    Rf_error("`model` would need %.3g bytes of working arrays, more than `model$max_bytes` = %.3g",
             overflow ? R_PosInf : bytes, max_bytes);
}

// The positions of the four component laws `model$laws` in the table.
void component_laws(SEXP list, int* laws) {
  const SEXP law_names = element(list, "laws");
  if (!Rf_isString(law_names) || Rf_xlength(law_names) != particle::kComponentNoises)
    Rf_error("`model$laws` must be %d strings", particle::kComponentNoises);
  for (int k = 0; k < particle::kComponentNoises; ++k) {
    laws[k] = -1;
    const SEXP name = STRING_ELT(law_names, k);
    for (int i = 0; i < particle::kComponentLawCount && name != NA_STRING; ++i)
      if (std::strcmp(CHAR(name), particle::kComponentLawNames[i]) == 0) laws[k] = i;
    if (laws[k] < 0)
      Rf_error("`model$laws[%d]` must be \"normal\", \"cauchy\", \"t\" or \"mixture\"", k + 1);
  }
}

// Row k of the R matrix `model$parameters` into the library's vector of noise k.
void component_parameters(SEXP list, double* parameters) {
  R_xlen_t count = 0;
  const double* table = numbers(list, "parameters", &count);
  if (count != particle::kComponentNoises * particle::kComponentLawStride)
    Rf_error("`model$parameters` must be a %d x %d matrix", particle::kComponentNoises,
             particle::kComponentLawStride);
  for (int k = 0; k < particle::kComponentNoises; ++k)
    for (int i = 0; i < particle::kComponentLawStride; ++i)
      parameters[particle::kComponentLawStride * k + i] =
          table[k + particle::kComponentNoises * i];
}

// An R error unless the components call is in its domain and its working arrays (which grow
// with the threads: a Kalman smoother's arrays per thread of the lineages) and outputs fit in
// max_bytes.
void check_components_call(const particle::ComponentsCall& call, int m, double max_bytes) {
  if (!particle::components_call_in_domain(call))
    Rf_error("`model` does not describe a call: variances, scales and degrees of freedom must be "
             "at least 0 and finite (degrees of freedom positive), probabilities in [0, 1], "
             "`a0` and `p0` finite");
  // The scratch grows with the threads (a Kalman smoother's arrays per thread of the lineages).
  const std::uint64_t scratch = particle::components_call_storage(call, quavlen::thread_limit());
  const double outputs = 8.0 * (2.0 * 3.0 * static_cast<double>(call.nobs) * call.nsmooth +
                                2.0 * static_cast<double>(call.nobs) +
                                static_cast<double>(m) * call.npart * (1.0 + m));
  const double bytes = scratch == 0 ? R_PosInf : static_cast<double>(scratch) + outputs;
  if (bytes > max_bytes)
    Rf_error("`model` would need %.3g bytes of working arrays, more than `model$max_bytes` = %.3g",
             bytes, max_bytes);
}

}  // namespace

// .Call(C_quavlen_pf_trend, model)
// The trend model's particle filter and fixed-lag smoother, x(t) = x(t-1) + v(t),
// y(t) = x(t) + e(t), for a model given as a named list:
//   y                        double[nobs]  the series; NaN or NA is missing
//   npart, lag, seed         whole numbers: particles (>= 1), fixed lag (0..nobs), the seed
//                            (negative: from the clock)
//   noise                    the system noise law: "normal", "cauchy" or "mixture" (NoiseLaws)
//   noise_parameters         double[]: its parameter vector ({variance}, {squared scale},
//                            {first variance, first probability, second variance})
//   observation              the observation law: "normal", "cauchy", "t" or "mixture"
//                            (ObservationLaws)
//   observation_parameters   double[]: {variance}, {squared scale}, {squared scale, degrees of
//                            freedom}, {first variance, first probability, second variance}
//   init                     the initial law: "normal", "uniform", "cauchy" or "zero"
//   initvar                  its variance (Cauchy: squared scale)
//   range                    double[2]: the quantile histogram's range
//   max_bytes                the most storage the call may ask of the heap (Inf: no limit)
// Returns list(quantiles = double[nobs, 8], loglik): as pfiltomp's quant and loglik (with normal
// observations, the same bits as pfiltomp from an empty normal cache and a quant of zeros). The
// call empties the normal variate's cache first, so its stream depends on the seed alone. loglik
// is NaN when the scratch memory could not be had or a poll hook asked for a stop (then columns
// 1 to 7 of quantiles are NA). A malformed element, a law not in its table, a parameter vector
// of the wrong length or storage beyond max_bytes is an R error that names the element.
extern "C" SEXP quavlen_pf_trend(SEXP model) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_pf_trend");
  if (!Rf_isNewList(model)) Rf_error("`model` must be a named list");
  R_xlen_t nobs = 0, noise_count = 0, observation_count = 0, range_length = 0;
  const double* y = numbers(model, "y", &nobs);
  const int npart = whole(model, "npart", 1), lag = whole(model, "lag", 0);
  const int seed = whole(model, "seed", -2147483647.0);
  if (lag > nobs) Rf_error("`model$lag` must be at most the length of `model$y`");
  int noise_wanted = 0, observation_wanted = 0;
  const int noise = law(model, "noise", particle::NoiseLaws{}, &noise_wanted);
  const int observation =
      law(model, "observation", particle::ObservationLaws{}, &observation_wanted);
  const int init = initial_law(model);
  const double* noise_parameters =
      law_parameters(model, "noise_parameters", noise_wanted, &noise_count);
  const double* observation_parameters =
      law_parameters(model, "observation_parameters", observation_wanted, &observation_count);
  const double initvar = number(model, "initvar");
  const double* range = numbers(model, "range", &range_length);
  if (range_length != 2) Rf_error("`model$range` must be two numbers");
  const double max_bytes = number(model, "max_bytes");
  const particle::TrendCall call{y,
                                 nobs,
                                 npart,
                                 lag,
                                 noise,
                                 observation,
                                 init,
                                 noise_parameters,
                                 noise_count,
                                 observation_parameters,
                                 observation_count,
                                 initvar,
                                 range[0],
                                 range[1],
                                 seed};
  check_trend_storage(call, max_bytes);
  if (nobs > 2147483647 / 8) Rf_error("`model$y` is too long for an R matrix of 8 columns");
  SEXP quantiles = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(nobs), 8));
  // Columns 1 to 7 NA until written, column 8 (zero, and left alone in the last lag rows) 0.
  for (R_xlen_t i = 0; i < 8 * nobs; ++i) REAL(quantiles)[i] = i < 7 * nobs ? NA_REAL : 0.0;
  double loglik = 0.0;
  quavlen::random::take_waiting_normal();
  particle::run_trend_call(call, REAL(quantiles), &loglik);
  const char* names[] = {"quantiles", "loglik", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, quantiles);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(loglik));
  UNPROTECT(2);
  return out;
}

// .Call(C_quavlen_pf_components, model)
// The structural component model's Rao-Blackwellised particle filter and lineage smoother
// (particle/components_model.h), for a model given as a named list:
//   y                 double[nobs]  the series; NaN or NA is missing
//   trend             1 (level) or 2 (level and slope); period: 1 (no seasonal) to 1000
//   laws              character[4]: the law of the observation error and of the level's,
//                     slope's and seasonal's noise, each "normal", "cauchy", "t" or "mixture"
//   parameters        double[4, 3]: row k the parameter vector of noise k ({variance},
//                     {squared scale}, {squared scale, df}, {first variance, first
//                     probability, second variance}), the unused cells ignored
//   a0, p0            double[m], double[m, m]: the state before the first observation
//   npart, nsmooth    whole numbers: particles (>= 1), lineages smoothed (1 to npart)
//   seed              the seed (negative: from the clock)
//   lag               whole number >= 0: the smoothing lag (nobs - 1 or more: the whole series)
//   max_bytes         the most storage the call may ask of the heap (Inf: no limit)
// Returns list(loglik, smooth_mean = double[nobs, 3, nsmooth], smooth_var (likewise),
// final_mean = double[m, npart], final_cov = double[m, m, npart], pit = double[nobs],
// predicted = double[nobs]: the one-step predictive law's distribution function at y(t) and its
// centre, NA where y(t) is missing or the run stopped). loglik is NaN when the
// scratch memory could not be had, the weights were not numbers or a poll hook asked for a stop.
// A malformed element, a law not in the table, parameters out of their domain or storage beyond
// max_bytes is an R error that names the element.
extern "C" SEXP quavlen_pf_components(SEXP model) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_pf_components");
  if (!Rf_isNewList(model)) Rf_error("`model` must be a named list");
  R_xlen_t nobs = 0, count = 0;
  const double* y = numbers(model, "y", &nobs);
  if (nobs > 2147483647) Rf_error("`model$y` is too long");
  const int trend = whole(model, "trend", 1), period = whole(model, "period", 1);
  if (trend > 2) Rf_error("`model$trend` must be 1 or 2");
  if (period > 1000) Rf_error("`model$period` must be at most 1000");
  const int m = particle::state_dimension(trend, period);
  const int npart = whole(model, "npart", 1), nsmooth = whole(model, "nsmooth", 1);
  if (nsmooth > npart) Rf_error("`model$nsmooth` must be at most `model$npart`");
  const int seed = whole(model, "seed", -2147483647.0);
  const int lag = whole(model, "lag", 0);
  int laws[particle::kComponentNoises];
  component_laws(model, laws);
  double parameters[particle::kComponentNoises * particle::kComponentLawStride];
  component_parameters(model, parameters);
  const double* a0 = numbers(model, "a0", &count);
  if (count != m) Rf_error("`model$a0` must have %d values", m);
  const double* p0 = numbers(model, "p0", &count);
  if (count != static_cast<R_xlen_t>(m) * m) Rf_error("`model$p0` must have %d values", m * m);
  const double max_bytes = number(model, "max_bytes");
  const particle::ComponentsCall call{y, nobs, trend, period, laws, parameters, a0, p0, npart,
                                      nsmooth, seed, lag};
  check_components_call(call, m, max_bytes);
  const SEXP smooth_mean = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(nobs), 3, nsmooth));
  const SEXP smooth_var = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(nobs), 3, nsmooth));
  const SEXP final_mean = PROTECT(Rf_allocMatrix(REALSXP, m, npart));
  const SEXP final_cov = PROTECT(Rf_alloc3DArray(REALSXP, m, m, npart));
  const SEXP pit = PROTECT(Rf_allocVector(REALSXP, nobs));
  const SEXP predicted = PROTECT(Rf_allocVector(REALSXP, nobs));
  for (SEXP x : {smooth_mean, smooth_var, final_mean, final_cov, pit, predicted})
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) REAL(x)[i] = NA_REAL;
  double loglik = 0.0;
  quavlen::random::take_waiting_normal();
  particle::run_components_call(call, {&loglik, REAL(smooth_mean), REAL(smooth_var),
                                       REAL(final_mean), REAL(final_cov), REAL(pit),
                                       REAL(predicted)});
  const char* names[] = {"loglik", "smooth_mean", "smooth_var", "final_mean", "final_cov",
                         "pit", "predicted", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(loglik));
  SET_VECTOR_ELT(out, 1, smooth_mean);
  SET_VECTOR_ELT(out, 2, smooth_var);
  SET_VECTOR_ELT(out, 3, final_mean);
  SET_VECTOR_ELT(out, 4, final_cov);
  SET_VECTOR_ELT(out, 5, pit);
  SET_VECTOR_ELT(out, 6, predicted);
  UNPROTECT(7);
  return out;
}
