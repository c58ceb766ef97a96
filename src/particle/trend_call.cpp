// The trend model's filter from a description by law positions and parameter vectors.

#include "core/constants.h"
#include "particle/trend_call.h"


#include "particle/filter.h"
#include "particle/trend_model.h"

namespace quavlen::particle {
namespace {

// The generic lambda reads the law type's compile-time parameter count, so no law object is built;
// count stays -1 unless with_law runs the lambda.
template <class Laws>
int parameters_of(Laws, int position) {
  int count = -1;
  with_law(Laws{}, position, [&](auto law) { count = decltype(law)::type::parameters; });
  return count;
}

// Filled by position in TrendParameters' order: noise and init are adjacent ints, so swapping them
// would still compile, and the observation law's position goes last.
TrendParameters model_of(const TrendCall& c) {
  return {c.y,
          c.nobs,
          c.noise,
          c.init,
          c.initvar,
          c.noise_parameters,
          c.observation_parameters,
          c.observation};
}

}  // namespace

bool trend_call_in_domain(const TrendCall& c) {
  // The order matters: the law positions are checked before parameters_of looks them up.
  return int_sizes_in_domain(c.nobs, c.npart, c.lag) &&
         trend_flags_in_domain(c.noise, c.init, c.observation) &&
         c.noise_count == parameters_of(NoiseLaws{}, c.noise) &&
         c.observation_count == parameters_of(ObservationLaws{}, c.observation);
}

void run_trend_call(const TrendCall& c, double* quant, double* loglik) {
  if (!trend_call_in_domain(c)) {
    *loglik = quiet_nan;
    return;
  }
  // make_model holds a reference to the temporary from model_of, which lives only until this
  // statement ends, so the factory must not be kept.
  with_trend_model_observed(model_of(c), [&](auto make_model) {
    run_filter(make_model, c.y, c.nobs, c.npart, c.lag, &c.lower, &c.upper, c.seed, quant, loglik);
  });
}

bool trend_call_storage(const TrendCall& c, int nthreads, FilterStorage* storage) {
  if (!trend_call_in_domain(c)) return false;
  // Builds a model only for its shape; its constructor stores the series pointer without reading
  // it.
  with_trend_model_observed(model_of(c), [&](auto make_model) {
    *storage = ParticleArrays::storage(c.nobs, c.npart, c.lag, nthreads, Grains().history_round,
                                       shape_of(make_model()));
  });
  return true;
}

}  // namespace quavlen::particle
