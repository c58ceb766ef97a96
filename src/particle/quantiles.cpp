// Quantiles of a particle cloud from the counts of a fixed 1000-bin histogram: linear in the number
// of particles whatever its size, where a sort would not be.


#include "core/constants.h"
#include "particle/quantiles.h"

namespace quavlen::particle {
namespace {

// Close to the standard normal distribution function at -3, -2, -1, 0, 1, 2, 3.
constexpr double kProbabilities[kQuantiles] = {0.0013, 0.0227, 0.1587, 0.5,
                                               0.8413, 0.9773, 0.9987};

}  // namespace

void quantiles_from_counts(const std::int64_t* counts, std::int64_t m, double* q, double lower,
                           double upper) {
  const double h = (upper - lower) / kHistogramBins;
  const double md = static_cast<double>(m);
  double cdf[kHistogramBins + 1];
  cdf[0] = 0.0;
  for (int i = 0; i < kHistogramBins; ++i)
    cdf[i + 1] = cdf[i] + static_cast<double>(counts[i]) / md;

  for (int k = 0; k < kQuantiles; ++k) {
    const double p = kProbabilities[k];
    double value = quiet_nan;
    for (int i = 1; i <= kHistogramBins; ++i) {
      if (cdf[i - 1] <= p && p < cdf[i]) {
        value = ((p - cdf[i - 1]) * h) / (cdf[i] - cdf[i - 1]) + ((i - 1) * h + lower);
        break;
      }
    }
    q[k] = value;
  }
}

}  // namespace quavlen::particle
