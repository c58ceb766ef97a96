#ifndef QUAVLEN_RANDOM_RANDOM_H
#define QUAVLEN_RANDOM_RANDOM_H

// The library's one random-number generator: a process-wide 64-bit Mersenne Twister (MT19937-64)
// with the single-word seeding, and the uniform, normal and Cauchy variates drawn from it. The
// generator and the normal variate's cache are shared, unlocked state: use them only on the
// calling thread, outside every parallel region.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace quavlen::random {

// Seeds the generator from *seed (only read). A seed >= 0 is used as it is; a negative seed is
// replaced by the sum of the eight fields of the local date and time (see clock_seed). The normal
// variate's cache is left as it is.
void initseed(const int* seed);

// Sets the generator from the 64-bit seed word s (published single-word initialisation).
void mtinit(std::uint64_t s);

// Uniform on (0, 1): (k + 0.5) * 2^-52 with k the top 52 bits of the next output, so the value is
// (2k + 1) / 2^53, never 0 or 1.
double unifrand();

// n uniforms in a row, as n calls of unifrand.
void unifrand_fill(double* u, std::int64_t n);

// Normal with mean 0 and standard deviation sd, by the polar method. Every other call returns the
// second value of the last accepted pair, multiplied by the sd of that call. Neither coordinate of
// an accepted pair is ever 0, so sd = ±Inf gives ±Inf and NaN sd gives NaN; the cache is consumed
// or filled in every case.
double normrand(double sd);

// The polar method's factor sqrt(-(2 ln s) / s) for a point of squared radius s in (0, 1).
inline double polar_radius(double s) {
  const double ls = std::log(s);
  return std::sqrt(-((ls + ls) / s));
}

// n standard normal variates (sd 1) drawn now, with exactly the stream, the order and the effect
// on the cache of n calls of normrand(1.0), but with the polar transform left to finish_normal,
// which is pure and may run in parallel. Variate j is coordinate[j] with the squared radius
// polar_s[j] of its pair, or, when polar_s[j] is 0 (a value taken from the cache), coordinate[j]
// itself. With uniform_before, one uniform is drawn into uniform_before[j] just before variate j,
// as a caller alternating unifrand() and normrand(1.0) would. n <= 0 draws nothing.
void normrand_pending(double* coordinate, double* polar_s, std::int64_t n,
                      double* uniform_before = nullptr);
inline double finish_normal(double coordinate, double polar_s) {
  return polar_s == 0.0 ? coordinate : polar_radius(polar_s) * coordinate;
}

// Cauchy with centre 0 and scale c: tan(u × π) × c for one fresh uniform u, π as truncated_pi.
// NaN c gives NaN; the uniform is drawn in every case.
double cauchyrand(double c);

// Sum, as int32, of year, month, day, offset from UTC in minutes, hour, minute, second and
// millisecond of the local date and time now: the seed that a negative seed stands for.
std::int32_t clock_seed();

// Offset of local time from UTC in minutes, from the broken-down local and UTC forms of one
// instant: the difference of the two as calendar times (the dates differ by at most a day),
// truncated towards zero. The same value as tm_gmtoff / 60 where struct tm has that field.
std::int32_t utc_offset_minutes(const std::tm& local, const std::tm& utc);

// Empties the normal variate's cache and returns the standard normal that was waiting there (the
// second value of the last accepted pair), or NaN when none was: the next normal then starts a
// new pair, whatever the calls before drew.
double take_waiting_normal();

// The normal variate's cache: cached > 0 means that second × radius is the next standard value.
struct NormalCache {
  std::int32_t cached = 0;
  double radius = 0.0;
  double second = 0.0;
};

namespace detail {

constexpr int kWords = 312;

// The generator's state: the 312 words, the position of the next word to hand out (312: the
// block is used up; 313: never seeded, the words then being zero) and the uniform of every
// tempered word of the current block, formed when the block is regenerated.
struct GeneratorState {
  std::uint64_t mt[kWords] = {};
  int mti = kWords + 1;
  double uniform[kWords] = {};
};

}  // namespace detail

// ---- The stream made ahead ---------------------------------------------------------------------
// Which words of the stream a particle filter uses for what does not depend on the data, so the
// words it will draw next can be made before they are needed: one thread twists the generator's
// state words ahead into a window (the serial part of the generator, a few operations a word),
// and the threads of a region temper them and turn them into variates, each thread a block of
// them. commit_words then moves the generator past the words used, exactly where as many draws
// one at a time would have left it. The generator itself is not touched before the commit.

// MT19937-64's tempering of a state word into an output.
inline std::uint64_t temper(std::uint64_t x) {
  x ^= (x >> 29) & 0x5555555555555555ULL;
  x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
  x ^= (x << 37) & 0xFFF7EEE000000000ULL;
  x ^= x >> 43;
  return x;
}

// The uniform that unifrand gives for the state word `raw`: (k + 0.5) × 2^-52 for the top 52
// bits k of its output. The double whose bits are 2^52's exponent with k as mantissa is 2^52 + k;
// subtracting 2^52 − 0.5 leaves k + 0.5, and every step is exact.
inline double word_uniform(std::uint64_t raw) {
  const std::uint64_t bits = (temper(raw) >> 12) | 0x4330000000000000ULL;
  double shifted;
  std::memcpy(&shifted, &bits, sizeof shifted);
  return (shifted - 4503599627370495.5) * 2.220446049250313e-16;
}

// A window of state words: word o from the generator's position (o = 0 the next one it would
// hand out) is words[first + o], for o < count.
struct WordWindow {
  const std::uint64_t* words;
  std::int64_t first;
  std::int64_t count;
};

// Storage (in words) that a window of at least n words needs.
std::int64_t window_storage(std::int64_t n);

// Twists at least n words ahead of the generator's position into storage (window_storage(n)
// words) and returns the window; the generator stays as it is (a never seeded one is seeded
// with 5489 first, as its first draw would do). n <= 0 gives the words left in the current block.
WordWindow produce_words(std::uint64_t* storage, std::int64_t n);

// Moves the generator past the first `used` words of the window (0 <= used <= count), as `used`
// draws of one word each would.
void commit_words(const WordWindow& window, std::int64_t used);

// n standard normal variates from the pairs of word window, starting at its word `offset`, made
// by the threads of a region: the stream, the order, the values and the effect on the normal
// variate's cache of normrand_pending(coordinate, polar_s, n, uniform_before). The polar
// method's acceptance of every pair of a thread's block is decided without a branch, a prefix
// count over the threads' blocks gives each accepted pair its place, and the logarithm and square
// root stay to finish_normal. On the calling thread: start() (takes a cached value); then on
// every thread id of nt of one region: count(), a barrier, place(); then on the calling thread
// words_used(), commit_words of those (and of any words before offset), and finish(), which sets
// the cache and, should the window hold too few accepted pairs, draws the rest one at a time.
//
// With uniform_before, a uniform comes before each variate (a mixture's choice of component), so
// where the pairs lie depends on which variates take the cached value: drawn one at a time, the
// words go through the automaton
//   uniform, cache empty -> pair's first word -> pair's second word -> (accepted) uniform, cache
//   full -> uniform, cache empty ...       (a rejected pair goes back to a pair's first word)
// with a variate done at each accepted pair and at each uniform drawn with the cache full. Each
// thread's count() runs the automaton over its block of words from the two states its true start
// state can be (a parity argument in rng.cpp; the two runs meet after a few words and go on as
// one), the chain of the blocks' end states gives each block its true start state and first
// variate, and place() runs its block from there, writing.
class WindowNormals {
 public:
  // Pairs a window should hold for n normals: the expected number for an acceptance of π/4 and
  // about ten standard deviations more, so that finish() almost never draws. With uniforms
  // before the variates, the window holds n words of uniforms as well (half the variates take a
  // pair of their own, on average 1/(π/4) of them).
  static std::int64_t window_pairs(std::int64_t n);
  // Entries of `counts` that start() needs per thread of the region.
  static constexpr int kCountsPerThread = 12;

  // counts: kCountsPerThread entries per thread of the region.
  void start(const WordWindow& window, std::int64_t offset, std::int64_t n, double* coordinate,
             double* polar_s, std::int64_t* counts, double* uniform_before = nullptr);
  void count(int id, int nt);
  void place(int id, int nt);
  std::int64_t words_used() const {
    if (uniform_ != nullptr) return interleaved_words_used();
    return wanted_ == 0 ? 0 : found_ ? 2 * (last_pair_ + 1) : 2 * pairs_;
  }
  void finish();

 private:
  struct Pair {
    double x, y, s;
  };
  Pair pair_at(std::int64_t word) const {
    const std::uint64_t* w = window_.words + window_.first + offset_ + word;
    const double u1 = word_uniform(w[0]), u2 = word_uniform(w[1]);
    const double x = (u1 + u1) - 1.0, y = (u2 + u2) - 1.0;
    return {x, y, x * x + y * y};
  }
  Pair pair(std::int64_t p) const { return pair_at(2 * p); }
  // A run of the draws' automaton (rng.cpp): its state, next word and variates done, and what
  // a writing run found: the last word that finished a variate, the second word of the last
  // accepted pair, the state after them and the value in the cache.
  struct Run {
    int state;
    std::int64_t word, done;
    std::int64_t last_done = -1, last_pair = -1;
    int after = 0;
    double cached_y = 0.0, cached_s = 0.0;
  };
  template <bool Write>
  void run_draws(Run& run, std::int64_t end, std::int64_t limit) const;
  void count_interleaved(int id, int nt);
  void place_interleaved(int id, int nt);
  void finish_interleaved();
  std::int64_t interleaved_words_used() const;
  WordWindow window_{};
  std::int64_t offset_ = 0, n_ = 0, cached_ = 0, wanted_ = 0, pairs_ = 0;
  double* coordinate_ = nullptr;
  double* polar_s_ = nullptr;
  double* uniform_ = nullptr;
  std::int64_t* counts_ = nullptr;
  bool found_ = false;
  int nt_ = 1;
  std::int64_t last_pair_ = 0;
  double last_y_ = 0.0, last_s_ = 0.0;
  // Interleaved uniforms: the words of the window after offset, the state before the first one
  // (1 with a value waiting in the cache), that value, and the words the variates used.
  std::int64_t words_ = 0;
  int start_state_ = 0;
  double waiting_ = 0.0;
};

// The generator and the normal variate's cache as they are now, for a call that is abandoned
// part way to put back as it found them.
struct StreamState {
  detail::GeneratorState generator;
  NormalCache normal;
};
void save_stream(StreamState* state);
void restore_stream(const StreamState& state);

}  // namespace quavlen::random

#endif  // QUAVLEN_RANDOM_RANDOM_H
