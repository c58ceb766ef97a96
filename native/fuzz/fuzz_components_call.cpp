// libFuzzer target for the component model's Rao-Blackwellised filter
// (particle/components_model.h, behind the .Call entry quavlen_pf_components): trend and period
// over and past their domain, the smoothing lag, law positions over and past the table, every
// parameter value (negative, zero, NaN, infinite), a0 and p0 with non-finite entries, and small clouds.

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_common.h"
#include "particle/components_model.h"
#include "random/random.h"

using namespace quavlen_fuzz;
namespace particle = quavlen::particle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

namespace {

// A parameter value: mostly in a law's range, sometimes an edge or a non-finite value.
double parameter(Decoder& in) {
  switch (in.pick(0, 5)) {
    case 0:
      return 0.0;
    case 1:
      return -in.real(0.0, 10.0);
    case 2:
      return in.flag() ? std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::quiet_NaN();
    default:
      return in.real(0.0, 10.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const int nobs = in.size(24);
  const int trend = in.int32({1, 2}, 3);
  const int period = in.int32({1, 2, 4, 12, 1000}, 13);
  int laws[particle::kComponentNoises];
  for (int& law : laws) law = in.int32({0, particle::kComponentLawCount - 1},
                                       particle::kComponentLawCount);
  double parameters[particle::kComponentNoises * particle::kComponentLawStride];
  for (double& p : parameters) p = parameter(in);
  const int npart = in.int32({1}, 40);
  const int nsmooth = in.int32({1}, 8);
  const int seed = in.int32({-1, 0}, 1000);
  // A fixed lag over and past the series, and negative.
  const int lag = in.int32({-1, 0, 1, 3, 2147483647}, 50);
  set_call_threads(in.pick(1, 4));
  CallerArray<double> y(nobs);
  in.series(y.data(), y.size());
  // a0 and p0 of the state's dimension whenever trend and period describe one (the domain check
  // reads them); a state of more than 13 components is checked, not run.
  const bool sized = trend >= 1 && trend <= 2 && period >= 1 && period <= 1000;
  const bool runnable = sized && period <= 13;
  const int m = sized ? particle::state_dimension(trend, period) : 1;
  CallerArray<double> a0(m), p0(static_cast<std::int64_t>(m) * m);
  for (int i = 0; i < m; ++i) a0[i] = in.real(-10.0, 10.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) p0[i + m * j] = i == j ? in.real(0.0, 100.0) : 0.0;
  if (in.pick(0, 7) == 0) p0[0] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> y0 = y.copy();
  const particle::ComponentsCall call{y.data(), nobs, trend, period, laws, parameters,
                                      a0.data(), p0.data(), npart, nsmooth, seed, lag};
  const bool in_domain = particle::components_call_in_domain(call);
  require(in_domain == (particle::components_call_storage(call, 4) > 0),
          "storage iff in domain");
  // Large sizes in the domain are checked for their storage only: the caller's outputs alone
  // would take gigabytes.
  if (!runnable || nobs < 0 || nobs > 48 || npart < 1 || npart > 64 || nsmooth < 1 ||
      nsmooth > 64)
    return 0;
  const std::int64_t smooth = 3LL * nobs * nsmooth;
  CallerArray<double> mean(smooth), var(smooth), final_mean(static_cast<std::int64_t>(m) * npart),
      final_cov(static_cast<std::int64_t>(m) * m * npart), pit(nobs), predicted(nobs);
  const std::vector<double> mean0 = mean.copy(), cov0 = final_cov.copy();
  double loglik = 0.0;
  // Both runs from an empty normal cache, as the .Call entry makes them.
  quavlen::random::take_waiting_normal();
  particle::run_components_call(call, {&loglik, mean.data(), var.data(), final_mean.data(),
                                       final_cov.data(), pit.data(), predicted.data()});
  require(y.equals(y0), "the series is not written");
  if (!in_domain) {
    require(std::isnan(loglik), "out of domain: NaN");
    require(mean.equals(mean0) && final_cov.equals(cov0), "out of domain: outputs untouched");
    return 0;
  }
  if (std::isnan(loglik)) {
    // The windows of a fixed lag are written as the filter goes; the final cloud is not.
    require(final_cov.equals(cov0), "a failed run leaves the final cloud");
    return 0;
  }
  for (std::int64_t t = 0; t < nobs; ++t)
    require(std::isnan(pit[t]) || (pit[t] >= 0.0 && pit[t] <= 1.0),
            "a predictive distribution function is a probability");
  if (seed >= 0) {
    CallerArray<double> mean2(smooth), var2(smooth), fm2(static_cast<std::int64_t>(m) * npart),
        fc2(static_cast<std::int64_t>(m) * m * npart);
    double loglik2 = 0.0;
    quavlen::random::take_waiting_normal();
    particle::run_components_call(call, {&loglik2, mean2.data(), var2.data(), fm2.data(),
                                         fc2.data()});
    require(std::memcmp(&loglik, &loglik2, sizeof loglik) == 0 || std::isnan(loglik2),
            "the same seed gives the same log-likelihood");
  }
  return 0;
}
