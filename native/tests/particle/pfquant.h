#ifndef QUAVLEN_TESTS_PARTICLE_PFQUANT_H
#define QUAVLEN_TESTS_PARTICLE_PFQUANT_H

// The quantile summary of one cloud at once, as the tests compare it: the histogram counts of all
// m values x, then the seven quantiles read off them (src/particle/quantiles.h). The filters count
// the same bins in per-thread shares; only the tests need the one-call form.

#include <cstdint>

#include "particle/quantiles.h"

namespace quavlen::particle {

inline void pfquant(const double* x, std::int64_t m, double* q, double lower, double upper) {
  std::int64_t counts[kHistogramBins] = {};
  count_into_bins(x, m, counts, lower, upper);
  quantiles_from_counts(counts, m, q, lower, upper);
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_TESTS_PARTICLE_PFQUANT_H
