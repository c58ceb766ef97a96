// The process-wide MT19937-64 generator, its seeding, and the variates drawn from it.

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/constants.h"
#include "core/core.h"
#include "random/random.h"
#include "random/random_testing.h"

// The twist at -O3 whatever the package is built with (R builds at -O2, where the portable loops
// cost about twice as much a word). The twist is integer arithmetic; fp-contract=off is repeated
// so that no floating-point expression of the header could be contracted either.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O3", "fp-contract=off")
#endif
#include "random/twist.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

namespace quavlen::random {

detail::GeneratorState detail::generator;
NormalCache detail::normal;

void save_stream(StreamState* saved) {
  saved->generator = detail::generator;
  saved->normal = detail::normal;
}
void restore_stream(const StreamState& saved) {
  detail::generator = saved.generator;
  detail::normal = saved.normal;
}

namespace {

// MT19937-64 with its published parameters. The words are regenerated a block of 312 at a time;
// each regeneration also forms the uniform of every word of the new block, so that a uniform draw
// is one load. std::mt19937_64 produces the same words, but its regeneration branches on the low
// bit of each word and costs about three times as much per output, which the particle filters
// feel at a million particles. The twist itself is in twist.h.
using detail::kWords;
constexpr int kNeverSeeded = kWords + 1;

detail::GeneratorState& state = detail::generator;
NormalCache& normal = detail::normal;

bool processor_has_avx2() {
#ifdef QUAVLEN_TWIST_AVX2
  __builtin_cpu_init();  // may run before the constructors that would have called it
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// The uniform (k + 0.5) × 2^-52 of every word of the block (word_uniform).
void form_uniforms() {
#ifdef QUAVLEN_TWIST_AVX2
  if (detail::use_avx2_twist) {
    twist::uniforms_avx2(state.mt, state.uniform);
    return;
  }
#endif
  for (int i = 0; i < kWords; ++i) state.uniform[i] = word_uniform(state.mt[i]);
}

// The published twist in place, words of lower index replaced before later ones read them, then
// the uniforms of the new block.
void regenerate() {
  if (state.mti == kNeverSeeded) mtinit(5489);
#ifdef QUAVLEN_TWIST_AVX2
  if (detail::use_avx2_twist)
    twist::in_place_avx2(state.mt);
  else
#endif
    twist::in_place_plain(state.mt);
  form_uniforms();
  state.mti = 0;
}

inline double next_uniform() {
  if (state.mti >= kWords) regenerate();
  return state.uniform[state.mti++];
}

}  // namespace

bool detail::avx2_twist_available() { return processor_has_avx2(); }
std::int64_t detail::streamed_window = std::int64_t{1} << 20;
bool detail::use_avx2_twist = processor_has_avx2();

void detail::twist_block(const std::uint64_t* previous, std::uint64_t* next, bool avx2) {
#ifdef QUAVLEN_TWIST_AVX2
  if (avx2) {
    twist::block_after_avx2(previous, next);
    return;
  }
#else
  (void)avx2;
#endif
  twist::block_after_plain(previous, next);
}

void mtinit(std::uint64_t s) {
  std::uint64_t* mt = state.mt;
  mt[0] = s;
  for (int i = 1; i < kWords; ++i) {
    const std::uint64_t previous = mt[i - 1];
    mt[i] = 6364136223846793005ULL * (previous ^ (previous >> 62)) + static_cast<std::uint64_t>(i);
  }
  state.mti = kWords;
}

namespace {

// The broken-down local and UTC forms of t: localtime_s and gmtime_s on Windows, the reentrant
// POSIX functions elsewhere.
void broken_down(std::time_t t, std::tm* local, std::tm* utc) {
#ifdef _WIN32
  localtime_s(local, &t);
  gmtime_s(utc, &t);
#else
  localtime_r(&t, local);
  gmtime_r(&t, utc);
#endif
}

}  // namespace

std::int32_t utc_offset_minutes(const std::tm& local, const std::tm& utc) {
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const long seconds = ((days * 24 + (local.tm_hour - utc.tm_hour)) * 60 +
                        (local.tm_min - utc.tm_min)) * 60 +
                       (local.tm_sec - utc.tm_sec);
  return static_cast<std::int32_t>(seconds / 60);
}

std::int32_t clock_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  std::tm local{}, utc{};
  broken_down(static_cast<std::time_t>(seconds.count()), &local, &utc);
  const std::int32_t fields[8] = {static_cast<std::int32_t>(local.tm_year + 1900),
                                  static_cast<std::int32_t>(local.tm_mon + 1),
                                  static_cast<std::int32_t>(local.tm_mday),
                                  utc_offset_minutes(local, utc),
                                  static_cast<std::int32_t>(local.tm_hour),
                                  static_cast<std::int32_t>(local.tm_min),
                                  static_cast<std::int32_t>(local.tm_sec),
                                  static_cast<std::int32_t>(millis.count())};
  // The fields are small, so the int32 sum cannot overflow; unsigned arithmetic keeps it defined.
  std::uint32_t sum = 0;
  for (std::int32_t f : fields) sum += static_cast<std::uint32_t>(f);
  return static_cast<std::int32_t>(sum);
}

void initseed(const int* seed) {
  const std::int32_t s = *seed >= 0 ? *seed : clock_seed();
  // Widened with its sign: a negative clock sum becomes the 64-bit two's complement word.
  mtinit(static_cast<std::uint64_t>(static_cast<std::int64_t>(s)));
}

double unifrand() { return next_uniform(); }

void unifrand_fill(double* u, std::int64_t n) {
  std::int64_t j = 0;
  while (j < n) {
    if (state.mti >= kWords) regenerate();
    const std::int64_t left = n - j, available = kWords - state.mti;
    const int take = static_cast<int>(left < available ? left : available);
    std::memcpy(u + j, state.uniform + state.mti, sizeof(double) * static_cast<std::size_t>(take));
    state.mti += take;
    j += take;
  }
}

namespace {

// One pair of the polar method: uniforms drawn two by two until the point (x, y) lies inside the
// unit circle. Every pair tried leaves its y in the cache's `second`; returns x and s = x² + y².
double draw_polar_pair(double* s_out) {
  double x, s;
  do {
    const double u1 = next_uniform();
    x = (u1 + u1) - 1.0;
    const double u2 = next_uniform();
    normal.second = (u2 + u2) - 1.0;
    s = x * x + normal.second * normal.second;
  } while (!(s < 1.0));
  *s_out = s;
  return x;
}

// Fills coordinate/polar_s from index j while at least two values are wanted, two per accepted
// pair (x, then y), drawing pairs from the current block only; returns the new j. A rejected
// pair's values are written too and overwritten by the next pair, so acceptance moves the index
// instead of steering a branch. Leaves the y of the last pair tried in the cache's `second`.
std::int64_t accepted_pairs_in_block(double* coordinate, double* polar_s, std::int64_t j,
                                     std::int64_t n) {
  const double* uniform = state.uniform;
  int i = state.mti;
  double y = normal.second;
  while (j + 2 <= n && i + 2 <= kWords) {
    const double u1 = uniform[i], u2 = uniform[i + 1];
    i += 2;
    const double x = (u1 + u1) - 1.0;
    y = (u2 + u2) - 1.0;
    const double s = x * x + y * y;
    coordinate[j] = x;
    coordinate[j + 1] = y;
    polar_s[j] = s;
    polar_s[j + 1] = s;
    j += s < 1.0 ? 2 : 0;
  }
  state.mti = i;
  normal.second = y;
  return j;
}

}  // namespace

double take_waiting_normal() {
  if (normal.cached <= 0) return quiet_nan;
  normal.cached = 0;
  return normal.second * normal.radius;
}

double normrand(double sd) {
  if (normal.cached > 0) {
    normal.cached = 0;
    return (normal.second * normal.radius) * sd;
  }
  double s;
  const double x = draw_polar_pair(&s);
  normal.radius = polar_radius(s);
  normal.cached = 1;
  return (normal.radius * x) * sd;
}

namespace {

// The pending normals with a uniform drawn just before each of them, as a caller alternating
// unifrand() and normrand(1.0) would: each variate takes the cache's y when it is full,
// otherwise the x of a new accepted pair, its y to the cache. True when a pair was drawn,
// *pair_s_out then the last pair's s.
bool pending_after_uniforms(double* coordinate, double* polar_s, std::int64_t n,
                            double* uniform_before, double* pair_s_out) {
  bool drew_pair = false;
  double pair_s = 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    uniform_before[j] = next_uniform();
    if (normal.cached > 0) {
      normal.cached = 0;
      if (drew_pair) {
        coordinate[j] = normal.second;
        polar_s[j] = pair_s;
      } else {  // left by an earlier call: its factor is already known
        coordinate[j] = normal.second * normal.radius;
        polar_s[j] = 0.0;
      }
    } else {
      coordinate[j] = draw_polar_pair(&pair_s);
      polar_s[j] = pair_s;
      drew_pair = true;
      normal.cached = 1;
    }
  }
  *pair_s_out = pair_s;
  return drew_pair;
}

// Without interleaved uniforms the pairs follow one another in the stream: the cached value (if
// any) first, then both coordinates of each accepted pair, the last pair's y staying in the
// cache when n leaves it over. True when a pair was drawn, *pair_s_out then the last pair's s.
bool pending_in_pairs(double* coordinate, double* polar_s, std::int64_t n, double* pair_s_out) {
  bool drew_pair = false;
  double pair_s = 0.0;
  std::int64_t j = 0;
  if (normal.cached > 0) {
    normal.cached = 0;
    coordinate[0] = normal.second * normal.radius;
    polar_s[0] = 0.0;
    j = 1;
  }
  while (j < n) {
    if (j + 2 <= n) {
      if (state.mti + 2 > kWords) {
        // A pair straddles the end of the block, or the block is used up.
        coordinate[j] = draw_polar_pair(&pair_s);
        coordinate[j + 1] = normal.second;
        polar_s[j] = polar_s[j + 1] = pair_s;
        j += 2;
        drew_pair = true;
      } else {
        const std::int64_t before = j;
        j = accepted_pairs_in_block(coordinate, polar_s, j, n);
        if (j > before) {
          drew_pair = true;
          pair_s = polar_s[j - 1];
        }
      }
    } else {  // one value left: x of a new pair, y to the cache
      coordinate[j] = draw_polar_pair(&pair_s);
      polar_s[j] = pair_s;
      normal.cached = 1;
      drew_pair = true;
      ++j;
    }
  }
  *pair_s_out = pair_s;
  return drew_pair;
}

}  // namespace

void normrand_pending(double* coordinate, double* polar_s, std::int64_t n,
                      double* uniform_before) {
  if (n <= 0) return;
  double pair_s = 0.0;
  const bool drew_pair =
      uniform_before != nullptr
          ? pending_after_uniforms(coordinate, polar_s, n, uniform_before, &pair_s)
          : pending_in_pairs(coordinate, polar_s, n, &pair_s);
  // The cache keeps the factor of the last pair drawn, as normrand leaves it.
  if (drew_pair) normal.radius = polar_radius(pair_s);
}

std::int64_t window_storage(std::int64_t n) {
  const std::int64_t blocks = n > 0 ? (n + kWords - 1) / kWords : 0;
  return kWords * (blocks + 2);
}

// The current block first, then the blocks after it: word o is words[mti + o]. Each block is
// twisted from the one before it; a window large enough to be streamed is twisted in a ring of two
// blocks that stays in the first-level cache, each block then copied out with non-temporal
// stores, so the twist never reads back from the window.
WordWindow produce_words(std::uint64_t* storage, std::int64_t n) {
  if (state.mti == kNeverSeeded) mtinit(5489);
  std::memcpy(storage, state.mt, sizeof state.mt);
  const std::int64_t first = state.mti;
  std::int64_t end = kWords;  // storage words made so far
  const bool avx2 = detail::use_avx2_twist;
#ifdef QUAVLEN_TWIST_AVX2
  if (avx2 && n - (end - first) >= detail::streamed_window) {
    alignas(32) std::uint64_t ring[2][kWords];
    const std::uint64_t* previous = state.mt;
    int slot = 0;
    while (end - first < n) {
      twist::block_after_avx2(previous, ring[slot]);
      twist::stream_block_avx2(storage + end, ring[slot]);
      previous = ring[slot];
      slot ^= 1;
      end += kWords;
    }
    _mm_sfence();  // the streamed words reach memory before any thread is told to read them
    return {storage, first, end - first};
  }
#endif
  while (end - first < n) {
    detail::twist_block(storage + end - kWords, storage + end, avx2);
    end += kWords;
  }
  return {storage, first, end - first};
}

void commit_words(const WordWindow& window, std::int64_t used) {
  if (used <= 0) return;
  const std::int64_t last = window.first + used - 1;
  const std::int64_t block = last / kWords;
  if (block > 0) {
    std::memcpy(state.mt, window.words + block * kWords, sizeof state.mt);
    form_uniforms();
  }
  state.mti = static_cast<int>(last % kWords) + 1;
}

std::int64_t WindowNormals::window_pairs(std::int64_t n) {
  const double wanted = static_cast<double>(n / 2 + 1);
  return static_cast<std::int64_t>(wanted * 1.2733 + 6.0 * std::sqrt(wanted)) + 32;
}

void WindowNormals::start(const WordWindow& window, std::int64_t offset, std::int64_t n,
                          double* coordinate, double* polar_s, std::int64_t* counts,
                          double* uniform_before) {
  window_ = window;
  offset_ = offset;
  n_ = n > 0 ? n : 0;
  coordinate_ = coordinate;
  polar_s_ = polar_s;
  uniform_ = uniform_before;
  counts_ = counts;
  cached_ = 0;
  if (uniform_ != nullptr) {
    // The cache is left to finish(): the first variate takes the waiting value after its uniform.
    const std::int64_t available = window.count - offset;
    words_ = available < 0 ? 0 : available;
    start_state_ = normal.cached > 0 ? 1 : 0;
    waiting_ = normal.second * normal.radius;
    return;
  }
  if (n_ > 0 && normal.cached > 0) {  // left by an earlier draw: its factor is already known
    normal.cached = 0;
    coordinate[0] = normal.second * normal.radius;
    polar_s[0] = 0.0;
    cached_ = 1;
  }
  wanted_ = (n_ - cached_ + 1) / 2;
  const std::int64_t available = (window.count - offset) / 2;
  pairs_ = available < 0 ? 0 : available;
  found_ = wanted_ == 0;
}

void WindowNormals::count(int id, int nt) {
  if (uniform_ != nullptr) {
    count_interleaved(id, nt);
    return;
  }
  const Block mine = static_block(pairs_, id, nt);
  std::int64_t accepted = 0;
  for (std::int64_t p = mine.begin; p < mine.end; ++p) accepted += pair(p).s < 1.0;
  counts_[id] = accepted;
  if (id == 0) nt_ = nt;
}

// Accepted pair r (0-based, in stream order) gives normals cached + 2r (x) and cached + 2r + 1
// (y), while they are wanted; the y of the last one wanted goes to the cache when n leaves it
// over.
void WindowNormals::place(int id, int nt) {
  if (uniform_ != nullptr) {
    place_interleaved(id, nt);
    return;
  }
  std::int64_t rank = 0;
  for (int u = 0; u < id; ++u) rank += counts_[u];
  if (rank >= wanted_) return;
  const Block mine = static_block(pairs_, id, nt);
  for (std::int64_t p = mine.begin; p < mine.end && rank < wanted_; ++p) {
    const Pair q = pair(p);
    if (!(q.s < 1.0)) continue;
    const std::int64_t j = cached_ + 2 * rank;
    coordinate_[j] = q.x;
    polar_s_[j] = q.s;
    if (j + 1 < n_) {
      coordinate_[j + 1] = q.y;
      polar_s_[j + 1] = q.s;
    }
    if (++rank == wanted_) {
      found_ = true;
      last_pair_ = p;
      last_y_ = q.y;
      last_s_ = q.s;
    }
  }
}

void WindowNormals::finish() {
  if (uniform_ != nullptr) {
    finish_interleaved();
    return;
  }
  if (wanted_ == 0) return;
  if (found_) {
    normal.cached = (n_ - cached_) % 2;
    normal.second = last_y_;
    normal.radius = polar_radius(last_s_);
    return;
  }
  // Too few accepted pairs: every pair of the window was tried; the rest come from the stream.
  std::int64_t accepted = 0;
  for (int u = 0; u < nt_; ++u) accepted += counts_[u];
  const std::int64_t filled = cached_ + 2 * accepted;
  normrand_pending(coordinate_ + filled, polar_s_ + filled, n_ - filled);
}

// ---- Uniforms before the variates ----------------------------------------------------------------
// The automaton's states at a word of the window: the word is a variate's uniform with the cache
// empty or full, or the first or second word of a pair. A variate is done at a uniform drawn with
// the cache full (it takes the cached y) and at an accepted pair (it takes x, y goes to the
// cache).
namespace {

enum AutomatonState : int { kUniform = 0, kUniformCached = 1, kFirstWord = 2, kSecondWord = 3 };
constexpr int kStates = 4;

// Per thread of the region, in counts: the end state and the variates done over the thread's
// block from each start state, then what place() found: the last word that finished a variate
// (-1: none), the second word of the last accepted pair that one did, and the state after it.
constexpr int kEndState = 0, kDone = kStates, kLastDone = 2 * kStates, kLastPair = kLastDone + 1,
              kStateAfter = kLastPair + 1;
static_assert(kStateAfter < WindowNormals::kCountsPerThread, "counts per thread");

inline int count_trailing_zeros(std::uint64_t m) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctzll(m);
#else
  int n = 0;
  while ((m & 1) == 0) {
    m >>= 1;
    ++n;
  }
  return n;
#endif
}

// The uniforms of 64 words of the window from word `base` on and of the word after them, and the
// polar method's acceptance of each pair of consecutive words among them, formed 64 at a time
// (four at a time with AVX2) for a run of the automaton, which then reads each word's uniform
// once instead of tempering it where it needs it.
class WindowUniforms {
 public:
  static constexpr int kSpan = 64;
  WindowUniforms(const std::uint64_t* words, std::int64_t count) : w_(words), count_(count) {}
  // Makes words o and o + 1 readable (o + 1 when the window has it).
  void cover(std::int64_t o) {
    if (o < base_ || o >= base_ + kSpan) fill(o);
  }
  double uniform(std::int64_t o) const { return u_[o - base_]; }
  // The first accepted pair among those at o, o + 2, ... within the span covered (o covered),
  // or -1.
  std::int64_t first_accepted(std::int64_t o) const {
    const std::uint64_t m = (bits_ >> (o - base_)) & 0x5555555555555555ULL;
    return m == 0 ? -1 : o + count_trailing_zeros(m);
  }
  std::int64_t span_end() const { return base_ + kSpan; }
  // The pair (x, y) of words o and o + 1 and its squared radius, as WindowNormals::pair_at.
  void pair(std::int64_t o, double* x, double* y, double* s) const {
    const double u1 = u_[o - base_], u2 = u_[o - base_ + 1];
    *x = (u1 + u1) - 1.0;
    *y = (u2 + u2) - 1.0;
    *s = *x * *x + *y * *y;
  }

 private:
  void fill(std::int64_t o) {
    base_ = o;
    const std::int64_t left = count_ - o;
#ifdef QUAVLEN_TWIST_AVX2
    if (detail::use_avx2_twist && left >= kSpan + 4) {
      twist::word_uniforms_avx2(w_ + o, u_, kSpan + 4);
      bits_ = twist::accepted_pairs_avx2(u_, kSpan);
      return;
    }
#endif
    const int n = left < kSpan + 1 ? static_cast<int>(left) : kSpan + 1;
    for (int i = 0; i < n; ++i) u_[i] = word_uniform(w_[o + i]);
    bits_ = 0;
    for (int i = 0; i < kSpan && i + 1 < n; ++i) {
      double x, y, s;
      pair(o + i, &x, &y, &s);
      if (s < 1.0) bits_ |= std::uint64_t{1} << i;
    }
  }
  const std::uint64_t* w_;
  std::int64_t count_;
  std::int64_t base_ = -2 * kSpan;
  std::uint64_t bits_ = 0;
  alignas(32) double u_[kSpan + 4] = {};
};

}  // namespace

// The automaton over words [run.word, end) from run.state, run.done variates done before it,
// until the block ends or `limit` variates are done; with Write, it writes them. Written for the
// common path: a uniform, pairs until one is accepted, the uniform of the variate that takes its
// y; the other states only where a block starts in them.
// It stays whole: its states share the loop's registers, and parts would pass them by memory.
template <bool Write>
void WindowNormals::run_draws(Run& run, std::int64_t end, std::int64_t limit) const {
  WindowUniforms words(window_.words + window_.first + offset_, words_);
  int st = run.state;
  std::int64_t o = run.word, k = run.done;
  double x, y, s;
  const auto take_pair = [&](std::int64_t second) {
    if (Write) {
      coordinate_[k] = x;
      polar_s_[k] = s;
      run.cached_y = y;
      run.cached_s = s;
      run.last_done = run.last_pair = second;
      run.after = kUniformCached;
    }
    ++k;
    st = kUniformCached;
  };
  while (o < end && k < limit) {
    if (st == kSecondWord) {
      words.cover(o - 1);
      words.pair(o - 1, &x, &y, &s);
      ++o;
      if (s < 1.0)
        take_pair(o - 1);
      else
        st = kFirstWord;
      continue;
    }
    if (st == kUniformCached) {
      if (Write) {
        words.cover(o);
        uniform_[k] = words.uniform(o);
        coordinate_[k] = run.cached_y;
        polar_s_[k] = run.cached_s;
        run.last_done = o;
        run.after = kUniform;
      }
      ++o;
      ++k;
      st = kUniform;
      if (o >= end || k >= limit) break;
    }
    if (st == kUniform) {
      if (Write) {
        words.cover(o);
        uniform_[k] = words.uniform(o);
      }
      ++o;
      st = kFirstWord;
    }
    // Pairs until one is accepted: from the acceptance bits, the first accepted pair of o's
    // parity at once, its values formed only when they are written.
    for (;;) {
      if (o >= end) goto block_end;
      words.cover(o);
      const std::int64_t p = words.first_accepted(o);
      if (p >= 0 && p + 1 < end) {
        if (Write) words.pair(p, &x, &y, &s);
        o = p + 2;
        take_pair(o - 1);
        break;
      }
      const std::int64_t span_end = words.span_end();
      if (p < 0 && span_end < end) {
        o += (span_end - o + 1) & ~std::int64_t{1};  // past the span's pairs, all rejected
        continue;
      }
      // Every pair of the block from o is rejected: the block ends after the first word of a
      // pair (an odd number of words left) or between pairs.
      const bool odd = ((end - o) & 1) != 0;
      o = end;
      st = odd ? kSecondWord : kFirstWord;
      goto block_end;
    }
  }
block_end:
  run.state = st;
  run.word = o;
  run.done = k;
}

// The four start states fall into two classes: a variate takes an odd number of words (one with
// the cache full, one and two per pair tried with it empty), so the words at which a run draws a
// uniform with the cache empty all have one parity; a run from "uniform, cache empty" or "second
// word of a pair" at word o draws them at words of o's parity, a run from "uniform, cache full"
// or "first word of a pair" at the other. The draws themselves start at word 0 with the cache
// empty or full, so that parity is known before the blocks are run: each block runs only the
// class its true start state is in. Its two runs go in step word by word until they are in the
// same state (after a few words), and then on as one run to the end of the block.
void WindowNormals::count_interleaved(int id, int nt) {
  if (id == 0) nt_ = nt;
  std::int64_t* out = counts_ + static_cast<std::int64_t>(id) * kCountsPerThread;
  const Block mine = static_block(words_, id, nt);
  const auto one_class = [&](int first, int second) {
    int a = first, b = second;
    std::int64_t done_a = 0, done_b = 0, o = mine.begin;
    for (; o < mine.end && a != b; ++o) {
      const bool accepted = (a == kSecondWord || b == kSecondWord) && o > 0 &&
                            pair_at(o - 1).s < 1.0;
      for (int* st : {&a, &b}) {
        std::int64_t& done = st == &a ? done_a : done_b;
        switch (*st) {
          case kUniform: *st = kFirstWord; break;
          case kUniformCached: ++done; *st = kUniform; break;
          case kFirstWord: *st = kSecondWord; break;
          default:
            if (accepted) ++done;
            *st = accepted ? kUniformCached : kFirstWord;
        }
      }
    }
    // b is done_b - done_a variates ahead of a from here on, in the same state.
    Run run{a, o, done_a};
    run_draws<false>(run, mine.end, INT64_MAX);
    out[kEndState + first] = run.state;
    out[kDone + first] = run.done;
    out[kEndState + second] = a == b ? run.state : b;
    out[kDone + second] = a == b ? run.done + (done_b - done_a) : done_b;
  };
  if (id == 0) {
    // The first block starts in the true state.
    Run run{start_state_, mine.begin, 0};
    run_draws<false>(run, mine.end, INT64_MAX);
    out[kEndState + start_state_] = run.state;
    out[kDone + start_state_] = run.done;
    return;
  }
  // The draws take a uniform with the cache empty at words of parity 0 when they start with it
  // empty, else from word 1 on.
  const std::int64_t empty_cache_parity = start_state_ == kUniform ? 0 : 1;
  if (((mine.begin - empty_cache_parity) & 1) == 0)
    one_class(kUniform, kSecondWord);
  else
    one_class(kUniformCached, kFirstWord);
}

void WindowNormals::place_interleaved(int id, int nt) {
  std::int64_t* out = counts_ + static_cast<std::int64_t>(id) * kCountsPerThread;
  out[kLastDone] = -1;
  out[kLastPair] = -1;
  // The true start state and first variate of the block: the blocks before it chained.
  int st = start_state_;
  std::int64_t k = 0;
  for (int u = 0; u < id; ++u) {
    const std::int64_t* before = counts_ + static_cast<std::int64_t>(u) * kCountsPerThread;
    k += before[kDone + st];
    st = static_cast<int>(before[kEndState + st]);
  }
  if (k >= n_) return;
  const Block mine = static_block(words_, id, nt);
  // The value in the cache at a block that starts with it full: the y of the pair just before
  // the block, or the value waiting before the call (its factor already known).
  double cached_y = waiting_, cached_s = 0.0;
  if (st == kUniformCached && mine.begin > 0) {
    const Pair q = pair_at(mine.begin - 2);
    cached_y = q.y;
    cached_s = q.s;
  }
  Run run{st, mine.begin, k};
  run.cached_y = cached_y;
  run.cached_s = cached_s;
  run_draws<true>(run, mine.end, n_);
  const std::int64_t last_done = run.last_done, last_pair = run.last_pair;
  const int after = run.after;
  out[kLastDone] = last_done;
  out[kLastPair] = last_pair;
  out[kStateAfter] = after;
}

// The words up to the last variate done in the window; with none, no word.
std::int64_t WindowNormals::interleaved_words_used() const {
  for (int u = nt_ - 1; u >= 0; --u) {
    const std::int64_t last = counts_[static_cast<std::int64_t>(u) * kCountsPerThread + kLastDone];
    if (last >= 0) return last + 1;
  }
  return 0;
}

void WindowNormals::finish_interleaved() {
  if (n_ == 0) return;
  std::int64_t done = 0, last_pair = -1;
  int st = start_state_, after = -1;
  for (int u = 0; u < nt_; ++u) {
    const std::int64_t* c = counts_ + static_cast<std::int64_t>(u) * kCountsPerThread;
    done += c[kDone + st];
    st = static_cast<int>(c[kEndState + st]);
    if (c[kLastDone] >= 0) after = static_cast<int>(c[kStateAfter]);
    if (c[kLastPair] >= 0) last_pair = c[kLastPair];
  }
  if (done > n_) done = n_;
  if (after >= 0) {
    // As one-at-a-time draws leave it: full after an accepted pair, emptied by a uniform drawn
    // with it full; y and the factor are those of the last pair, if the window drew one.
    normal.cached = after == kUniformCached ? 1 : 0;
    if (last_pair >= 0) {
      const Pair q = pair_at(last_pair - 1);
      normal.second = q.y;
      normal.radius = polar_radius(q.s);
    }
  }
  // Too few words for every variate: the rest come from the stream, after the last one done.
  if (done < n_)
    normrand_pending(coordinate_ + done, polar_s_ + done, n_ - done, uniform_ + done);
}

double cauchyrand(double c) {
  const double u = next_uniform();
  return std::tan(u * truncated_pi) * c;
}

}  // namespace quavlen::random
