// Kalman filter of the time-varying AR model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tvar/tvar.h"
#include "tvar_fixtures.h"
#include "tvar_reference.h"

namespace {

using tvar_test::ar_series;
using tvar_test::Pass;
using tvar_test::run_pass;

using tvar_test::vat;

// m = 1, k = 1, nspan = 1, tau2 = 0: the pass is recursive least squares for y(t) = a y(t-1) +
// e(t), from a = 0 with prior variance 100.
TEST(TvarFilter, RandomWalkWithoutNoiseIsRecursiveLeastSquares) {
  const std::vector<double> y = ar_series({0.6}, 80, 1);
  const Pass p = run_pass(y, 1, 1, 1, 0.0);
  double a = 0.0, P = 100.0, S = 0.0, L = 0.0;
  for (std::size_t t = 1; t < y.size(); ++t) {
    const double h = y[t - 1], d = 1.0 + h * P * h, e = y[t] - a * h;
    a += P * h / d * e;
    P -= P * h * h * P / d;
    S += e * e / d;
    L += std::log(d);
  }
  const double N = static_cast<double>(y.size() - 1);
  EXPECT_NEAR(p.x[0], a, 1e-13);
  EXPECT_NEAR(p.V[0], P, 1e-15);
  EXPECT_NEAR(p.sigma2, S / N, 1e-13);
  EXPECT_NEAR(p.loglik, -0.5 * (N * (std::log(6.283185307 * S / N) + 1.0) + L), 1e-10);
  EXPECT_EQ(p.reached, 80);
}

// The block filter against a textbook Kalman filter with explicit F, Q and H. Covers the m = 2
// transition, blocks longer than one observation, diffuse restarts, and the exclusion of the
// observations k < t <= K from the likelihood when m = 2.
TEST(TvarFilter, MatchesTextbookKalmanFilter) {
  struct Case {
    int k, m, nspan;
    double tau2;
    std::vector<int> iflag;
  };
  const std::vector<Case> cases = {
      {2, 1, 1, 1e-3, {}},  {3, 1, 4, 1e-2, {0, 0, 0, 0, 0, 1}},
      {1, 2, 1, 1e-4, {}},  {2, 2, 3, 1e-3, {}},
      {3, 2, 5, 1e-2, {0, 0, 0, 1, 0, 0, 0, 1}},
      {4, 2, 2, 1e-5, {}},  // b0 = 3: the observations 5 ... 8 update without a term
  };
  const std::vector<double> y = ar_series({0.5, -0.3, 0.1}, 120, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m << " nspan=" << c.nspan);
    const Pass p = run_pass(y, c.k, c.m, c.nspan, c.tau2, c.iflag);
    const tvar_test::Reference r = tvar_test::reference_filter(y, c.k, c.m, c.nspan, c.tau2, c.iflag);
    EXPECT_NEAR(p.loglik, r.loglik, 1e-9 * std::fabs(r.loglik));
    EXPECT_NEAR(p.sigma2, r.sigma2, 1e-10 * r.sigma2);
    const int K = c.k * c.m, nb = 120 / c.nspan, b0 = c.k / c.nspan + 1;
    for (int b = b0; b <= nb; ++b)
      for (int i = 0; i < K; ++i)
        ASSERT_NEAR(p.xfs[(b - 1) * K + i], r.xf[b - 1][i], 1e-8) << "b=" << b << " i=" << i;
    // Blocks before b0 hold copies of block b0.
    for (int b = 1; b < b0; ++b)
      for (int i = 0; i < K; ++i) {
        EXPECT_EQ(p.xps[(b - 1) * K + i], p.xps[(b0 - 1) * K + i]);
        EXPECT_EQ(p.vfs[vat(i, i, b - 1, K)], p.vfs[vat(i, i, b0 - 1, K)]);
      }
  }
}

// A marked block starts with variance 1000 on the whole diagonal, replacing prediction plus
// noise; the mean and the off-diagonal covariances are those of the unmarked prediction.
TEST(TvarFilter, DiffuseRestartReplacesTheWholeDiagonal) {
  const std::vector<double> y = ar_series({0.5, -0.3}, 60, 3);
  const int k = 2, m = 2, nspan = 5, K = 4, marked = 6;
  std::vector<int> iflag(12, 0);
  iflag[marked - 1] = 1;
  const Pass plain = run_pass(y, k, m, nspan, 0.01);
  const Pass restart = run_pass(y, k, m, nspan, 0.01, iflag);
  for (int j = 0; j < K; ++j) {
    EXPECT_EQ(restart.xps[(marked - 1) * K + j], plain.xps[(marked - 1) * K + j]);
    for (int i = 0; i < K; ++i) {
      const std::int64_t o = vat(i, j, marked - 1, K);
      if (i == j) {
        EXPECT_EQ(restart.vps[o], 1000.0);
        EXPECT_NE(plain.vps[o], 1000.0);
      } else {
        EXPECT_EQ(restart.vps[o], plain.vps[o]);
      }
    }
  }
  // Earlier blocks are unaffected.
  EXPECT_EQ(restart.vfs[vat(0, 0, marked - 2, K)], plain.vfs[vat(0, 0, marked - 2, K)]);
}

// An observation at or beyond +-1e30, infinite or NaN is skipped; 1e29 is used. Placed last, the
// skipped value is never a lag, so the pass equals the pass over the shorter series.
TEST(TvarFilter, MissingObservationsAreCarriedOver) {
  const std::vector<double> base = ar_series({0.4}, 40, 4);
  const double inf = std::numeric_limits<double>::infinity();
  const Pass shorter = run_pass(base, 1, 1, 1, 1e-3);
  for (double missing : {1e30, -1e30, inf, -inf, std::nan("")}) {
    std::vector<double> y = base;
    y.push_back(missing);
    const Pass p = run_pass(y, 1, 1, 1, 1e-3);
    EXPECT_EQ(p.loglik, shorter.loglik) << missing;
    EXPECT_EQ(p.sigma2, shorter.sigma2) << missing;
    EXPECT_EQ(p.xfs[40], p.xps[40]) << missing;  // the state carried over the last block
    EXPECT_EQ(p.vfs[40], p.vps[40]) << missing;
  }
  for (double present : {1e29, -1e29}) {
    std::vector<double> y = base;
    y.push_back(present);
    const Pass p = run_pass(y, 1, 1, 1, 1e-3);
    EXPECT_GT(p.sigma2, 1e50) << present;
  }
  // Inside a block of several observations the prediction carries to the next observation.
  std::vector<double> y = base;
  y[21] = std::nan("");
  const Pass gap = run_pass(y, 1, 1, 1, 0.0);
  EXPECT_EQ(gap.xfs[21], gap.xfs[20]);  // tau2 = 0: nothing moves the state across a gap
  EXPECT_EQ(gap.vfs[21], gap.vfs[20]);
}

// With k = 0 every present observation of blocks 1 ... nb is a term with e = y(t), d = 1.
TEST(TvarFilter, WhiteNoiseModelGivesTheMeanSquare) {
  const std::vector<double> y = {1.0, -2.0, 1e30, 3.0, std::nan(""), 0.5, 4.0, 100.0};
  for (int m : {1, 2}) {
    const Pass p = run_pass(y, 0, m, 3, 0.1);  // two blocks; y(7), y(8) belong to none
    const double s2 = (1.0 + 4.0 + 9.0 + 0.25) / 4.0;
    EXPECT_DOUBLE_EQ(p.sigma2, s2);
    EXPECT_DOUBLE_EQ(p.loglik, -0.5 * 4.0 * (std::log(6.283185307 * s2) + 1.0));
  }
  const std::vector<double> none = {1e30, std::nan("")};
  const Pass p = run_pass(none, 0, 1, 1, 0.1);
  EXPECT_TRUE(std::isnan(p.sigma2));
  EXPECT_TRUE(std::isnan(p.loglik));
}

// A non-positive innovation variance ends the pass with -1e30: sigma2 holds the running sum,
// the stored blocks are those finished before it plus the prediction of the current one, and
// the blocks before b0 are not filled.
TEST(TvarFilter, NonPositiveInnovationVarianceStopsThePass) {
  const std::vector<double> y = ar_series({0.5}, 200, 5);
  // tau2 = -200 makes the first prediction variance negative: the first term fails.
  const Pass first = run_pass(y, 1, 1, 1, -200.0);
  EXPECT_EQ(first.loglik, -1e30);
  EXPECT_EQ(first.sigma2, 0.0);
  EXPECT_EQ(first.reached, 1);  // b0 = 2 with k = 1, nspan = 1
  EXPECT_EQ(first.vps[1], 100.0 - 200.0);
  EXPECT_EQ(first.xfs[1], -777.0);
  EXPECT_EQ(first.xps[0], -777.0);

  // A small negative tau2 drives the variance negative only after several blocks.
  const int nspan = 10;
  const Pass later = run_pass(y, 1, 1, nspan, -0.02);
  ASSERT_EQ(later.loglik, -1e30);
  const int stop = later.reached + 1;
  ASSERT_GT(stop, 2);
  ASSERT_LE(stop, 20);
  EXPECT_GT(later.sigma2, 1.0);  // the undivided sum of several blocks' terms
  EXPECT_NE(later.xfs[stop - 2], -777.0);
  EXPECT_NE(later.vps[stop - 1], -777.0);
  EXPECT_EQ(later.xfs[stop - 1], -777.0);
  // The pass up to the stopping block is the pass over the series cut before it.
  const std::vector<double> cut(y.begin(), y.begin() + (stop - 1) * nspan);
  const Pass head = run_pass(cut, 1, 1, nspan, -0.02);
  EXPECT_EQ(head.xfs[stop - 2], later.xfs[stop - 2]);
}

// The stable arithmetic keeps every stored covariance exactly symmetric (the textbook one does
// not) and agrees with the textbook pass where that is accurate: short series, both trend
// orders, blocks of several observations and diffuse restarts. No pass here meets d < 1.
TEST(TvarFilter, StableArithmeticIsSymmetricAndAgreesOnShortSeries) {
  using quavlen::tvar::Arithmetic;
  struct Case {
    int k, m, nspan;
    double tau2;
    std::vector<int> iflag;
  };
  const std::vector<Case> cases = {
      {2, 1, 1, 1e-3, {}}, {3, 1, 4, 1e-2, {0, 0, 0, 0, 0, 1}}, {2, 2, 3, 1e-3, {}},
      {3, 2, 5, 1e-2, {0, 0, 0, 1, 0, 0, 0, 1}}, {4, 2, 2, 1e-5, {}}};
  const std::vector<double> y = ar_series({0.5, -0.3, 0.1}, 120, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m << " nspan=" << c.nspan);
    int rounding_textbook = -1, rounding_stable = -1;
    const Pass t = run_pass(y, c.k, c.m, c.nspan, c.tau2, c.iflag, -777.0, Arithmetic::textbook,
                            &rounding_textbook);
    const Pass s = run_pass(y, c.k, c.m, c.nspan, c.tau2, c.iflag, -777.0, Arithmetic::stable,
                            &rounding_stable);
    EXPECT_EQ(rounding_textbook, 0);
    EXPECT_EQ(rounding_stable, 0);
    // Against the long double reference: the textbook pass is off by up to 2e-11 (relative)
    // already here, the stable one by a few units of rounding.
    const tvar_test::StableFit r =
        tvar_test::stable_fit(y, c.k, c.m, c.nspan, c.tau2, false, c.iflag);
    EXPECT_NEAR(t.loglik, r.loglik, 1e-10 * std::fabs(r.loglik));
    EXPECT_NEAR(s.loglik, r.loglik, 1e-13 * std::fabs(r.loglik));
    const int K = c.k * c.m, nb = 120 / c.nspan;
    bool textbook_symmetric = true;
    for (int b = 0; b < nb; ++b)
      for (int i = 0; i < K; ++i) {
        EXPECT_NEAR(s.xfs[b * K + i], t.xfs[b * K + i], 1e-8);
        for (int j = 0; j < i; ++j) {
          ASSERT_EQ(s.vps[vat(i, j, b, K)], s.vps[vat(j, i, b, K)]) << "b=" << b;
          ASSERT_EQ(s.vfs[vat(i, j, b, K)], s.vfs[vat(j, i, b, K)]) << "b=" << b;
          textbook_symmetric &= t.vfs[vat(i, j, b, K)] == t.vfs[vat(j, i, b, K)];
        }
      }
    if (K > 2) {
      EXPECT_FALSE(textbook_symmetric);
    }
  }
}

// d = 1 + H VP H' >= 1 whenever tau2 >= 0. A long second-order series at scale 1000 drives the
// textbook pass below it (and on to d <= 0, a spurious -1e30); the pass reports the rounding.
// The stable pass meets no such d and gives the log-likelihood of the long double Joseph-form
// reference. With tau2 < 0 there is no covariance model, and d <= 0 is no rounding.
TEST(TvarFilter, InnovationVarianceBelowOneIsReportedAsRounding) {
  using quavlen::tvar::Arithmetic;
  const std::vector<double> y = tvar_test::scaled_series(4000, 4, 1000.0, 5);
  int rounding = -1;
  const Pass t = run_pass(y, 4, 2, 1, 1e-10, {}, -777.0, Arithmetic::textbook, &rounding);
  EXPECT_EQ(rounding, 1);
  EXPECT_EQ(t.loglik, -1e30);
  const Pass s = run_pass(y, 4, 2, 1, 1e-10, {}, -777.0, Arithmetic::stable, &rounding);
  EXPECT_EQ(rounding, 0);
  const tvar_test::StableFit r = tvar_test::stable_fit(y, 4, 2, 1, 1e-10, false);
  EXPECT_FALSE(r.failed);
  EXPECT_NEAR(s.loglik, r.loglik, 1e-8 * std::fabs(r.loglik));

  const Pass negative = run_pass(ar_series({0.5}, 200, 5), 1, 1, 10, -0.02, {}, -777.0,
                                 Arithmetic::textbook, &rounding);
  EXPECT_EQ(negative.loglik, -1e30);
  EXPECT_EQ(rounding, 0);
}

}  // namespace
