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

}  // namespace
