#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linalg/linalg.h"
#include "tvvar/fixtures.h"
#include "tvvar/tvvar.h"

namespace {

namespace tv = quavlen::tvvar;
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
    std::vector<int> pivot(m);
    tv::tvvsmth(F.data(), m, nt,
                tv::SeriesView{xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(),
                                vss.data()},
                tv::SmootherView{pinv.data(), b.data(), gain.data(), u.data(), w.data(),
                                 pivot.data()});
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

// The worked random-walk step: Pinv = 0.5, A = 0.5, xs = 0 + 0.5 (1 - 0),
// Vs = 1 + 0.5 (0.5 - 2) 0.5.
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
    const int e = m + 1;
    FilterRun small = tvvar_fixtures::trend_filter(m);
    FilterRun big = tvvar_fixtures::embedded(small);
    small.run(z, 0.03, tv::log_exponential_variance, true);
    big.run(z, 0.03, tv::log_exponential_variance, true);

    Smoothing fixed(m, nt, small.F), general(e, nt, big.F);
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

// Plain filter and smoother written straight from the recursions, recomputing everything at
// every time point, with the same sums in the same order.
struct PlainRun {
  int m;
  std::int64_t nt;
  std::vector<double> xps, xfs, vps, vfs, xss, vss;
  double loglik = 0.0, sigma2 = 0.0;

  PlainRun(const std::vector<double>& z, int order, double tau2) : m(order), nt(z.size()) {
    const int mm = m * m;
    std::vector<double> F(mm), G(m), H(m), x(m), V(mm);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, 0.3, 2.0, x.data(), V.data());
    const tvvar_fixtures::PlainFilter filter(z, m, F, G, H, x, V, tau2,
                                             tv::log_exponential_variance);
    xps = filter.xps, xfs = filter.xfs, vps = filter.vps, vfs = filter.vfs;
    loglik = filter.loglik, sigma2 = filter.sigma2;
    xss.resize(m * nt), vss.resize(mm * nt);

    std::copy(xfs.end() - m, xfs.end(), xss.end() - m);
    std::copy(vfs.end() - mm, vfs.end(), vss.end() - mm);
    std::vector<double> Pinv(mm), B(mm), A(mm), W(mm), U(mm), w(m);
    std::vector<int> pivot(m);
    for (std::int64_t t = nt - 2; t >= 0; --t) {
      const double* vf = &vfs[mm * t];
      bool informative = false;
      for (int i = 0; i < m; ++i) informative = informative || vf[i + i * m] > 1e-12;
      if (!informative) {
        std::copy(xfs.begin() + m * t, xfs.begin() + m * (t + 1), xss.begin() + m * t);
        std::copy(vf, vf + mm, vss.begin() + mm * t);
        continue;
      }
      std::copy(vps.begin() + mm * (t + 1), vps.begin() + mm * (t + 2), Pinv.begin());
      quavlen::linalg::syminv(Pinv.data(), m, pivot.data());
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
          B[i + j * m] = 0.0;
          for (int l = 0; l < m; ++l) B[i + j * m] += vf[i + l * m] * F[j + l * m];
        }
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
          A[i + j * m] = 0.0;
          for (int l = 0; l < m; ++l) A[i + j * m] += B[i + l * m] * Pinv[l + j * m];
        }
      for (int i = 0; i < m; ++i) w[i] = xfs[m * t + i];
      for (int c2 = 0; c2 < m; ++c2)
        for (int i = 0; i < m; ++i)
          w[i] = A[i + c2 * m] * (xss[m * (t + 1) + c2] - xps[m * (t + 1) + c2]) + w[i];
      std::fill(W.begin(), W.end(), 0.0);
      for (int c2 = 0; c2 < m; ++c2)
        for (int l = 0; l < m; ++l)
          for (int i = 0; i < m; ++i)
            W[i + c2 * m] = A[i + l * m] * (vss[mm * (t + 1) + l + c2 * m] -
                                            vps[mm * (t + 1) + l + c2 * m]) +
                            W[i + c2 * m];
      std::copy(vf, vf + mm, U.begin());
      for (int c2 = 0; c2 < m; ++c2)
        for (int l = 0; l < m; ++l)
          for (int i = 0; i < m; ++i)
            U[i + c2 * m] = W[i + l * m] * A[c2 + l * m] + U[i + c2 * m];
      for (int i = 0; i < m; ++i) U[i + i * m] = U[i + i * m] < 0.0 ? 0.0 : U[i + i * m];
      std::copy(w.begin(), w.end(), xss.begin() + m * t);
      std::copy(U.begin(), U.end(), vss.begin() + mm * t);
    }
  }
};

// Once the covariance recursion reaches a bit-exact fixed point the filter and the smoother reuse
// the previous step's covariance, gain and log-determinant. Over long stretches that reach it
// (orders 1, 2 and the all-zero transition of order 4), broken by gaps of missing values, every
// result must equal the plain recomputation bit for bit.
TEST(TvvSmoother, SteadyStateReuseEqualsRecomputation) {
  std::vector<double> z = tvvar_fixtures::drifting_series(3000, 99);
  for (double& v : z) v = std::log(v * v + 1e-3);
  for (int t : {1500, 1501, 1502, 2400}) z[t] = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int m;
    double tau2;
  };
  for (const Case& c : {Case{1, 0.0625}, Case{1, 0.5}, Case{2, 0.001953125}, Case{3, 0.015625},
                        Case{4, 0.25}}) {
    SCOPED_TRACE(c.m);
    const PlainRun plain(z, c.m, c.tau2);
    const int m = c.m, mm = m * m;
    std::vector<double> F(mm), G(m), H(m), x(m), V(mm);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, 0.3, 2.0, x.data(), V.data());
    FilterRun filter(m, F, G, H, x, V);
    filter.run(z, c.tau2, tv::log_exponential_variance, true);
    EXPECT_TRUE(same_bits(filter.loglik, plain.loglik));
    EXPECT_TRUE(same_bits(filter.sigma2, plain.sigma2));
    Smoothing s(m, plain.nt, F);
    s.xps = filter.xps, s.xfs = filter.xfs, s.vps = filter.vps, s.vfs = filter.vfs;
    s.run();
    auto expect_all_bits = [](const std::vector<double>& a, const std::vector<double>& b,
                              const char* what) {
      ASSERT_EQ(a.size(), b.size()) << what;
      std::size_t differing = 0;
      for (std::size_t i = 0; i < a.size(); ++i) differing += same_bits(a[i], b[i]) ? 0 : 1;
      EXPECT_EQ(differing, 0u) << what;
    };
    expect_all_bits(s.xps, plain.xps, "xps");
    expect_all_bits(s.xfs, plain.xfs, "xfs");
    expect_all_bits(s.vps, plain.vps, "vps");
    expect_all_bits(s.vfs, plain.vfs, "vfs");
    expect_all_bits(s.xss, plain.xss, "xss");
    expect_all_bits(s.vss, plain.vss, "vss");
  }
}

// Over many time points the gains are formed in parallel blocks before the backward sweep. With
// steady stretches, gaps and time points without a gain (filtered variances zeroed) at and next
// to the block boundaries of 2, 3 and 4 threads, and a singular predicted covariance and a lone
// changed filtered covariance inside steady stretches (where reuse must notice the change), every
// thread count must give the one-thread results bit for bit.
TEST(TvvSmoother, GainsInParallelBlocksMatchOneThread) {
  const std::int64_t nt = 4 * 32768 + 1;  // blocks of 65536, 43691/43691/43690 and 32768 gains
  std::vector<double> z = tvvar_fixtures::drifting_series(static_cast<int>(nt), 5);
  for (double& v : z) v = std::log(v * v + 1e-3);
  for (std::int64_t t : {32767, 32768, 32769, 87382, 87383})
    z[t] = std::numeric_limits<double>::quiet_NaN();
  const int saved = omp_get_max_threads();
  for (int m : {1, 2, 3}) {
    SCOPED_TRACE(m);
    const int mm = m * m;
    std::vector<double> F(mm), G(m), H(m), x(m), V(mm);
    tv::tvvtrend(m, F.data(), G.data(), H.data());
    tv::tvvinit(m, 0.3, 2.0, x.data(), V.data());
    FilterRun filter(m, F, G, H, x, V);
    filter.run(z, m == 1 ? 0.0625 : 0.001953125, tv::log_exponential_variance, true);
    for (std::int64_t t : {43690, 43691, 65536, 98304})
      for (int i = 0; i < m; ++i) filter.vfs[i + i * m + mm * t] = 0.0;
    for (int k = 0; k < mm; ++k) filter.vps[k + mm * 50001] = 1.0;  // rank one
    filter.vfs[mm * 110000] *= 1.5;  // a lone change of the filtered covariance
    auto smooth = [&](int threads) {
      omp_set_num_threads(threads);
      Smoothing s(m, nt, F);
      s.xps = filter.xps, s.xfs = filter.xfs, s.vps = filter.vps, s.vfs = filter.vfs;
      s.run();
      return s;
    };
    const Smoothing one = smooth(1);
    for (int threads : {2, 3, 4}) {
      SCOPED_TRACE(threads);
      const Smoothing s = smooth(threads);
      std::size_t differing = 0;
      for (std::size_t i = 0; i < s.xss.size(); ++i) differing += !same_bits(s.xss[i], one.xss[i]);
      for (std::size_t i = 0; i < s.vss.size(); ++i) differing += !same_bits(s.vss[i], one.vss[i]);
      EXPECT_EQ(differing, 0u);
    }
    EXPECT_EQ(one.xss[m * 65536], filter.xfs[m * 65536]);
  }
  omp_set_num_threads(saved);
}

}  // namespace
