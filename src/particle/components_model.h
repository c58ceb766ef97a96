#ifndef QUAVLEN_PARTICLE_COMPONENTS_MODEL_H
#define QUAVLEN_PARTICLE_COMPONENTS_MODEL_H

// The structural component model: a level (trend 1), a level and a slope (trend 2, the local
// linear trend), and, for period p > 1, the dummy seasonal of p - 1 states,
//   level(t)  = level(t-1) + slope(t-1) + v_level(t)
//   slope(t)  = slope(t-1) + v_slope(t)
//   s(t)      = -(s(t-1) + ... + s(t-p+1)) + v_seasonal(t)
//   y(t)      = level(t) + s(t) + e(t),
// the state ordered (level, slope, s(t), ..., s(t-p+2)) as StructTS orders its BSM. Each of the
// noises has its own law, every law a scale mixture of normals: given the variance a law draws for
// a step (normal: its variance; Cauchy: squared scale / z^2, z standard normal; t: squared scale
// ν / χ²(ν); mixture: the variance of the component its indicator picks), the model is linear and
// Gaussian. The filter is therefore Rao-Blackwellised: a particle is a sequence of drawn
// variances, carrying the exact Kalman mean and covariance of the state given them; its weight is
// the Kalman predictive density of the observation. With normal laws every particle is the exact
// Kalman filter. Smoothed components come from the Kalman smoother run along the drawn variances
// of lineages traced back through the resampling: over the whole series from the final cloud, or,
// with a fixed lag L, for each step t from the cloud after step t + L over the window [t, t + L],
// each lineage's Kalman smoother started from the filtered law its particle carried after step
// t - 1 (the Rao-Blackwellised fixed-lag smoother: the state at t given the data up to t + L).

#include <cstdint>

namespace quavlen::particle {

// The laws of a noise of the component model, by position: "normal" {variance}, "cauchy"
// {squared scale}, "t" {squared scale, degrees of freedom}, "mixture" {first variance, first
// probability, second variance}.
constexpr int kComponentLawCount = 4;
constexpr const char* kComponentLawNames[kComponentLawCount] = {"normal", "cauchy", "t",
                                                                "mixture"};
constexpr int kComponentLawParameters[kComponentLawCount] = {1, 1, 2, 3};
// The longest parameter vector of a law (the stride of ComponentsCall::parameters).
constexpr int kComponentLawStride = 3;

// The noises of the model, in the order of ComponentsCall::laws: the observation error, then the
// level's, the slope's and the seasonal's system noise (the last two only as the model has them).
constexpr int kComponentNoises = 4;
enum ComponentNoise { kObservationNoise = 0, kLevelNoise = 1, kSlopeNoise = 2, kSeasonalNoise = 3 };

// One call of the component model's filter and smoother:
//   y[nobs]            the series; NaN is missing
//   trend              1 or 2; period: 1 (no seasonal) to 1000
//   laws[4]            the law position of each noise (kComponentLawNames); a noise the model
//                      lacks (slope for trend 1, seasonal for period 1) is not read
//   parameters[4 * 3]  noise k's parameter vector at 3 k, its law's count read
//   a0[m], p0[m * m]   the state's mean and covariance before the first step (column-major)
//   npart              particles, 1 to 2^31 - 1; nsmooth: lineages smoothed, 1 to npart
//   seed               the generator's seed (negative: from the clock)
//   lag                the smoothing lag, >= 0: the smoothed state at t is given the data up to
//                      t + lag (the last lag steps given all data); nobs - 1 or more smooths over
//                      the whole series. A lag below nobs - 1 keeps the filtered clouds of
//                      lag + 1 steps.
// m = state_dimension(trend, period).
struct ComponentsCall {
  const double* y;
  std::int64_t nobs;
  int trend, period;
  const int* laws;
  const double* parameters;
  const double* a0;
  const double* p0;
  std::int64_t npart, nsmooth;
  int seed;
  std::int64_t lag;
};

// What a call writes (caller-owned):
//   loglik             the log-likelihood estimate, the log of the mean predictive density per
//                      step (with normal laws the exact Kalman log-likelihood); NaN out of domain,
//                      without scratch memory, or when a poll hook asked for a stop
//   smooth_mean, smooth_var [nobs * 3 * nsmooth]: for lineage l, component c (level, slope,
//                      first seasonal state; 0 where the model lacks it) and time t, the smoothed
//                      mean and variance at t + nobs (c + 3 l)
//   final_mean [m * npart], final_cov [m * m * npart]: the filtered cloud after the last step,
//                      equally weighted
//   pit, predicted [nobs] (either may be null: not written): the one-step predictive law of
//                      y(t) given y(1), ..., y(t-1), the mixture over the equally weighted cloud
//                      of each particle's Kalman predictive normal N(Z a, F) with the variances
//                      it drew for step t: its distribution function at y(t) (the mean over the
//                      particles of Phi((y(t) - Z a) / sqrt(F))) and its centre, the mean of the
//                      Z a (NaN where y(t) is missing)
struct ComponentsOutput {
  double* loglik;
  double* smooth_mean;
  double* smooth_var;
  double* final_mean;
  double* final_cov;
  double* pit = nullptr;
  double* predicted = nullptr;
};

int state_dimension(int trend, int period);

// Whether the call's sizes, laws and parameter values describe a call: positive variances and
// squared scales, degrees of freedom > 0 and finite, probabilities in [0, 1], finite a0 and p0.
bool components_call_in_domain(const ComponentsCall& call);

// Bytes of the scratch arrays the call allocates on nthreads threads (0 out of domain or when a
// request overflows), beside the caller's outputs.
std::uint64_t components_call_storage(const ComponentsCall& call, int nthreads);

// Runs the call. Out of domain, without scratch memory, or stopped by a poll hook, *loglik is NaN,
// final_mean and final_cov are left as they were, smooth_mean and smooth_var may be partly
// written (the windows of a fixed lag are written as the filter goes, and a poll hook is asked
// between the lineages of every window too), and the generator is as before the call when
// stopped. The results are the same bits for every number of threads: each particle's Kalman
// step is its own, the weight sum is formed over fixed chunks of kSumChunk particles and the
// generator is read by the calling thread alone, in particle order.
void run_components_call(const ComponentsCall& call, const ComponentsOutput& out);

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_COMPONENTS_MODEL_H
