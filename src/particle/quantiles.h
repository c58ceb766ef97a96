#ifndef QUAVLEN_PARTICLE_QUANTILES_H
#define QUAVLEN_PARTICLE_QUANTILES_H

// The quantile summary of a particle cloud: seven quantiles read off a fixed histogram, which
// threads may count in any split of the values.

#include <cstdint>

namespace quavlen::particle {

constexpr int kQuantiles = 7;
// Columns of a row of the caller's quantile array: the seven quantiles and a column that the
// filter sets to 0 in the rows it writes during its pass.
constexpr int kQuantColumns = 8;

// A cloud's seven quantiles, for the probabilities 0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773,
// 0.9987, are read off a 1000-bin histogram of its m values over [lower, upper] (count_into_bins,
// in any split of the values), by linear interpolation within the bin where the distribution
// function passes the probability (quantiles_from_counts). Values below the range, and NaN, count
// in the first bin, values above it in the last. lower == upper gives lower for every quantile;
// NaN lower or upper gives NaN; m < 1 gives NaN.

// Bins of the histogram.
constexpr int kHistogramBins = 1000;

// 0-based bin of the value v in the histogram of bin width h over [lower, ...): floor of
// (v - lower) / h, clamped to the range. The comparisons send NaN to the first bin and keep values
// far outside the range away from an integer conversion.
inline int histogram_bin(double v, double lower, double h) {
  const double t = (v - lower) / h;
  if (t >= kHistogramBins - 1) return kHistogramBins - 1;
  if (t >= 1.0) return static_cast<int>(t);
  return 0;
}

// Adds the bins of the m values x to counts (kHistogramBins entries) for the range [lower, upper].
inline void count_into_bins(const double* x, std::int64_t m, std::int64_t* counts, double lower,
                            double upper) {
  const double h = (upper - lower) / kHistogramBins;
  for (std::int64_t j = 0; j < m; ++j) ++counts[histogram_bin(x[j], lower, h)];
}

// The seven quantiles from the histogram counts over [lower, upper] of m values; the counts are
// exact, so they may come from any split of the values. m < 1 gives NaN.
void quantiles_from_counts(const std::int64_t* counts, std::int64_t m, double* q, double lower,
                           double upper);

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_QUANTILES_H
