#ifndef QUAVLEN_PARTICLE_TREND_CALL_H
#define QUAVLEN_PARTICLE_TREND_CALL_H

// The trend model's filter described by law names and parameter vectors instead of positional
// arguments: what a caller that takes the model as a named list hands to the library.

#include <cstdint>

#include "particle/storage.h"

namespace quavlen::particle {

// One call of the trend model's particle filter and fixed-lag smoother:
//   y[nobs]                  the series; NaN is missing
//   npart, lag               as pfiltomp (int_sizes_in_domain)
//   noise, observation, init the positions of the laws in NoiseLaws, ObservationLaws and
//                            kInitialLaws (law_position finds them by name)
//   noise_parameters         noise_count values: the noise law's parameter vector, of exactly the
//                            length it declares
//   observation_parameters   observation_count values: the observation law's, likewise
//   initvar                  variance (Cauchy: squared scale) of the initial law
//   lower, upper             the quantile histogram's range
//   seed                     the generator's seed (negative: from the clock)
struct TrendCall {
  const double* y;
  std::int64_t nobs, npart, lag;
  int noise, observation, init;
  const double* noise_parameters;
  std::int64_t noise_count;
  const double* observation_parameters;
  std::int64_t observation_count;
  double initvar, lower, upper;
  int seed;
};

// Whether the call's sizes, law positions and parameter counts describe a call.
bool trend_call_in_domain(const TrendCall& call);

// Runs the call: quant (nobs × 8, as pfiltomp's) and *loglik. Out of domain, or without the
// scratch memory, *loglik is NaN and nothing else is touched (a stop asked for by a poll hook
// as pfiltomp). With observation 0 (normal) and the noise law's parameters where pfiltomp takes
// them, the same bits as pfiltomp.
void run_trend_call(const TrendCall& call, double* quant, double* loglik);

// The storage of the call on nthreads threads (false when out of domain).
bool trend_call_storage(const TrendCall& call, int nthreads, FilterStorage* storage);

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TREND_CALL_H
