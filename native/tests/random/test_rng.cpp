#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "random/generator_snapshot.h"
#include "random/random.h"

namespace {

namespace rnd = quavlen::random;
namespace snap = quavlen::test;

void seed_with(int s) { rnd::initseed(&s); }

// Runs body once on each twist form the processor has, the portable one first, and leaves the
// generator's own choice as it was.
template <class Body>
void on_each_twist(Body&& body) {
  const bool chosen = rnd::detail::use_avx2_twist;
  for (bool avx2 : {false, true}) {
    if (avx2 && !rnd::detail::avx2_twist_available()) continue;
    rnd::detail::use_avx2_twist = avx2;
    body(avx2 ? "avx2 twist: " : "portable twist: ");
  }
  rnd::detail::use_avx2_twist = chosen;
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = snap::save_generator();
    snap::set_normal_cache({});
  }
  void TearDown() override { snap::restore_generator(saved_); }

 private:
  snap::GeneratorSnapshot saved_;
};

TEST_F(Generator, DefaultStreamMatchesPublishedCheckValues) {
  snap::reset_generator();  // the never-seeded state
  EXPECT_EQ(rnd::mtnext(), 14514284786278117030ull);
  EXPECT_EQ(rnd::mtnext(), 4620546740167642908ull);
  EXPECT_EQ(rnd::mtnext(), 13109570281517897720ull);
  for (int i = 4; i < 10000; ++i) rnd::mtnext();
  EXPECT_EQ(rnd::mtnext(), 9981545732273789042ull);

  // Seeding with 5489 restarts the same stream.
  seed_with(5489);
  EXPECT_EQ(rnd::mtnext(), 14514284786278117030ull);
}

TEST_F(Generator, SeedsZeroAndOneAreOrdinarySeeds) {
  seed_with(0);
  EXPECT_EQ(rnd::mtnext(), 2947667278772165694ull);
  EXPECT_EQ(rnd::mtnext(), 18301848765998365067ull);
  seed_with(1);
  EXPECT_EQ(rnd::mtnext(), 2469588189546311528ull);
  EXPECT_EQ(rnd::mtnext(), 2516265689700432462ull);
  // Reseeding restarts the stream.
  seed_with(1);
  EXPECT_EQ(rnd::mtnext(), 2469588189546311528ull);
}

TEST_F(Generator, NegativeSeedUsesTheClockSumAndIsNotWritten) {
  int seed = -7;
  std::int32_t before = 0, after = 0;
  std::uint64_t first = 0;
  // The clock fields can change between the calls; retry until they bracket one value.
  for (int attempt = 0; attempt < 100; ++attempt) {
    before = rnd::clock_seed();
    rnd::initseed(&seed);
    first = rnd::mtnext();
    after = rnd::clock_seed();
    if (before == after) break;
  }
  ASSERT_EQ(before, after);
  EXPECT_EQ(seed, -7);
  rnd::mtinit(static_cast<std::uint64_t>(static_cast<std::int64_t>(before)));
  EXPECT_EQ(first, rnd::mtnext());
  // Year + month + day + offset + hour + minute + second + millisecond.
  EXPECT_GT(before, 2000 - 24 * 60);
  EXPECT_LT(before, 3000 + 12 + 31 + 24 * 60 + 23 + 59 + 60 + 999);
}

#if defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__)
// The clock seed's UTC offset is computed from the local and UTC calendar fields; it must equal
// the C library's own tm_gmtoff for zones east and west of UTC, half-hour zones, summer time and
// instants where local and UTC dates lie in different years.
TEST(ClockSeed, UtcOffsetEqualsTmGmtoff) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30",
                         "NZST-12NZDT,M9.5.0,M4.1.0/3", "<+14>-14", "<-11>11",
                         "NST3:30NDT,M3.2.0,M11.1.0", "<+0545>-5:45"};
  const std::time_t instants[] = {0, 1703980800, 1704067199, 1704020000, 1719792000, 2000000000};
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (std::time_t t : instants) {
      std::tm local{}, utc{};
      localtime_r(&t, &local);
      gmtime_r(&t, &utc);
      EXPECT_EQ(rnd::utc_offset_minutes(local, utc), local.tm_gmtoff / 60) << zone << " " << t;
    }
  }
  if (saved)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
#endif

TEST_F(Generator, UniformVariates) {
  seed_with(1);
  EXPECT_EQ(rnd::unifrand(), 0.13387664401253263);
  EXPECT_EQ(rnd::unifrand(), 0.13640703636619722);
  EXPECT_EQ(rnd::unifrand(), 0.4512149038445382);
  seed_with(0);
  EXPECT_EQ(rnd::unifrand(), 0.1597933633704608);
  EXPECT_EQ(rnd::unifrand(), 0.9921452096298288);
  EXPECT_EQ(rnd::unifrand(), 0.03956902584486566);
}

// Taking the waiting value empties the cache without touching the generator: the value is the
// one the next normrand(1.0) would have given, and the normal after it starts a new pair.
TEST_F(Generator, TakingTheWaitingNormalEmptiesTheCache) {
  seed_with(1);
  EXPECT_TRUE(std::isnan(rnd::take_waiting_normal()));
  rnd::normrand(1.0);
  const double waiting = rnd::take_waiting_normal();
  EXPECT_FALSE(snap::normal_is_cached());
  EXPECT_TRUE(std::isnan(rnd::take_waiting_normal()));
  const double next = rnd::normrand(1.0);
  rnd::take_waiting_normal();
  seed_with(1);
  rnd::normrand(1.0);
  EXPECT_EQ(rnd::normrand(1.0), waiting);
  EXPECT_EQ(rnd::normrand(1.0), next);
}

TEST_F(Generator, NormalVariatesUseAndKeepTheCache) {
  seed_with(1);
  EXPECT_FALSE(snap::normal_is_cached());
  EXPECT_NEAR(rnd::normrand(1.0), -0.0393999568, 1e-9);
  EXPECT_TRUE(snap::normal_is_cached());
  // The cached value is scaled by the sd of the call that consumes it.
  EXPECT_NEAR(rnd::normrand(2.0), -0.7736635232, 1e-9);
  EXPECT_FALSE(snap::normal_is_cached());
  EXPECT_NEAR(rnd::normrand(1.0), -0.2489478463, 1e-9);
  EXPECT_NEAR(rnd::normrand(1.0), 0.6868236392, 1e-9);

  // The first pair tried (from the first two uniforms) lies outside the unit circle, so the first
  // normal value comes from uniforms 3 and 4.
  seed_with(1);
  rnd::unifrand();
  rnd::unifrand();
  const double u3 = rnd::unifrand(), u4 = rnd::unifrand();
  const double x = (u3 + u3) - 1, y = (u4 + u4) - 1, s = x * x + y * y;
  const double r = std::sqrt(-((std::log(s) + std::log(s)) / s));
  seed_with(1);
  EXPECT_EQ(rnd::normrand(1.0), r * x);
  EXPECT_EQ(rnd::normrand(1.0), y * r);
}

TEST_F(Generator, CacheSurvivesSeeding) {
  seed_with(1);
  const double first = rnd::normrand(1.0);
  const double cached = rnd::normrand(1.0);
  seed_with(1);
  rnd::normrand(1.0);  // leaves the second value of seed 1's first pair in the cache
  seed_with(1);
  const double after_reseed = rnd::normrand(1.0);
  EXPECT_EQ(after_reseed, cached);
  EXPECT_NE(after_reseed, first);
}

TEST_F(Generator, PendingNormalsEqualNormalCallsInEveryCacheState) {
  for (bool with_uniform : {false, true}) {
    for (std::int64_t n : {0, 1, 2, 3, 6, 7, 311, 312, 313, 1001}) {
      for (const rnd::NormalCache start : {rnd::NormalCache{}, rnd::NormalCache{1, 1.3, -0.6}}) {
        seed_with(9);
        snap::set_normal_cache(start);
        std::vector<double> want(n), want_u(n);
        for (std::int64_t j = 0; j < n; ++j) {
          if (with_uniform) want_u[j] = rnd::unifrand();
          want[j] = rnd::normrand(1.0);
        }
        const rnd::NormalCache want_cache = snap::normal_cache();
        const std::uint64_t want_next = rnd::mtnext();

        seed_with(9);
        snap::set_normal_cache(start);
        std::vector<double> coordinate(n), polar_s(n), u(n);
        rnd::normrand_pending(coordinate.data(), polar_s.data(), n,
                              with_uniform ? u.data() : nullptr);
        const rnd::NormalCache cache = snap::normal_cache();
        EXPECT_EQ(rnd::mtnext(), want_next);
        EXPECT_EQ(cache.cached, want_cache.cached);
        EXPECT_EQ(cache.radius, want_cache.radius);
        EXPECT_EQ(cache.second, want_cache.second);
        for (std::int64_t j = 0; j < n; ++j) {
          EXPECT_EQ(rnd::finish_normal(coordinate[j], polar_s[j]), want[j]) << n << " " << j;
          if (with_uniform) {
            EXPECT_EQ(u[j], want_u[j]);
          }
        }
      }
    }
  }
}

// Words twisted ahead and turned into uniforms and normals by a region of threads give the
// values, the generator position and the cache that draws one at a time give: from odd positions
// within a block, with words taken before the normals, in both cache states, for any thread
// count, and with a window too short for the normals (the rest then come from the stream).
TEST_F(Generator, WindowMadeAheadEqualsDrawsOneAtATime) {
  on_each_twist([](const std::string& twist) {
  for (std::int64_t skip : {5, 311}) {
    for (std::int64_t before : {0, 1000}) {
      for (std::int64_t n : {0, 1, 2, 7, 3001}) {
        for (const rnd::NormalCache start : {rnd::NormalCache{}, rnd::NormalCache{1, 1.3, -0.6}}) {
          for (bool short_window : {false, true}) {
            for (int threads : {1, 3, 7}) {
              const std::string where =
                  "skip " + std::to_string(skip) + " before " + std::to_string(before) + " n " +
                  std::to_string(n) + (start.cached ? " cached" : "") + " " + twist +
                  (short_window ? " short" : "") + ", " + std::to_string(threads) + " threads";
              seed_with(4);
              for (std::int64_t i = 0; i < skip; ++i) rnd::mtnext();
              snap::set_normal_cache(start);
              std::vector<double> want_u(before), want(n);
              rnd::unifrand_fill(want_u.data(), before);
              for (std::int64_t j = 0; j < n; ++j) want[j] = rnd::normrand(1.0);
              const rnd::NormalCache want_cache = snap::normal_cache();
              const std::mt19937_64 want_state = snap::generator_engine();

              seed_with(4);
              for (std::int64_t i = 0; i < skip; ++i) rnd::mtnext();
              snap::set_normal_cache(start);
              const std::int64_t pairs = short_window ? n / 4 : rnd::WindowNormals::window_pairs(n);
              std::vector<std::uint64_t> storage(rnd::window_storage(before + 2 * pairs));
              const rnd::WordWindow window = rnd::produce_words(storage.data(), before + 2 * pairs);
              ASSERT_GE(window.count, before + 2 * pairs);
              std::vector<double> coordinate(n), polar_s(n);
              std::vector<std::int64_t> counts(threads * rnd::WindowNormals::kCountsPerThread);
              rnd::WindowNormals pending;
              pending.start(window, before, n, coordinate.data(), polar_s.data(), counts.data());
              quavlen::run_team(threads, [&](int id, int nt) {
                pending.count(id, nt);
                QUAVLEN_OMP(barrier)
                pending.place(id, nt);
              });
              rnd::commit_words(window, before + pending.words_used());
              pending.finish();
              for (std::int64_t k = 0; k < before; ++k)
                ASSERT_EQ(rnd::word_uniform(window.words[window.first + k]), want_u[k]) << where;
              for (std::int64_t j = 0; j < n; ++j)
                ASSERT_EQ(rnd::finish_normal(coordinate[j], polar_s[j]), want[j]) << where << j;
              const rnd::NormalCache cache = snap::normal_cache();
              EXPECT_EQ(cache.cached, want_cache.cached) << where;
              EXPECT_EQ(cache.radius, want_cache.radius) << where;
              EXPECT_EQ(cache.second, want_cache.second) << where;
              EXPECT_TRUE(snap::generator_engine() == want_state) << where;
            }
          }
        }
      }
    }
  }
  });
}

// With a uniform before each normal (a mixture's draws), the window's variates are those of
// unifrand() and normrand(1.0) alternating, and the generator and the cache end where those calls
// leave them: for 1, 2, 4 and 7 threads, so that the threads' blocks of words start in every
// state of the draws (a uniform with the cache empty or full, either word of a pair), from both
// cache states, and with windows too short for all the variates (the rest then come from the
// stream), cut anywhere in a pair; on each twist (the acceptance of pairs is formed four at a time
// with AVX2).
TEST_F(Generator, WindowWithUniformsBeforeEqualsDrawsOneAtATime) {
  on_each_twist([](const std::string& twist) {
  for (std::int64_t n : {1, 2, 3, 10, 101, 4000}) {
    for (const rnd::NormalCache start : {rnd::NormalCache{}, rnd::NormalCache{1, 1.3, -0.6}}) {
      for (std::int64_t shortfall : {0, 1, 2, 3, 4, 5, 400}) {
        for (int threads : {1, 2, 4, 7}) {
          const std::string where = twist + "n " + std::to_string(n) +
                                    (start.cached ? " cached" : "") +
                                    " short by " + std::to_string(shortfall) + ", " +
                                    std::to_string(threads) + " threads";
          seed_with(11);
          for (int i = 0; i < 77; ++i) rnd::mtnext();
          snap::set_normal_cache(start);
          const std::int64_t before = 13;
          std::vector<double> want_before(before), want_u(n), want(n);
          rnd::unifrand_fill(want_before.data(), before);
          for (std::int64_t j = 0; j < n; ++j) {
            want_u[j] = rnd::unifrand();
            want[j] = rnd::normrand(1.0);
          }
          const rnd::NormalCache want_cache = snap::normal_cache();
          const std::mt19937_64 want_state = snap::generator_engine();

          seed_with(11);
          for (int i = 0; i < 77; ++i) rnd::mtnext();
          snap::set_normal_cache(start);
          std::int64_t words = n + 2 * rnd::WindowNormals::window_pairs(n);
          if (shortfall > 0) words = std::max<std::int64_t>(0, n + n / 2 * 2 + 2 - shortfall);
          std::vector<std::uint64_t> storage(rnd::window_storage(before + words));
          const rnd::WordWindow full = rnd::produce_words(storage.data(), before + words);
          // The window as the caller asked for it, not the whole blocks produce_words made.
          const rnd::WordWindow window{full.words, full.first, before + words};
          std::vector<double> coordinate(n), polar_s(n), uniform(n);
          std::vector<std::int64_t> counts(threads * rnd::WindowNormals::kCountsPerThread);
          rnd::WindowNormals pending;
          pending.start(window, before, n, coordinate.data(), polar_s.data(), counts.data(),
                        uniform.data());
          quavlen::run_team(threads, [&](int id, int nt) {
            pending.count(id, nt);
            QUAVLEN_OMP(barrier)
            pending.place(id, nt);
          });
          rnd::commit_words(window, before + pending.words_used());
          pending.finish();
          for (std::int64_t j = 0; j < n; ++j) {
            ASSERT_EQ(uniform[j], want_u[j]) << where << " uniform " << j;
            ASSERT_EQ(rnd::finish_normal(coordinate[j], polar_s[j]), want[j]) << where << " " << j;
          }
          const rnd::NormalCache cache = snap::normal_cache();
          EXPECT_EQ(cache.cached, want_cache.cached) << where;
          EXPECT_EQ(cache.radius, want_cache.radius) << where;
          EXPECT_EQ(cache.second, want_cache.second) << where;
          EXPECT_TRUE(snap::generator_engine() == want_state) << where;
        }
      }
    }
  }
  });
}

// The generator regenerates its 312-word blocks itself; its stream must be std::mt19937_64's
// whatever mix of single outputs, uniforms and runs of uniforms consumes it, across many blocks
// and from odd positions within a block.
TEST_F(Generator, StreamEqualsStandardEngineAcrossBlocks) {
  on_each_twist([](const std::string& twist) {
  for (int seed : {0, 1, 5489, 2147483647}) {
    seed_with(seed);
    std::mt19937_64 engine(static_cast<std::uint64_t>(seed));
    const auto uniform_of = [](std::uint64_t w) {
      return (static_cast<double>(w >> 12) + 0.5) * 2.220446049250313e-16;
    };
    for (std::int64_t run : {1, 7, 311, 312, 313, 1000, 2, 625}) {
      EXPECT_EQ(rnd::mtnext(), engine()) << seed << " " << run;
      EXPECT_EQ(rnd::unifrand(), uniform_of(engine())) << seed << " " << run;
      std::vector<double> u(run);
      rnd::unifrand_fill(u.data(), run);
      for (std::int64_t j = 0; j < run; ++j)
        ASSERT_EQ(u[j], uniform_of(engine())) << twist << seed << " " << run << " " << j;
    }
    EXPECT_EQ(snap::generator_engine(), engine) << twist;
  }
  });
}

// The AVX2 twist of any 312 words (not only reachable states) is the portable one's, over some
// three million words.
TEST(Twist, Avx2BlockEqualsPortableBlock) {
  if (!rnd::detail::avx2_twist_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 words(17);
  std::vector<std::uint64_t> previous(rnd::detail::kWords), plain(rnd::detail::kWords),
      avx2(rnd::detail::kWords);
  for (int block = 0; block < 10000; ++block) {
    for (std::uint64_t& w : previous) w = words();
    rnd::detail::twist_block(previous.data(), plain.data(), false);
    rnd::detail::twist_block(previous.data(), avx2.data(), true);
    ASSERT_EQ(plain, avx2) << "block " << block;
  }
}

// Windows of every size class, small ones twisted in place and large ones streamed out of a ring,
// hold the standard engine's words from odd positions within a block, and committing a window
// leaves the generator where as many draws would.
TEST_F(Generator, WindowsOfEverySizeHoldTheStandardEnginesWords) {
  on_each_twist([](const std::string& twist) {
    for (std::int64_t n : {0, 1, 311, 313, 5000, (1 << 20) + 7, 3000000}) {
      seed_with(9);
      for (int i = 0; i < 101; ++i) rnd::mtnext();
      const std::mt19937_64 start = snap::generator_engine();
      std::mt19937_64 engine = start;
      std::vector<std::uint64_t> storage(rnd::window_storage(n));
      const rnd::WordWindow window = rnd::produce_words(storage.data(), n);
      ASSERT_GE(window.count, n) << twist << n;
      for (std::int64_t o = 0; o < window.count; ++o)
        ASSERT_EQ(rnd::temper(window.words[window.first + o]), engine())
            << twist << "window " << n << " word " << o;
      const std::int64_t used = n / 3 + (n > 0);
      rnd::commit_words(window, used);
      std::mt19937_64 want = start;
      want.discard(static_cast<unsigned long long>(used));
      EXPECT_TRUE(snap::generator_engine() == want) << twist << n;
      EXPECT_EQ(rnd::unifrand(), (static_cast<double>(want() >> 12) + 0.5) * 2.220446049250313e-16)
          << twist << n;
    }
  });
}

TEST_F(Generator, CauchyVariate) {
  seed_with(1);
  EXPECT_NEAR(rnd::cauchyrand(1.0), 0.4472754522, 1e-9);
  seed_with(1);
  const double u = rnd::unifrand();
  seed_with(1);
  EXPECT_EQ(rnd::cauchyrand(3.0), std::tan(u * 3.1415926535) * 3.0);
  // Exactly one uniform is drawn.
  EXPECT_EQ(rnd::unifrand(), 0.13640703636619722);
}

}  // namespace
