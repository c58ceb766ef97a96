#ifndef QUAVLEN_RANDOM_TWIST_H
#define QUAVLEN_RANDOM_TWIST_H

// MT19937-64's twist, the serial part of the generator, in a portable form and, on x86-64, an
// AVX2 form that rng.cpp chooses at run time when the processor has it. Both are integer
// operations only, so they give the same words bit for bit; the uniforms formed with AVX2 are one
// subtraction and one multiplication a value, as in word_uniform, and IEEE arithmetic rounds each
// lane as it rounds the scalar. The functions have internal linkage: rng.cpp builds them at -O3
// whatever the package's flags, and the benchmark builds them again at another level.
//
// The twist is the recurrence x[k + 312] = f(x[k], x[k + 1], x[k + 156]) over the stream of state
// words: four consecutive words depend on words at least 156 before them, so four lanes at a
// time compute exactly what one at a time computes.

#include <cstdint>
#include <cstring>

#include "random/random.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUAVLEN_TWIST_AVX2 1
#include <immintrin.h>
#endif

namespace quavlen::random::twist {
namespace {

constexpr int kWords = detail::kWords;
constexpr int kMiddle = 156;
constexpr std::uint64_t kUpperMask = 0xFFFFFFFF80000000ULL;
constexpr std::uint64_t kLowerMask = 0x7FFFFFFFULL;
constexpr std::uint64_t kTwist = 0xB5026F5AA96619E9ULL;

inline std::uint64_t twisted(std::uint64_t word, std::uint64_t next, std::uint64_t far) {
  const std::uint64_t y = (word & kUpperMask) | (next & kLowerMask);
  return far ^ (y >> 1) ^ ((0 - (y & 1)) & kTwist);
}

// The block after `previous`, written to `next` (another array): the published twist, where the
// words of lower index are replaced before later ones read them.
inline void block_after_plain(const std::uint64_t* previous, std::uint64_t* next) {
  for (int i = 0; i < kWords - kMiddle; ++i)
    next[i] = twisted(previous[i], previous[i + 1], previous[i + kMiddle]);
  for (int i = kWords - kMiddle; i < kWords - 1; ++i)
    next[i] = twisted(previous[i], previous[i + 1], next[i + kMiddle - kWords]);
  next[kWords - 1] = twisted(previous[kWords - 1], next[0], next[kMiddle - 1]);
}

// The same in place, as the published code writes it.
inline void in_place_plain(std::uint64_t* mt) {
  for (int i = 0; i < kWords - kMiddle; ++i) mt[i] = twisted(mt[i], mt[i + 1], mt[i + kMiddle]);
  for (int i = kWords - kMiddle; i < kWords - 1; ++i)
    mt[i] = twisted(mt[i], mt[i + 1], mt[i + kMiddle - kWords]);
  mt[kWords - 1] = twisted(mt[kWords - 1], mt[0], mt[kMiddle - 1]);
}

#ifdef QUAVLEN_TWIST_AVX2

__attribute__((target("avx2"))) inline __m256i twisted4(__m256i word, __m256i next, __m256i far) {
  const __m256i y =
      _mm256_or_si256(_mm256_and_si256(word, _mm256_set1_epi64x(static_cast<long long>(kUpperMask))),
                      _mm256_and_si256(next, _mm256_set1_epi64x(static_cast<long long>(kLowerMask))));
  const __m256i odd = _mm256_sub_epi64(_mm256_setzero_si256(),
                                       _mm256_and_si256(y, _mm256_set1_epi64x(1)));
  const __m256i mix = _mm256_and_si256(odd, _mm256_set1_epi64x(static_cast<long long>(kTwist)));
  return _mm256_xor_si256(far, _mm256_xor_si256(_mm256_srli_epi64(y, 1), mix));
}

__attribute__((target("avx2"))) inline __m256i load4(const std::uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store4(std::uint64_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// block_after_plain four words at a time. The first loop covers the 156 words that read only
// `previous` (39 groups); the second the words that read next[i - 156], up to the group that
// would read previous[312]; the last four words one at a time.
__attribute__((target("avx2"))) inline void block_after_avx2(const std::uint64_t* previous,
                                                            std::uint64_t* next) {
  int i = 0;
  for (; i < kWords - kMiddle; i += 4)
    store4(next + i, twisted4(load4(previous + i), load4(previous + i + 1),
                              load4(previous + i + kMiddle)));
  for (; i + 4 < kWords; i += 4)
    store4(next + i, twisted4(load4(previous + i), load4(previous + i + 1),
                              load4(next + i + kMiddle - kWords)));
  for (; i < kWords - 1; ++i)
    next[i] = twisted(previous[i], previous[i + 1], next[i + kMiddle - kWords]);
  next[kWords - 1] = twisted(previous[kWords - 1], next[0], next[kMiddle - 1]);
}

// in_place_plain four words at a time: each group loads the words it reads before it stores, and
// the word after a group is replaced only by the next group, after it was read.
__attribute__((target("avx2"))) inline void in_place_avx2(std::uint64_t* mt) {
  int i = 0;
  for (; i < kWords - kMiddle; i += 4)
    store4(mt + i, twisted4(load4(mt + i), load4(mt + i + 1), load4(mt + i + kMiddle)));
  for (; i + 4 < kWords; i += 4)
    store4(mt + i, twisted4(load4(mt + i), load4(mt + i + 1), load4(mt + i + kMiddle - kWords)));
  for (; i < kWords - 1; ++i) mt[i] = twisted(mt[i], mt[i + 1], mt[i + kMiddle - kWords]);
  mt[kWords - 1] = twisted(mt[kWords - 1], mt[0], mt[kMiddle - 1]);
}

// word_uniform of n words (n a multiple of 4), four at a time: temper, the top 52 bits under
// 2^52's exponent, then (2^52 + k − (2^52 − 0.5)) × 2^-52 as two rounded operations (the
// subtraction is exact, the product a power-of-two scaling).
__attribute__((target("avx2"))) inline void word_uniforms_avx2(const std::uint64_t* words,
                                                              double* u, int n) {
  const __m256i m1 = _mm256_set1_epi64x(0x5555555555555555LL);
  const __m256i m2 = _mm256_set1_epi64x(0x71D67FFFEDA60000LL);
  const __m256i m3 = _mm256_set1_epi64x(static_cast<long long>(0xFFF7EEE000000000ULL));
  const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d shift = _mm256_set1_pd(4503599627370495.5);
  const __m256d scale = _mm256_set1_pd(2.220446049250313e-16);
  for (int i = 0; i < n; i += 4) {
    __m256i x = load4(words + i);
    x = _mm256_xor_si256(x, _mm256_and_si256(_mm256_srli_epi64(x, 29), m1));
    x = _mm256_xor_si256(x, _mm256_and_si256(_mm256_slli_epi64(x, 17), m2));
    x = _mm256_xor_si256(x, _mm256_and_si256(_mm256_slli_epi64(x, 37), m3));
    x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 43));
    const __m256d shifted =
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(x, 12), exponent));
    _mm256_storeu_pd(u + i, _mm256_mul_pd(_mm256_sub_pd(shifted, shift), scale));
  }
}
__attribute__((target("avx2"))) inline void uniforms_avx2(const std::uint64_t* mt, double* u) {
  word_uniforms_avx2(mt, u, kWords);
}

// Bit i (i < n, n a multiple of 4) set when the polar method accepts the pair of uniforms
// (u[i], u[i + 1]): x = 2u − 1, y likewise, x·x + y·y < 1, each operation rounded on its own as
// the scalar code rounds it (no fused multiply-add exists in this target). Reads u[0..n].
__attribute__((target("avx2"))) inline std::uint64_t accepted_pairs_avx2(const double* u, int n) {
  const __m256d one = _mm256_set1_pd(1.0);
  std::uint64_t bits = 0;
  for (int i = 0; i < n; i += 4) {
    const __m256d u1 = _mm256_loadu_pd(u + i), u2 = _mm256_loadu_pd(u + i + 1);
    const __m256d x = _mm256_sub_pd(_mm256_add_pd(u1, u1), one);
    const __m256d y = _mm256_sub_pd(_mm256_add_pd(u2, u2), one);
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
    const int mask = _mm256_movemask_pd(_mm256_cmp_pd(s, one, _CMP_LT_OQ));
    bits |= static_cast<std::uint64_t>(mask) << i;
  }
  return bits;
}

// A block copied to `to` with non-temporal stores where `to` is 32-byte aligned: the words go to
// memory without displacing the cache, for a window larger than the cache. The caller fences
// (_mm_sfence) before another thread reads them.
__attribute__((target("avx2"))) inline void stream_block_avx2(std::uint64_t* to,
                                                             const std::uint64_t* from) {
  int i = 0;
  for (; i < kWords && (reinterpret_cast<std::uintptr_t>(to + i) & 31) != 0; ++i) to[i] = from[i];
  for (; i + 4 <= kWords; i += 4)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), load4(from + i));
  for (; i < kWords; ++i) to[i] = from[i];
}

#endif  // QUAVLEN_TWIST_AVX2

}  // namespace
}  // namespace quavlen::random::twist

#endif  // QUAVLEN_RANDOM_TWIST_H
