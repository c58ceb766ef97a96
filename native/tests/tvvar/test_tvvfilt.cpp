#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tvvar/fixtures.h"
#include "tvvar/tvvar.h"

namespace {

namespace tv = quavlen::tvvar;
using tvvar_fixtures::FilterRun;
using tvvar_fixtures::same_bits;

const double nan = std::numeric_limits<double>::quiet_NaN();

FilterRun random_walk() { return FilterRun(1, {1}, {1}, {1}, {0}, {1}); }

TEST(TvvFilter, OneObservationOfARandomWalk) {
  FilterRun f = random_walk();
  f.run({1.0}, 1.0, 1.0, false);
  EXPECT_EQ(f.x[0], 0.6666666666666666);
  EXPECT_EQ(f.V[0], 0.6666666666666667);
  EXPECT_EQ(f.sigma2, 0.3333333333333333);
  EXPECT_EQ(f.loglik, -1.6349113441911034);
}

// Values on the limits, beyond them and NaN are missing: the prediction is carried over and, with
// nothing used, sigma2 and loglik are NaN.
TEST(TvvFilter, MissingObservationCarriesThePrediction) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double z : {1e30, -1e30, 2e30, inf, -inf, nan}) {
    SCOPED_TRACE(z);
    FilterRun f = random_walk();
    f.run({z}, 1.0, 1.0, true);
    EXPECT_EQ(f.x[0], 0.0);
    EXPECT_EQ(f.V[0], 2.0);
    EXPECT_TRUE(std::isnan(f.sigma2));
    EXPECT_TRUE(std::isnan(f.loglik));
    EXPECT_EQ(f.xfs[0], f.xps[0]);
    EXPECT_EQ(f.vfs[0], f.vps[0]);
  }
}

// Only used observations count: missing values appended to a series change neither sigma2 nor
// loglik, and over the gap the filtered moments equal the predicted ones.
TEST(TvvFilter, PartlyMissingSeriesCountsOnlyUsedObservations) {
  FilterRun full = random_walk(), gappy = random_walk();
  full.run({1.0, 0.5}, 0.25, 1.5, false);
  gappy.run({1.0, 0.5, nan, 1e31}, 0.25, 1.5, true);
  EXPECT_EQ(gappy.sigma2, full.sigma2);
  EXPECT_EQ(gappy.loglik, full.loglik);
  for (int t : {2, 3}) {
    EXPECT_EQ(gappy.xfs[t], gappy.xps[t]);
    EXPECT_EQ(gappy.vfs[t], gappy.vps[t]);
  }
  EXPECT_EQ(gappy.vps[3], gappy.vps[2] + 0.25);  // a random walk's variance grows by tau2
  // The stored first step is the worked example's prediction and update.
  EXPECT_EQ(gappy.xps[0], 0.0);
  EXPECT_EQ(gappy.vps[0], 1.25);
}

// The orders 1 to 3 run through fixed-size code, checked against the general code on the same
// model embedded in one more dimension.
TEST(TvvFilter, FixedOrdersMatchTheGeneralCodeBitForBit) {
  const std::vector<double> z = {0.3, -1.2, nan, 2.5, 0.7, 1e30, -0.4, 1.1};
  for (int m : {1, 2, 3}) {
    SCOPED_TRACE(m);
    const int e = m + 1;
    FilterRun fixed = tvvar_fixtures::trend_filter(m);
    FilterRun general = tvvar_fixtures::embedded(fixed);
    fixed.run(z, 0.125, tv::log_exponential_variance, true);
    general.run(z, 0.125, tv::log_exponential_variance, true);
    EXPECT_TRUE(same_bits(fixed.loglik, general.loglik));
    EXPECT_TRUE(same_bits(fixed.sigma2, general.sigma2));
    for (std::size_t t = 0; t < z.size(); ++t)
      for (int j = 0; j < m; ++j) {
        EXPECT_EQ(fixed.xfs[j + t * m], general.xfs[j + t * e]);
        EXPECT_EQ(fixed.xps[j + t * m], general.xps[j + t * e]);
        for (int i = 0; i < m; ++i) {
          EXPECT_EQ(fixed.vfs[i + j * m + t * m * m], general.vfs[i + j * e + t * e * e]);
          EXPECT_EQ(fixed.vps[i + j * m + t * m * m], general.vps[i + j * e + t * e * e]);
        }
      }
  }
}

// The trend models of orders 2 and 3 predict the covariance from the nonzero entries of F alone,
// which is exact only for finite tau2, a V without -0 and no overflow in F V F'. Around each
// of those limits, and in the ordinary case, the filter must equal the plain recomputation bit
// for bit: a first V with -0 off the diagonal, a V whose F V overflows from the start, a V that
// grows past it over missing observations (to Inf and then NaN), and tau2 infinite and NaN.
TEST(TvvFilter, TrendModelShortcutEqualsThePlainFilterAtItsLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double tau2, diagonal, off_diagonal;
    bool missing;
  };
  const Case cases[] = {
      {"ordinary", 0.125, 1.5, 0.2, false},     {"-0 off the diagonal", 0.125, 1.5, -0.0, false},
      {"V at the edge of overflow", 0.125, 1e308, 0.0, false},
      {"V grows past the limit", 1e299, 1e298, 0.0, true},
      {"tau2 infinite", inf, 1.5, 0.2, false},  {"tau2 NaN", nan, 1.5, 0.2, false},
  };
  for (int m : {2, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(m);
      std::vector<double> z = {0.3, -1.2, nan, 2.5, 0.7, 1e30, -0.4, 1.1, 0.2, -0.9, 0.0, 0.5};
      if (c.missing) z.assign(z.size(), nan);
      std::vector<double> F(m * m), G(m), H(m), x(m, 0.25), V(m * m);
      tv::tvvtrend(m, F.data(), G.data(), H.data());
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) V[i + j * m] = i == j ? c.diagonal : c.off_diagonal;
      const tvvar_fixtures::PlainFilter plain(z, m, F, G, H, x, V, c.tau2, 1.5);
      FilterRun f(m, F, G, H, x, V);
      f.run(z, c.tau2, 1.5, true);
      EXPECT_EQ(tvvar_fixtures::differing_bits(f.vps, plain.vps), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(f.vfs, plain.vfs), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(f.xps, plain.xps), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(f.xfs, plain.xfs), 0u);
      EXPECT_TRUE(same_bits(f.loglik, plain.loglik));
      EXPECT_TRUE(same_bits(f.sigma2, plain.sigma2));
    }
  }
}

// A run started from a state saved at time point k continues bit for bit as the whole run: its
// stored moments, its final state and (over the same points) its sums. The series has gaps and a
// long stretch in which the covariance stops changing; every saved state is restarted, for the
// fixed orders and the general code of order 4.
TEST(TvvFilter, RunFromASavedStateContinuesTheWholeRun) {
  std::vector<double> z = tvvar_fixtures::drifting_series(400, 17);
  for (double& v : z) v = std::log(v * v + 1e-3);
  for (int t : {30, 31, 32, 48, 200}) z[t] = nan;
  constexpr std::int64_t every = 16;
  const std::size_t states = (z.size() + every - 1) / every;
  for (int m : {1, 2, 3, 4}) {
    SCOPED_TRACE(m);
    const int mm = m * m;
    std::vector<double> F(mm), G(m), H(m), x(m), V(mm);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, 0.3, 2.0, x.data(), V.data());
    FilterRun whole(m, F, G, H, x, V);
    std::vector<double> saved(states * (m + mm), -7.0);
    whole.run(z, 0.0625, tv::log_exponential_variance, true,
              tv::CheckpointView{every, saved.data()});
    for (std::size_t k = 0; k < states; ++k) {
      SCOPED_TRACE(k);
      const double* state = &saved[k * (m + mm)];
      FilterRun part(m, F, G, H, std::vector<double>(state, state + m),
                     std::vector<double>(state + m, state + m + mm));
      const std::size_t begin = k * every;
      part.run(std::vector<double>(z.begin() + begin, z.end()), 0.0625,
               tv::log_exponential_variance, true);
      auto tail = [begin](const std::vector<double>& a, std::size_t size) {
        return std::vector<double>(a.begin() + begin * size, a.end());
      };
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.xps, tail(whole.xps, m)), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.xfs, tail(whole.xfs, m)), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.vps, tail(whole.vps, mm)), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.vfs, tail(whole.vfs, mm)), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.x, whole.x), 0u);
      EXPECT_EQ(tvvar_fixtures::differing_bits(part.V, whole.V), 0u);
    }
    EXPECT_EQ(saved[0], 0.3);  // the state before the first time point is the initial one
  }
}

// Candidates filtered together, a few lanes at a time (two in one vector for order 3), give each
// the run it gets alone: the same log-likelihood, sigma2 and saved states bit for bit. The tau2
// values differ in every way that changes a lane's path (steady soon or never, tau2 negative,
// infinite or NaN, which keeps the trend shortcut off, or so large that V leaves its limit after
// a few steps), and there are gaps and saved states to step out of the vector and back.
TEST(TvvFilter, CandidatesTogetherEqualSeparateRuns) {
  std::vector<double> z = tvvar_fixtures::drifting_series(300, 23);
  for (double& v : z) v = std::log(v * v + 1e-3);
  for (int t : {40, 41, 150}) z[t] = nan;
  const std::vector<double> tau2 = {0.25, 1e-7, -0.01, std::numeric_limits<double>::infinity(),
                                    0.0625, nan, 0.001953125, 1e300};
  constexpr std::int64_t every = 64;
  const std::int64_t states = (static_cast<std::int64_t>(z.size()) + every - 1) / every;
  for (int m : {1, 2, 3, 4}) {
    SCOPED_TRACE(m);
    const int mm = m * m, count = static_cast<int>(tau2.size());
    std::vector<double> F(mm), G(m), H(m), x0(m), V0(mm);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, 0.3, 2.0, x0.data(), V0.data());
    std::vector<double> saved(count * states * (m + mm), -7.0), loglik(count), sigma2(count);
    std::vector<tv::CheckpointView> checkpoints;
    for (int k = 0; k < count; ++k)
      checkpoints.push_back(tv::CheckpointView{every, saved.data() + k * states * (m + mm)});
    std::vector<double> x(m), V(mm), fv(mm), p(mm), xp1(m), gq(m), ph(m), gain(m);
    tv::tvvfilt_candidates(
        tv::ModelView{z.data(), static_cast<std::int64_t>(z.size()), -1e30, 1e30, F.data(),
                      G.data(), H.data(), m, tv::log_exponential_variance},
        x0.data(), V0.data(),
        tv::CandidateRuns{count, tau2.data(), loglik.data(), sigma2.data(), checkpoints.data()},
        tv::RunWork{tv::FilterView{fv.data(), p.data(), xp1.data(), gq.data(), ph.data(),
                                   gain.data()},
                    x.data(), V.data()});
    for (int k = 0; k < count; ++k) {
      SCOPED_TRACE(k);
      FilterRun alone(m, F, G, H, x0, V0);
      std::vector<double> alone_saved(states * (m + mm), -7.0);
      alone.run(z, tau2[k], tv::log_exponential_variance, false,
                tv::CheckpointView{every, alone_saved.data()});
      EXPECT_TRUE(same_bits(loglik[k], alone.loglik));
      EXPECT_TRUE(same_bits(sigma2[k], alone.sigma2));
      const std::vector<double> lane(saved.begin() + k * states * (m + mm),
                                     saved.begin() + (k + 1) * states * (m + mm));
      EXPECT_EQ(tvvar_fixtures::differing_bits(lane, alone_saved), 0u);
    }
  }
}

}  // namespace
