#ifndef QUAVLEN_PARTICLE_RESAMPLING_H
#define QUAVLEN_PARTICLE_RESAMPLING_H

// Stratified resampling without a search: the first children of the particles counted from the
// strata, and the ancestors from the first children.

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace quavlen::particle {

// Stratified resampling of n particles from a cumulative distribution c (c[j], and c.numbers, the
// length of its number prefix: c is nondecreasing there and NaN after it, as ParticleFilter forms
// it): stratum k (0-based) has the threshold
// s(k) = (k + u(k)) / n, the sum formed first, for its uniform u(k) in [0, 1], and its ancestor
// is the first particle i of the number prefix with c(i) >= s(k), or the last particle, n - 1,
// when there is none. The thresholds never decrease (k + u(k) rounds to at most k + 1, and
// (k + 1) + u(k + 1) to at least k + 1), so the ancestors never decrease either, and particle i's
// children are the strata [first_child(i), first_child(i + 1)), first_child(i) being the number
// of strata whose ancestor is below i:
//   first_child(0) = 0; first_child(n) = n;
//   first_child(j) = #{k : s(k) <= c(j - 1)} for 0 < j <= numbers, j < n (an entry of the prefix
//                    qualifies for every stratum at or below it, and c never decreases there);
//   first_child(j) = first_child(numbers) for numbers < j < n (the strata above the prefix go to
//                    particle n - 1).
// The strata are held padded: strata[-1] = -Inf, strata[n] = strata[n + 1] = +Inf.

// The number of strata k with s(k) <= x, for a number x >= 0. With m = floor(fl(x n)), or n when
// x n >= n: s(k) <= x for every k <= m - 2, and s(k) > x for every k >= m + 2, so the count is
// m - 1 plus the comparisons at m - 1, m and m + 1, which the padding answers out of 0..n-1.
// Proof, with u = 2^-53 the unit roundoff and n < 2^31: fl(x n) >= m gives x >= m (1 - u) / n, and
// for k <= m - 2, s(k) <= fl((m - 1) / n) <= (m - 1)(1 + u) / n, below it since (2m - 1) u < 1.
// fl(x n) < m + 1, an integer, gives x n < m + 1, and for k >= m + 2, s(k) >= fl((m + 2) / n)
// >= (m + 2)(1 - u) / n, above (m + 1) / n since (m + 2) u < 1.
inline std::int64_t strata_at_most(double x, const double* strata, std::int64_t n) {
  const double f = x * static_cast<double>(n);
  const std::int64_t m = f < static_cast<double>(n) ? static_cast<std::int64_t>(f) : n;
  return m - 1 + (strata[m - 1] <= x) + (strata[m] <= x) + (strata[m + 1] <= x);
}

// first_child(j) of the n particles for j in [begin, end), a part of 0..n, into first_child.
template <class Distribution>
void first_children(const Distribution& c, const double* strata, std::int64_t n,
                    std::int64_t begin, std::int64_t end, std::int32_t* first_child) {
  std::int64_t j = begin;
  if (j == 0 && j < end) first_child[j++] = 0;
  const std::int64_t counted = std::min({end, n, c.numbers + 1});
  for (; j < counted; ++j)
    first_child[j] = static_cast<std::int32_t>(strata_at_most(c[j - 1], strata, n));
  if (j < end && j < n) {
    const std::int64_t beyond = c.numbers > 0 ? strata_at_most(c[c.numbers - 1], strata, n) : 0;
    for (; j < end && j < n; ++j) first_child[j] = static_cast<std::int32_t>(beyond);
  }
  if (j < end) first_child[j] = static_cast<std::int32_t>(n);
}

// Entry i of first_child, stored (an array) or counted (a function of i).
template <class FirstChild>
std::int64_t child_of(const FirstChild& first_child, std::int64_t i) {
  if constexpr (std::is_pointer_v<FirstChild>)
    return first_child[i];
  else
    return first_child(i);
}

// first_child(j) for 0 < j < n counted from c on demand, the value first_children stores.
template <class Distribution>
struct CountedChildren {
  CountedChildren(const Distribution& c, const double* strata, std::int64_t n)
      : c(c),
        strata(strata),
        n(n),
        beyond(c.numbers > 0 && c.numbers < n ? strata_at_most(c[c.numbers - 1], strata, n) : 0) {}
  std::int64_t operator()(std::int64_t j) const {
    return j <= c.numbers ? strata_at_most(c[j - 1], strata, n) : beyond;
  }
  const Distribution c;
  const double* strata;
  std::int64_t n;
  std::int64_t beyond;  // first_child(j) beyond the number prefix
};

// The ancestors of strata [begin, end) into ancestor[k - begin], from first_child(i) for
// 0 < i < n (an array, or a function of i such as CountedChildren): ancestor(k) is the last
// particle i < n with first_child(i) <= k. The block's first is found by bisection; then every
// later particle whose first child lies in the block writes itself there (particles without
// children before the next one with children are overwritten by it), and the running maximum
// fills the strata in between with their ancestor.
template <class FirstChild>
void ancestors_from_children(const FirstChild& first_child, std::int64_t n, std::int64_t begin,
                             std::int64_t end, std::int32_t* ancestor) {
  if (begin >= end) return;
  std::int64_t lo = 1, hi = n;  // the first i of 1..n-1 with first_child(i) > begin, n if none
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (child_of(first_child, mid) > begin)
      hi = mid;
    else
      lo = mid + 1;
  }
  const std::int64_t length = end - begin;
  std::fill(ancestor, ancestor + length, 0);
  ancestor[0] = static_cast<std::int32_t>(lo - 1);
  for (std::int64_t i = lo; i < n; ++i) {
    const std::int64_t k = child_of(first_child, i);
    if (k >= end) break;
    ancestor[k - begin] = static_cast<std::int32_t>(i);
  }
  for (std::int64_t k = 1; k < length; ++k) ancestor[k] = std::max(ancestor[k], ancestor[k - 1]);
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_RESAMPLING_H
