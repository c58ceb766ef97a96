#ifndef QUAVLEN_PARTICLE_STORAGE_H
#define QUAVLEN_PARTICLE_STORAGE_H

// The heap storage of one call of a particle routine, for a caller that refuses calls beyond a
// memory limit before making them.

#include <cstdint>

namespace quavlen::particle {

// Bytes by group of the arrays a call asks of the heap (ParticleArrays::storage): the particle
// arrays, the per-chunk sums, the histograms, the words made ahead, the lineage history, and the
// caller's quantile rows kept while a poll hook is installed. A group is 0 when one of its
// requests overflows 64 bits.
struct FilterStorage {
  std::uint64_t particles, chunks, histograms, words, history, kept_quantiles;
};

// The storage of a pfiltomp call with noise law noisetype (false for a flag outside the law
// table) and of a pftnlomp call, with these sizes on nthreads threads; sizes must satisfy
// int_sizes_in_domain, the routines' own domain within their int arguments (false otherwise).
bool pfiltomp_storage(std::int64_t nobs, std::int64_t npart, std::int64_t lag, int noisetype,
                      int nthreads, FilterStorage* storage);
bool pftnlomp_storage(std::int64_t nobs, std::int64_t npart, std::int64_t lag, int nthreads,
                      FilterStorage* storage);

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_STORAGE_H
