#ifndef QUAVLEN_RANDOM_RANDOM_TESTING_H
#define QUAVLEN_RANDOM_RANDOM_TESTING_H

// The process-wide generator state and normal variate's cache themselves, for rng.cpp, which
// alone works on them, and for tests that observe, set or replay the stream. The rest of the
// library goes through random.h (save_stream and restore_stream to put the state back).

#include "random/random.h"

namespace quavlen::random::detail {

extern GeneratorState generator;
extern NormalCache normal;

// The twist the generator uses: the AVX2 form when the processor has it, else the portable one.
// Both give the same words; tests clear use_avx2_twist to run the stream on the portable form,
// and compare the forms block by block through twist_block (avx2 only where available).
extern bool use_avx2_twist;
bool avx2_twist_available();
void twist_block(const std::uint64_t* previous, std::uint64_t* next, bool avx2);
// Windows of at least this many words made ahead with the AVX2 twist are written with
// non-temporal stores (the benchmarks move it): larger than a core's share of the cache, the
// threads that temper them would read them from memory anyway.
extern std::int64_t streamed_window;

}  // namespace quavlen::random::detail

#endif  // QUAVLEN_RANDOM_RANDOM_TESTING_H
