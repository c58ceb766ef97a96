// Quantiles of a particle cloud from a fixed 1000-bin histogram: linear in the number of particles
// whatever its size, where a sort would not be.

#include <limits>

#include "particle/particle.h"

namespace quavlen::particle {
namespace {

constexpr int kBins = 1000;
// Close to the standard normal distribution function at -3, -2, -1, 0, 1, 2, 3.
constexpr double kProbabilities[kQuantiles] = {0.0013, 0.0227, 0.1587, 0.5,
                                               0.8413, 0.9773, 0.9987};

}  // namespace

void pfquant(const double* x, std::int64_t m, double* q, double lower, double upper) {
  const double h = (upper - lower) / kBins;
  double bin[kBins] = {};
  for (std::int64_t j = 0; j < m; ++j) {
    // Bin floor(t) (0-based), clamped to the range; the comparisons send NaN to the first bin and
    // keep values far outside the range away from an integer conversion.
    const double t = (x[j] - lower) / h;
    int b = 0;
    if (t >= kBins - 1)
      b = kBins - 1;
    else if (t >= 1.0)
      b = static_cast<int>(t);
    bin[b] += 1.0;
  }
  const double md = static_cast<double>(m);
  double cdf[kBins + 1];
  cdf[0] = 0.0;
  for (int i = 0; i < kBins; ++i) cdf[i + 1] = cdf[i] + bin[i] / md;

  for (int k = 0; k < kQuantiles; ++k) {
    const double p = kProbabilities[k];
    double value = std::numeric_limits<double>::quiet_NaN();
    for (int i = 1; i <= kBins; ++i) {
      if (cdf[i - 1] <= p && p < cdf[i]) {
        value = ((p - cdf[i - 1]) * h) / (cdf[i] - cdf[i - 1]) + ((i - 1) * h + lower);
        break;
      }
    }
    q[k] = value;
  }
}

}  // namespace quavlen::particle
