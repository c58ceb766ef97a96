#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tvvar/fixtures.h"
#include "tvvar/tvvar.h"

namespace {

namespace tv = quavlen::tvvar;
using tvvar_fixtures::embed_matrix;
using tvvar_fixtures::embed_vector;
using tvvar_fixtures::FilterRun;
using tvvar_fixtures::same_bits;

// Stored moments of nt time points of order m, filled by the test, and the smoother's results.
struct Smoothing {
  int m;
  std::int64_t nt;
  std::vector<double> F, xps, xfs, vps, vfs, xss, vss;

  Smoothing(int order, std::int64_t points, std::vector<double> f)
      : m(order), nt(points), F(f), xps(m * nt), xfs(m * nt), vps(m * m * nt), vfs(m * m * nt),
        xss(m * nt, -7.0), vss(m * m * nt, -7.0) {}

  void run() {
    std::vector<double> pinv(m * m), b(m * m), gain(m * m), u(m * m), w(m);
    tv::tvvsmth(F.data(), m, nt,
                tv::StateSeries{xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(),
                                vss.data()},
                tv::SmootherWork{pinv.data(), b.data(), gain.data(), u.data(), w.data()});
  }
};

TEST(TvvSmoother, SingleTimePointKeepsTheFilteredMoments) {
  Smoothing s(2, 1, {2, 1, -1, 0});
  s.xfs = {0.5, -0.25};
  s.vfs = {1.0, 0.3, 0.3, 2.0};
  s.run();
  EXPECT_EQ(s.xss, s.xfs);
  EXPECT_EQ(s.vss, s.vfs);
}

// The worked random-walk step: Pinv = 0.5, A = 0.5, xs = 0 + 0.5 (1 - 0), Vs = 1 + 0.5 (0.5 - 2) 0.5.
TEST(TvvSmoother, RandomWalkStep) {
  Smoothing s(1, 2, {1});
  s.xfs = {0.0, 1.0};
  s.vfs = {1.0, 0.5};
  s.xps = {0.0, 0.0};
  s.vps = {1.0, 2.0};
  s.run();
  EXPECT_EQ(s.xss[1], 1.0);
  EXPECT_EQ(s.vss[1], 0.5);
  EXPECT_EQ(s.xss[0], 0.5);
  EXPECT_EQ(s.vss[0], 0.625);
}

// A time point whose filtered variances are all at most 1e-12 keeps its filtered moments (its
// gain would be zero anyway), while the point before it is smoothed as usual.
TEST(TvvSmoother, NegligibleFilteredVarianceSkipsTheGain) {
  for (double negligible : {1e-12, 0.0}) {
    SCOPED_TRACE(negligible);
    Smoothing s(1, 3, {1});
    s.xfs = {0.0, 0.25, 1.0};
    s.vfs = {1.0, negligible, 0.5};
    s.xps = {0.0, 0.0, 0.0};
    s.vps = {1.0, 2.0, 2.0};
    s.run();
    EXPECT_EQ(s.xss[1], 0.25);
    EXPECT_EQ(s.vss[1], negligible);
    // From point 2: A = 0.5, xs = 0 + 0.5 (0.25 - 0), Vs = 1 + 0.5 (negligible - 2) 0.5.
    EXPECT_EQ(s.xss[0], 0.125);
    EXPECT_EQ(s.vss[0], 1.0 + 0.5 * (negligible - 2.0) * 0.5);
  }
}

// A rank-one predicted covariance gets the generalised inverse diag(1, 0): with F = I and unit
// filtered covariance the gain is diag(1, 0), so only the first component moves.
TEST(TvvSmoother, SingularPredictedCovarianceUsesTheGeneralisedInverse) {
  Smoothing s(2, 2, {1, 0, 0, 1});
  s.xfs = {0.5, 0.5, 2.0, 3.0};
  s.vfs = {1, 0, 0, 1, 0.5, 0.5, 0.5, 0.5};
  s.xps = {0, 0, 1.0, 1.0};
  s.vps = {1, 0, 0, 1, 1, 1, 1, 1};
  s.run();
  EXPECT_EQ(s.xss[0], 0.5 + (2.0 - 1.0));
  EXPECT_EQ(s.xss[1], 0.5);
  // Vs = I + diag(1,0) (vfs_2 - vps_2) diag(1,0) = I + [[-0.5, 0], [0, 0]].
  EXPECT_EQ(s.vss[0], 0.5);
  EXPECT_EQ(s.vss[1], 0.0);
  EXPECT_EQ(s.vss[2], 0.0);
  EXPECT_EQ(s.vss[3], 1.0);
}

// A negative smoothed variance on the diagonal is clipped to 0; the off-diagonal elements and
// the other variances keep their values. With F = I, vfs = I and vps = 2 I the gain is I / 2.
TEST(TvvSmoother, NegativeVarianceIsClippedOnTheDiagonalOnly) {
  Smoothing s(2, 2, {1, 0, 0, 1});
  s.xfs = {0, 0, 0, 0};
  s.vfs = {1, 0, 0, 1, -10.0, 0.4, 0.4, 0.5};  // the last point is taken as smoothed
  s.xps = {0, 0, 0, 0};
  s.vps = {1, 0, 0, 1, 2, 0, 0, 2};
  s.run();
  EXPECT_EQ(s.vss[0], 0.0);  // 1 + (-10 - 2) / 4 = -2
  EXPECT_EQ(s.vss[1], 0.1);
  EXPECT_EQ(s.vss[2], 0.1);
  EXPECT_EQ(s.vss[3], 0.625);
}

// Fixed-size smoothing of the orders 1 to 3 against the general code on the same model embedded
// in one more dimension (zero last row and column), after a filter run on a series with gaps.
TEST(TvvSmoother, FixedOrdersMatchTheGeneralCodeBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> z = {0.3, -1.2, nan, 2.5, 0.7, 1e30, -0.4, 1.1, 0.2, -0.9};
  const std::int64_t nt = static_cast<std::int64_t>(z.size());
  for (int m : {1, 2, 3}) {
    SCOPED_TRACE(m);
    std::vector<double> F(m * m), G(m), H(m), x(m), V(m * m);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    for (int i = 0; i < m; ++i) {
      x[i] = 0.1 * (i + 1);
      for (int j = 0; j < m; ++j) V[i + j * m] = i == j ? 1.5 : 0.2;
    }
    const int e = m + 1;
    FilterRun small(m, F, G, H, x, V);
    FilterRun big(e, embed_matrix(F, m), embed_vector(G), embed_vector(H), embed_vector(x),
                  embed_matrix(V, m));
    small.run(z, 0.03, tv::log_exponential_variance, true);
    big.run(z, 0.03, tv::log_exponential_variance, true);

    Smoothing fixed(m, nt, F), general(e, nt, big.F);
    fixed.xps = small.xps, fixed.xfs = small.xfs, fixed.vps = small.vps, fixed.vfs = small.vfs;
    general.xps = big.xps, general.xfs = big.xfs, general.vps = big.vps, general.vfs = big.vfs;
    fixed.run();
    general.run();
    for (std::int64_t t = 0; t < nt; ++t)
      for (int j = 0; j < m; ++j) {
        EXPECT_TRUE(same_bits(fixed.xss[j + t * m], general.xss[j + t * e])) << t;
        for (int i = 0; i < m; ++i)
          EXPECT_TRUE(same_bits(fixed.vss[i + j * m + t * m * m],
                                general.vss[i + j * e + t * e * e]))
              << t << " " << i << " " << j;
      }
  }
}

}  // namespace
