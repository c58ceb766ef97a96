#ifndef QUAVLEN_TESTS_RANDOM_GENERATOR_SNAPSHOT_H
#define QUAVLEN_TESTS_RANDOM_GENERATOR_SNAPSHOT_H

// A plain snapshot of the library's generator and normal variate's cache for tests that must
// observe or replay the stream, the generator's raw outputs one at a time (mtnext), and its words
// as a std::mt19937_64 for comparisons.

#include <cstdint>
#include <random>
#include <sstream>

#include "random/random.h"
#include "random/random_testing.h"

namespace quavlen::random {

// The generator's next tempered 64-bit output, for tests that follow the stream word by word (the
// library draws through unifrand and the windows of words made ahead only). A uniform uses
// exactly the next word: unifrand moves the generator past it, regenerating the block (and
// seeding a never seeded generator with 5489) when needed, and leaves it just behind.
inline std::uint64_t mtnext() {
  unifrand();
  return temper(detail::generator.mt[detail::generator.mti - 1]);
}

}  // namespace quavlen::random

namespace quavlen::test {

struct GeneratorSnapshot {
  random::detail::GeneratorState generator;
  random::NormalCache cache;
};

inline GeneratorSnapshot save_generator() {
  return {random::detail::generator, random::detail::normal};
}
inline void restore_generator(const GeneratorSnapshot& snapshot) {
  random::detail::generator = snapshot.generator;
  random::detail::normal = snapshot.cache;
}

inline random::NormalCache normal_cache() { return random::detail::normal; }
inline void set_normal_cache(const random::NormalCache& cache) { random::detail::normal = cache; }
inline bool normal_is_cached() { return random::detail::normal.cached > 0; }

// The generator as it was at load: never seeded, its first draw seeding it with 5489.
inline void reset_generator() { random::detail::generator = random::detail::GeneratorState(); }

// The engine in the same position of the same stream. A generator that was never seeded is the
// default engine, which is seeded with 5489 and not yet drawn from.
inline std::mt19937_64 as_engine(const random::detail::GeneratorState& state) {
  std::mt19937_64 engine;
  if (state.mti > random::detail::kWords) return engine;
  std::stringstream text;
  for (int i = 0; i < random::detail::kWords; ++i) text << state.mt[i] << ' ';
  text << state.mti;
  text >> engine;
  return engine;
}
inline std::mt19937_64 generator_engine() { return as_engine(random::detail::generator); }

}  // namespace quavlen::test

#endif  // QUAVLEN_TESTS_RANDOM_GENERATOR_SNAPSHOT_H
