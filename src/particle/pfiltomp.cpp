// The trend-model particle filter and fixed-lag smoother, and its registered entry.

#include <cmath>

#include "core/constants.h"
#include "init/routines.h"
#include "particle/filter.h"
#include "particle/trend_model.h"

namespace quavlen::particle {

SeriesRange series_range(const double* y, std::int64_t nobs) {
  SeriesRange range{quiet_nan, quiet_nan};
  bool seen = false;
  for (std::int64_t t = 0; t < nobs; ++t) {
    const double v = y[t];
    if (std::isnan(v)) continue;
    if (!seen || v < range.min) range.min = v;
    if (!seen || v > range.max) range.max = v;
    seen = true;
  }
  return range;
}

bool pfiltomp_storage(std::int64_t nobs, std::int64_t npart, std::int64_t lag, int noisetype,
                      int nthreads, FilterStorage* storage) {
  if (!int_sizes_in_domain(nobs, npart, lag)) return false;
  return with_law(NoiseLaws{}, noisetype, [&](auto law) {
    using Noise = typename decltype(law)::type;
    const double parameters[Noise::parameters] = {};
    const double variance = 1.0;
    const TrendModel<Noise> model(
        TrendParameters{nullptr, nobs, noisetype, 0, 1.0, parameters, &variance});
    *storage = ParticleArrays::storage(nobs, npart, lag, nthreads, Grains().history_round,
                                       shape_of(model));
  });
}

}  // namespace quavlen::particle

// .Fortran("pfiltomp", y, nobs, npart, noisetype, lag, inittype, obsvar, sysvar, mixprob, mixvar,
//          initvar, lower, upper, seed, quant, loglik, PACKAGE = "Quavlen")
//
// Particle filter with fixed-lag smoothing for the trend model x(t) = x(t-1) + v(t),
// y(t) = x(t) + e(t), e(t) ~ N(0, obsvar).
//   y          double[nobs]     in   the series; a NaN value is missing (predicted over)
//   nobs       int              in   length of the series, >= 0
//   npart      int              in   number of particles, >= 1
//   noisetype  int              in   system noise v: 0 normal N(0, sysvar), 1 Cauchy with scale
//                                    sqrt(sysvar), 2 mixture: N(0, sysvar) with probability
//                                    mixprob, else N(0, mixvar), 3 Student-t with scale
//                                    sqrt(sysvar) and mixprob degrees of freedom (the R layer
//                                    runs it through quavlen_pf_trend, which names them)
//   lag        int              in   fixed lag of the smoother, 0 <= lag <= nobs; 0 filters
//   inittype   int              in   x(0): 0 N(0, initvar), 1 uniform over the range of y,
//                                    2 Cauchy with scale sqrt(initvar), 3 all at 0
//   obsvar     double           in   observation noise variance
//   sysvar     double           in   system noise variance (Cauchy: squared scale; mixture: first
//                                    component)
//   mixprob    double           in   probability of the first mixture component (noisetype 3:
//                                    the t law's degrees of freedom)
//   mixvar     double           in   variance of the second mixture component
//   initvar    double           in   variance (Cauchy: squared scale) of the initial distribution
//   lower      double           in   lower end of the quantile histogram's range
//   upper      double           in   upper end of that range
//   seed       int              in   generator seed; negative seeds from the clock; not written
//   quant      double[nobs, 8]  out  row s: quantiles 0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773,
//                                    0.9987 of x(s) given y(1..min(s + lag, nobs)); column 8 is 0
//                                    in rows 1..nobs-lag, untouched in the last lag rows
//   loglik     double           out  log-likelihood, the sum of ln(mean weight) over the steps
//   loglik adds nothing for a missing observation, and the particles keep their trajectories.
// Sizes or flags outside these domains, or scratch memory that cannot be had, give NaN in loglik
// and leave quant, the generator and the normal variate's cache untouched; so does a stop asked
// for by an installed poll hook (core/poll.h), checked between steps.
extern "C" void pfiltomp(const double* y, const int* nobs, const int* npart, const int* noisetype,
                         const int* lag, const int* inittype, const double* obsvar,
                         const double* sysvar, const double* mixprob, const double* mixvar,
                         const double* initvar, const double* lower, const double* upper,
                         const int* seed, double* quant, double* loglik) {
  using namespace quavlen::particle;
  const std::int64_t n = *nobs, np = *npart, lg = *lag;
  if (!sizes_in_domain(n, np, lg) || !trend_flags_in_domain(*noisetype, *inittype)) {
    *loglik = quavlen::quiet_nan;
    return;
  }
  // The noise laws' parameter vector: each law reads the first of these that it declares.
  const double noise[] = {*sysvar, *mixprob, *mixvar};
  static_assert(most_parameters(NoiseLaws{}) <= 3, "a noise law reads past pfiltomp's arguments");
  const TrendParameters model{y, n, *noisetype, *inittype, *initvar, noise, obsvar};
  with_trend_model(model, [&](auto make_model) {
    run_filter(make_model, y, n, np, lg, lower, upper, *seed, quant, loglik);
  });
}
