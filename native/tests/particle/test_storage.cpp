#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "particle/filter.h"
#include "particle/noise_laws.h"
#include "particle/storage.h"

namespace {

namespace particle = quavlen::particle;

std::uint64_t total(const particle::FilterStorage& s) {
  return s.particles + s.chunks + s.histograms + s.words + s.history + s.kept_quantiles;
}

// Bytes the C heap has handed out now, by glibc's own count (the arena's chunks in use and the
// mapped ones): an independent measure of what a constructor asked for.
std::int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// The storage a routine reports is what the arrays of a call take: the heap grows by that much
// when they are made, give or take the allocator's own bookkeeping: a page per mapped array and a
// few words per chunk more, and less by small chunks that glibc's thread cache counts as in use
// before they are handed out (the sizes make every array that matters a mapped one). The kept
// quantile rows are made by run_filter beside the arrays.
TEST(Storage, ReportedStorageIsWhatTheArraysOfACallTake) {
  struct Case {
    const char* label;
    std::int64_t nobs, npart, lag;
    int threads;
    particle::ModelShape shape;
  } cases[] = {
      {"normal noise, lag 20, 4 threads", 50, 200000, 20, 4, {1, 1, {0, 1}}},
      {"uniform noise, lag 0, 1 thread", 50, 300000, 0, 1, {1, 1, {1, 0}}},
      {"mixed noise: no words made ahead", 50, 200000, 10, 6, {1, 1, {1, 1}}},
      {"three components, two outputs, four uniforms", 30, 100000, 7, 3, {3, 2, {4, 0}}},
      {"two normals a particle, 15 threads", 30, 100000, 3, 15, {2, 1, {0, 2}}},
  };
  for (const Case& c : cases) {
    const particle::FilterStorage s =
        particle::ParticleArrays::storage(c.nobs, c.npart, c.lag, c.threads, 65536, c.shape);
    const std::int64_t before = heap_in_use();
    std::int64_t grown = 0;
    {
      particle::ParticleArrays work(c.npart, c.lag, c.threads, 65536, c.shape);
      quavlen::HeapArray<double> kept(c.nobs, particle::kQuantColumns, c.shape.outputs);
      ASSERT_TRUE(work.ok() && kept.ok()) << c.label;
      grown = heap_in_use() - before;
    }
    if (grown == 0) GTEST_SKIP() << "the allocator keeps no glibc counts (a sanitizer?)";
    const std::int64_t reported = static_cast<std::int64_t>(total(s));
    EXPECT_GE(grown + 65536, reported) << c.label;
    EXPECT_LE(grown, reported + 40 * 4096) << c.label;
  }
}

TEST(Storage, RoutinesReportTheirModelsAndRefuseSizesOutOfDomain) {
  particle::FilterStorage normal{}, cauchy{}, mixture{}, nonlinear{};
  ASSERT_TRUE(particle::pfiltomp_storage(100, 1000, 10, 0, 4, &normal));
  ASSERT_TRUE(particle::pfiltomp_storage(100, 1000, 10, 1, 4, &cauchy));
  ASSERT_TRUE(particle::pfiltomp_storage(100, 1000, 10, 2, 4, &mixture));
  ASSERT_TRUE(particle::pftnlomp_storage(100, 1000, 10, 4, &nonlinear));
  // A normal takes a coordinate and a squared radius, a uniform one slot (an array of no slots
  // still asks one byte); the mixture takes both, and its window of words made ahead holds the
  // normals' pairs and a word for each particle's uniform (the window is whole blocks of 312).
  EXPECT_EQ(normal.particles + 1, cauchy.particles + 8 * 1000);
  EXPECT_EQ(mixture.particles, normal.particles - 1 + 8 * 1000);
  EXPECT_GE(mixture.words, normal.words + 8 * (1000 - 311));
  EXPECT_EQ(total(normal), total(nonlinear));
  particle::FilterStorage untouched{1, 2, 3, 4, 5, 6}, s = untouched;
  EXPECT_FALSE(particle::pfiltomp_storage(100, 1000, 10, -1, 4, &s));
  EXPECT_FALSE(particle::pfiltomp_storage(100, 1000, 10, particle::NoiseLaws::size, 4, &s));
  EXPECT_FALSE(particle::pfiltomp_storage(100, 1000, 101, 0, 4, &s));
  EXPECT_FALSE(particle::pftnlomp_storage(-1, 1000, 0, 4, &s));
  EXPECT_FALSE(particle::pftnlomp_storage(10, 0, 0, 4, &s));
  EXPECT_EQ(s.particles, untouched.particles);
  // Sizes beyond the routines' int arguments are outside the domain; within it, a group whose
  // arrays overflow 64 bits reports 0 rather than a wrapped size.
  EXPECT_FALSE(particle::pftnlomp_storage(INT64_MAX / 2, 10, 0, 2, &s));
  EXPECT_FALSE(particle::pfiltomp_storage(100, std::int64_t{INT32_MAX} + 1, 10, 0, 2, &s));
  ASSERT_TRUE(particle::pftnlomp_storage(INT32_MAX, INT32_MAX, INT32_MAX, 64, &s));
  EXPECT_EQ(s.history, 0u);
  EXPECT_GT(s.kept_quantiles, 0u);
}

}  // namespace
