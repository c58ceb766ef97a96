#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "particle/filter.h"
#include "particle/resampling.h"

namespace {

using quavlen::particle::ancestors_from_children;
using quavlen::particle::CountedChildren;
using quavlen::particle::Distribution;
using quavlen::particle::first_children;
using quavlen::particle::kSumChunk;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A step's cumulative distribution of the weights w as the filter forms it over the chunks:
// the chunk-local totals L(j), the offsets O(q) of the chunks, the whole distribution
// O(q) + L(j), and the length of the number prefix.
struct Cumulated {
  std::vector<double> local, offset, whole;
  std::int64_t numbers;
};
Cumulated cumulate(const std::vector<double>& w) {
  const std::int64_t n = static_cast<std::int64_t>(w.size());
  double sum = 0.0;
  for (std::int64_t q = 0; q * kSumChunk < n; ++q) {
    double part = 0.0;
    for (std::int64_t j = q * kSumChunk; j < std::min(n, (q + 1) * kSumChunk); ++j) part += w[j];
    sum += part;
  }
  Cumulated c{std::vector<double>(n), {}, std::vector<double>(n), n};
  double offset = 0.0;
  for (std::int64_t q = 0; q * kSumChunk < n; ++q) {
    c.offset.push_back(offset);
    double local = 0.0;
    for (std::int64_t j = q * kSumChunk; j < std::min(n, (q + 1) * kSumChunk); ++j) {
      local = local + w[j] / sum;
      c.local[j] = local;
      c.whole[j] = offset + local;
    }
    offset = offset + local;
  }
  for (std::int64_t j = 0; j < n; ++j)
    if (std::isnan(c.whole[j])) {
      c.numbers = j;
      break;
    }
  return c;
}

// The plain search: the ancestor of stratum k is the first particle of the number prefix whose
// entry is at least (k + u(k)) / n, the last particle when none is.
std::vector<std::int32_t> searched_ancestors(const Cumulated& c, const std::vector<double>& u) {
  const std::int64_t n = static_cast<std::int64_t>(u.size());
  std::vector<std::int32_t> ancestor(n);
  for (std::int64_t k = 0; k < n; ++k) {
    const double s = (static_cast<double>(k) + u[k]) / static_cast<double>(n);
    std::int64_t i = 0;
    while (i < c.numbers && !(c.whole[i] >= s)) ++i;
    ancestor[k] = static_cast<std::int32_t>(i < c.numbers ? i : n - 1);
  }
  return ancestor;
}

// The ancestors by counting, with first_children and ancestors_from_children each run over the
// blocks of `parts` threads, from the whole or the chunk-local distribution; or, with `stored`
// false, ancestors_from_children counting first_child on demand (CountedChildren).
std::vector<std::int32_t> counted_ancestors(const Cumulated& c, const std::vector<double>& u,
                                            int parts, bool chunk_local, bool stored = true) {
  const std::int64_t n = static_cast<std::int64_t>(u.size());
  std::vector<double> strata(n + 3);
  strata[0] = -kInf;
  for (std::int64_t k = 0; k < n; ++k)
    strata[k + 1] = (static_cast<double>(k) + u[k]) / static_cast<double>(n);
  strata[n + 1] = strata[n + 2] = kInf;
  std::vector<std::int32_t> first_child(u.size() + 1, -7), ancestor(u.size(), -7);
  for (int id = 0; id < parts; ++id) {
    const quavlen::Block block = quavlen::static_block(n, id, parts);
    const std::int64_t begin = block.begin == 0 ? 0 : block.begin + 1, end = block.end + 1;
    if (block.begin == block.end) continue;
    if (chunk_local)
      first_children(Distribution<true>{c.local.data(), c.offset.data(), c.numbers},
                     strata.data() + 1, n, begin, end, first_child.data());
    else
      first_children(Distribution<false>{c.whole.data(), nullptr, c.numbers}, strata.data() + 1,
                     n, begin, end, first_child.data());
  }
  const Distribution<false> whole{c.whole.data(), nullptr, c.numbers};
  const CountedChildren<Distribution<false>> on_demand(whole, strata.data() + 1, n);
  for (int id = 0; id < parts; ++id) {
    const quavlen::Block block = quavlen::static_block(n, id, parts);
    if (stored)
      ancestors_from_children(first_child.data(), n, block.begin, block.end,
                              ancestor.data() + block.begin);
    else
      ancestors_from_children(on_demand, n, block.begin, block.end, ancestor.data() + block.begin);
  }
  return ancestor;
}

// Weights that reach the counting's edges: ties, zeros, one particle holding all the weight,
// spreads over many orders of magnitude, a NaN prefix's end, and entries of the distribution
// equal to a threshold (weights equal to 1/n with uniforms 0 or next to 1).
TEST(Resampling, CountedAncestorsAreThoseOfThePlainSearch) {
  std::mt19937_64 engine(20270103);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal;
  struct Case {
    std::string name;
    std::function<double(std::int64_t, std::int64_t)> weight;  // weight of particle j of n
  };
  const std::vector<Case> cases = {
      {"uniform", [&](std::int64_t, std::int64_t) { return unit(engine); }},
      {"spread", [&](std::int64_t, std::int64_t) { return std::exp(30 * normal(engine)); }},
      {"ties", [](std::int64_t, std::int64_t) { return 1.0; }},
      {"zeros", [&](std::int64_t, std::int64_t) { return unit(engine) < 0.9 ? 0.0 : 1.0; }},
      {"one first", [](std::int64_t j, std::int64_t) { return j == 0 ? 1.0 : 0.0; }},
      {"one last", [](std::int64_t j, std::int64_t n) { return j == n - 1 ? 1.0 : 0.0; }},
      {"one inside", [](std::int64_t j, std::int64_t n) { return j == n / 2 ? 5.0 : 0.0; }},
      {"tiny", [](std::int64_t j, std::int64_t) { return j % 3 == 0 ? 1e-300 : 0.0; }},
      {"NaN inside",
       [&](std::int64_t j, std::int64_t n) { return j == n / 3 ? kNaN : unit(engine); }},
      {"NaN first", [](std::int64_t j, std::int64_t) { return j == 0 ? kNaN : 1.0; }},
  };
  const double below_one = std::nextafter(1.0, 0.0);
  const std::vector<std::function<double()>> uniforms = {
      [&] { return unit(engine); }, [] { return 0.0; }, [&] { return below_one; },
      [&] { return unit(engine) < 0.5 ? 0.0 : below_one; }};
  for (const std::int64_t n : {1, 2, 3, 5, 1000, 1024, 2500})
    for (const Case& c : cases)
      for (std::size_t v = 0; v < uniforms.size(); ++v) {
        std::vector<double> w(n), u(n);
        for (std::int64_t j = 0; j < n; ++j) w[j] = c.weight(j, n);
        for (std::int64_t k = 0; k < n; ++k) u[k] = uniforms[v]();
        const Cumulated cumulated = cumulate(w);
        const std::vector<std::int32_t> want = searched_ancestors(cumulated, u);
        for (const int parts : {1, 2, 7}) {
          for (const bool chunk_local : {false, true})
            ASSERT_EQ(counted_ancestors(cumulated, u, parts, chunk_local), want)
                << c.name << ", n " << n << ", uniforms " << v << ", parts " << parts
                << (chunk_local ? ", chunk-local" : "");
          ASSERT_EQ(counted_ancestors(cumulated, u, parts, false, false), want)
              << c.name << ", n " << n << ", uniforms " << v << ", parts " << parts
              << ", counted on demand";
        }
      }
}

// Entries of the distribution one rounding step below, at and above the thresholds' grid
// (j + 1) / n, with uniforms next to 0 and to 1: where x n rounds across an integer, the strata
// on either side of floor(x n) are the ones the count must compare.
TEST(Resampling, CountedAncestorsAtTheThresholdsGrid) {
  std::mt19937_64 engine(7);
  const double below_one = std::nextafter(1.0, 0.0);
  for (const std::int64_t n : {2, 3, 5, 7, 10, 49, 1000, 1024})
    for (const int step : {-2, -1, 0, 1, 2}) {
      Cumulated c{std::vector<double>(n), {0.0}, std::vector<double>(n), n};
      for (std::int64_t j = 0; j < n; ++j) {
        double x = static_cast<double>(j + 1) / static_cast<double>(n);
        for (int s = 0; s < std::abs(step); ++s) x = std::nextafter(x, step < 0 ? 0.0 : 2.0);
        c.whole[j] = c.local[j] = j == 0 ? x : std::max(x, c.whole[j - 1]);
      }
      for (int v = 0; v < 3; ++v) {
        std::vector<double> u(n);
        for (std::int64_t k = 0; k < n; ++k)
          u[k] = v == 0 ? 0.0 : v == 1 ? below_one : (engine() & 1 ? 0.0 : below_one);
        const std::vector<std::int32_t> want = searched_ancestors(c, u);
        for (const int parts : {1, 3})
          for (const bool stored : {true, false})
            ASSERT_EQ(counted_ancestors(c, u, parts, false, stored), want)
                << "n " << n << ", steps " << step << ", uniforms " << v << ", parts " << parts
                << (stored ? "" : ", counted on demand");
      }
    }
}

}  // namespace
