// The nonlinear benchmark model's particle filter and fixed-lag smoother, and its registered
// entry.

#include <cmath>

#include "core/constants.h"
#include "init/routines.h"
#include "particle/filter.h"
#include "particle/nonlinear_model.h"

namespace quavlen::particle {

bool pftnlomp_storage(std::int64_t nobs, std::int64_t npart, std::int64_t lag, int nthreads,
                      FilterStorage* storage) {
  if (!int_sizes_in_domain(nobs, npart, lag)) return false;
  *storage = ParticleArrays::storage(nobs, npart, lag, nthreads, Grains().history_round,
                                     shape_of(NonlinearModel(1.0, 1.0)));
  return true;
}

}  // namespace quavlen::particle

// .Fortran("pftnlomp", y, nobs, npart, lag, obsvar, sysvar, lower, upper, seed, quant, loglik,
//          PACKAGE = "Quavlen")
//
// Particle filter with fixed-lag smoothing for the nonlinear model
// x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t), v(t) ~ N(0, sysvar),
// y(t) = x(t)^2 / 20 + e(t), e(t) ~ N(0, obsvar), x(0) ~ N(0, 5).
//   y        double[nobs]     in   the series; a NaN value is missing (predicted over)
//   nobs     int              in   length of the series, >= 0
//   npart    int              in   number of particles, >= 1
//   lag      int              in   fixed lag of the smoother, 0 <= lag <= nobs; 0 filters
//   obsvar   double           in   observation noise variance
//   sysvar   double           in   system noise variance
//   lower    double           in   lower end of the quantile histogram's range
//   upper    double           in   upper end of that range
//   seed     int              in   generator seed; negative seeds from the clock; not written
//   quant    double[nobs, 8]  out  row s: quantiles 0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773,
//                                  0.9987 of x(s) given y(1..min(s + lag, nobs)); column 8 is 0 in
//                                  rows 1..nobs-lag, untouched in the last lag rows
//   loglik   double           out  log-likelihood, the sum of ln(mean weight) over the steps
//   loglik adds nothing for a missing observation, and the particles keep their trajectories.
// Sizes outside these domains, or scratch memory that cannot be had, give NaN in loglik and leave
// quant, the generator and the normal variate's cache untouched; so does a stop asked for by an
// installed poll hook (core/poll.h), checked between steps.
extern "C" void pftnlomp(const double* y, const int* nobs, const int* npart, const int* lag,
                         const double* obsvar, const double* sysvar, const double* lower,
                         const double* upper, const int* seed, double* quant, double* loglik) {
  using namespace quavlen::particle;
  const std::int64_t n = *nobs, np = *npart, lg = *lag;
  if (!sizes_in_domain(n, np, lg)) {
    *loglik = quavlen::quiet_nan;
    return;
  }
  const auto make_model = [&] { return NonlinearModel(*obsvar, *sysvar); };
  run_filter(make_model, y, n, np, lg, lower, upper, *seed, quant, loglik);
}
