#ifndef QUAVLEN_RANDOM_RANDOM_H
#define QUAVLEN_RANDOM_RANDOM_H

// The library's one random-number generator: a process-wide 64-bit Mersenne Twister (MT19937-64)
// with the single-word seeding, and the uniform, normal and Cauchy variates drawn from it. The
// generator and the normal variate's cache are shared, unlocked state: use them only on the
// calling thread, outside every parallel region.

#include <cmath>
#include <cstdint>
#include <ctime>

namespace quavlen::random {

// Seeds the generator from *seed (only read). A seed >= 0 is used as it is; a negative seed is
// replaced by the sum of the eight fields of the local date and time (see clock_seed). The normal
// variate's cache is left as it is.
void initseed(const int* seed);

// Sets the generator from the 64-bit seed word s (published single-word initialisation).
void mtinit(std::uint64_t s);

// Next tempered 64-bit output. A generator that was never seeded starts from seed 5489.
std::uint64_t mtnext();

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

// Cauchy with centre 0 and scale c: tan(u × 3.1415926535) × c for one fresh uniform u. NaN c gives
// NaN; the uniform is drawn in every case.
double cauchyrand(double c);

// Sum, as int32, of year, month, day, offset from UTC in minutes, hour, minute, second and
// millisecond of the local date and time now: the seed that a negative seed stands for.
std::int32_t clock_seed();

// Offset of local time from UTC in minutes, from the broken-down local and UTC forms of one
// instant: the difference of the two as calendar times (the dates differ by at most a day),
// truncated towards zero. The same value as tm_gmtoff / 60 where struct tm has that field.
std::int32_t utc_offset_minutes(const std::tm& local, const std::tm& utc);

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

// The process-wide state itself. Only rng.cpp works on it; the tests save and restore it whole.
extern GeneratorState generator;
extern NormalCache normal;

}  // namespace detail

// The generator and the normal variate's cache as they are now, for a call that is abandoned
// part way to put back as it found them.
struct StreamState {
  detail::GeneratorState generator;
  NormalCache normal;
};
inline void save_stream(StreamState* state) {
  state->generator = detail::generator;
  state->normal = detail::normal;
}
inline void restore_stream(const StreamState& state) {
  detail::generator = state.generator;
  detail::normal = state.normal;
}

}  // namespace quavlen::random

#endif  // QUAVLEN_RANDOM_RANDOM_H
