#ifndef QUAVLEN_RANDOM_RANDOM_TESTING_H
#define QUAVLEN_RANDOM_RANDOM_TESTING_H

// The process-wide generator state and normal variate's cache themselves, for rng.cpp, which
// alone works on them, and for tests that observe, set or replay the stream. The rest of the
// library goes through random.h (save_stream and restore_stream to put the state back).

#include "random/random.h"

namespace quavlen::random::detail {

extern GeneratorState generator;
extern NormalCache normal;

}  // namespace quavlen::random::detail

#endif  // QUAVLEN_RANDOM_RANDOM_TESTING_H
