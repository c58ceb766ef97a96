#ifndef QUAVLEN_FUZZ_COMMON_H
#define QUAVLEN_FUZZ_COMMON_H

// Shared pieces of the libFuzzer targets: decoding of int32 and double arguments over their whole
// range, caller arrays of exactly the size the argument list gives them, bit-exact comparison and
// a probe of the generator's state.
//
// The targets run under AddressSanitizer, so an array allocated at its exact size turns any read
// or write past its end into a report. Each target bounds the work of one call by shrinking a size
// whose call would run (not one whose scratch request the heap refuses), so that an execution
// takes milliseconds. A property that does not hold aborts through require(), which libFuzzer
// reports as a crash with the input that caused it.

#include <cfloat>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/core.h"
#include "random/random.h"
#include "random/generator_snapshot.h"

namespace quavlen_fuzz {

// The largest scratch request that the heap grants in a fuzz run (ASAN_OPTIONS sets
// max_allocation_size_mb to the same value); a larger request fails at once.
constexpr std::int64_t kHeapLimitBytes = std::int64_t{64} << 20;
// Work units (roughly inner-loop iterations) above which a call that would run is shrunk.
constexpr double kWorkLimit = 1e6;

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// With QUAVLEN_FUZZ_VERBOSE set, every target prints the arguments it decoded (to turn a crash
// input into a native test).
inline bool verbose() {
  static const bool on = std::getenv("QUAVLEN_FUZZ_VERBOSE") != nullptr;
  return on;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A bit pattern no routine writes: a NaN whose payload marks an element the call left alone.
inline double sentinel() {
  const std::uint64_t bits = 0x7ff4c0ffee15deadULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline bool is_sentinel(double d) { return same_bits(d, sentinel()); }

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  // An int32: an edge value, a flag value or a neighbour of one, any 32-bit pattern, or a value
  // in 0..small_max, chosen by the input.
  int int32(std::initializer_list<int> flags, int small_max) {
    static const int edges[] = {INT_MIN, INT_MIN + 1, -1000000, -65536, -3, -2, -1, 0, 1, 2, 3,
                                4, 5, 7, 8, 16, 255, 256, 65535, 65536, 1 << 20, 1 << 27,
                                1 << 28, 1 << 30, INT_MAX - 1, INT_MAX};
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
        return edges[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(edges) - 1)];
      case 2:
        if (flags.size() != 0) {
          const int f = flags.begin()[in_.ConsumeIntegralInRange<std::size_t>(0, flags.size() - 1)];
          const int step = in_.ConsumeIntegralInRange<int>(-1, 1);
          if ((step < 0 && f == INT_MIN) || (step > 0 && f == INT_MAX)) return f;
          return f + step;
        }
        return in_.ConsumeIntegral<int>();
      case 3:
        return in_.ConsumeIntegral<int>();
      default:
        return in_.ConsumeIntegralInRange<int>(0, small_max);
    }
  }

  // A size that also gives a caller array its length: negative edge values, or 0..small_max
  // (the harness must be able to allocate what the argument list asks for).
  int size(int small_max) {
    static const int negative[] = {INT_MIN, INT_MIN + 1, -65536, -2, -1};
    if (in_.ConsumeIntegralInRange<int>(0, 9) == 0)
      return negative[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(negative) - 1)];
    return in_.ConsumeIntegralInRange<int>(0, small_max);
  }

  // A double: an edge value (zeros, NaN, infinities, +-1e30 and their neighbours, denormals,
  // extremes), any 64-bit pattern, or an ordinary value in [lo, hi].
  double real(double lo, double hi) {
    static const double edges[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 1e30, -1e30,
        std::nextafter(1e30, 0.0), std::nextafter(1e30, HUGE_VAL), std::nextafter(-1e30, 0.0),
        std::nextafter(-1e30, -HUGE_VAL), std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(), DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX,
        1e-300, 1e300, 1e-8, 1e8, DBL_EPSILON, 1.0 - DBL_EPSILON / 2};
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1:
        return edges[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(edges) - 1)];
      case 2: {
        const std::uint64_t bits = in_.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      default:
        return lo + (hi - lo) * in_.ConsumeProbability<double>();
    }
  }

  // A series of n values: either every value decoded by real(), or a random walk drawn from a
  // seed with an occasional decoded value in it (the data a model is fitted to in practice).
  void series(double* y, std::int64_t n) {
    if (n <= 0) return;
    if (in_.ConsumeBool()) {
      for (std::int64_t i = 0; i < n; ++i) y[i] = real(-1e3, 1e3);
      return;
    }
    std::uint64_t s = in_.ConsumeIntegral<std::uint64_t>() | 1;
    const double scale = real(0.0, 10.0);
    const int specials = in_.ConsumeIntegralInRange<int>(0, 3);
    double level = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double u = static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
      level += u;
      y[i] = level + scale * std::sin(0.3 * static_cast<double>(i)) + u;
    }
    for (int k = 0; k < specials; ++k)
      y[in_.ConsumeIntegralInRange<std::int64_t>(0, n - 1)] = real(-1e3, 1e3);
  }

  bool flag() { return in_.ConsumeBool(); }
  int pick(int lo, int hi) { return in_.ConsumeIntegralInRange<int>(lo, hi); }
  std::uint64_t word() { return in_.ConsumeIntegral<std::uint64_t>(); }

 private:
  FuzzedDataProvider in_;
};

// A caller array of exactly n elements (none for n <= 0), so that AddressSanitizer reports any
// access past either end. Filled with the sentinel unless given values.
template <class T>
class CallerArray {
 public:
  explicit CallerArray(std::int64_t n) : n_(n > 0 ? n : 0), data_(new T[static_cast<std::size_t>(n_)]) {
    for (std::int64_t i = 0; i < n_; ++i) data_[i] = filler();
  }
  ~CallerArray() { delete[] data_; }
  CallerArray(const CallerArray&) = delete;
  CallerArray& operator=(const CallerArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::int64_t size() const { return n_; }
  T& operator[](std::int64_t i) { return data_[i]; }
  const T& operator[](std::int64_t i) const { return data_[i]; }

  std::vector<T> copy() const { return std::vector<T>(data_, data_ + n_); }
  bool equals(const std::vector<T>& v) const {
    return static_cast<std::int64_t>(v.size()) == n_ &&
           (n_ == 0 || std::memcmp(v.data(), data_, static_cast<std::size_t>(n_) * sizeof(T)) == 0);
  }
  bool equals(const CallerArray& other) const {
    return other.n_ == n_ &&
           (n_ == 0 || std::memcmp(other.data_, data_, static_cast<std::size_t>(n_) * sizeof(T)) == 0);
  }
  bool untouched() const {
    for (std::int64_t i = 0; i < n_; ++i)
      if (!same_bits(static_cast<double>(data_[i]), static_cast<double>(filler()))) return false;
    return true;
  }
  // Number of elements still holding the sentinel.
  std::int64_t untouched_count() const {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n_; ++i) c += is_sentinel(static_cast<double>(data_[i]));
    return c;
  }

 private:
  static T filler() {
    if constexpr (std::is_floating_point_v<T>)
      return sentinel();
    else
      return static_cast<T>(0x5eed1e55);
  }
  std::int64_t n_;
  T* data_;
};

// The generator's state before a call, and whether a call left it as it was: the normal variate's
// cache (filled or empty) and the next raw outputs must be those of the prepared state.
class RandomProbe {
 public:
  RandomProbe(std::uint64_t seed, bool cached) : seed_(seed), cached_(cached) {}
  void prepare() const {
    quavlen::random::mtinit(seed_);
    quavlen::random::mtnext();
    quavlen::random::NormalCache cache;
    if (cached_) {
      cache.cached = 1;
      cache.radius = 1.25;
      cache.second = -0.375;
    }
    quavlen::test::set_normal_cache(cache);
  }
  // Draws from the generator: call only when the state is no longer needed.
  bool untouched() const {
    const quavlen::random::NormalCache seen = quavlen::test::normal_cache();
    const std::uint64_t w1 = quavlen::random::mtnext(), w2 = quavlen::random::mtnext();
    prepare();
    const quavlen::random::NormalCache want = quavlen::test::normal_cache();
    const std::uint64_t r1 = quavlen::random::mtnext(), r2 = quavlen::random::mtnext();
    return seen.cached == want.cached && same_bits(seen.radius, want.radius) &&
           same_bits(seen.second, want.second) && w1 == r1 && w2 == r2;
  }

 private:
  std::uint64_t seed_;
  bool cached_;
};

// Called once from LLVMFuzzerInitialize: a default of `threads` OpenMP threads, whatever the
// machine has, so that calls can ask for several.
inline void set_default_threads(int threads) {
#ifdef _OPENMP
  omp_set_num_threads(threads);
#else
  (void)threads;
#endif
}

inline void set_call_threads(int n) {
  const std::string value = std::to_string(n);
  setenv("QUAVLEN_NUM_THREADS", value.c_str(), 1);
}

}  // namespace quavlen_fuzz

#endif  // QUAVLEN_FUZZ_COMMON_H
