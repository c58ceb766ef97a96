// Component transition table and the fixed-interval smoother over blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "tvar/tvar.h"
#include "tvar_fixtures.h"
#include "tvar_smoother_reference.h"

namespace {

using tvar_test::vat;
using Mat = std::vector<std::vector<double>>;

TEST(TrendTable, CompanionCoefficientsAndOrders) {
  double ftab[6];
  int iord[3];
  for (double& f : ftab) f = -5.0;
  quavlen::tvar::trendtab(3, 1, ftab, iord);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(ftab[c], 1.0);
    EXPECT_EQ(iord[c], 1);
  }
  quavlen::tvar::trendtab(3, 2, ftab, iord);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(ftab[2 * c], 2.0);
    EXPECT_EQ(ftab[2 * c + 1], -1.0);
    EXPECT_EQ(iord[c], 2);
  }
  for (double& f : ftab) f = -5.0;
  quavlen::tvar::trendtab(2, 3, ftab, iord);  // no table for order 3, only the orders
  EXPECT_EQ(ftab[0], -5.0);
  EXPECT_EQ(iord[1], 3);
  iord[0] = -9;
  quavlen::tvar::trendtab(0, 1, ftab, iord);
  EXPECT_EQ(iord[0], -9);
}

struct Smoothed {
  std::vector<double> xss, vss;
};

Smoothed smooth(const tvar_test::Pass& p, int k, int m, int nb) {
  const int K = k * m;
  std::vector<double> ftab(static_cast<std::size_t>(m) * k);
  std::vector<int> iord(k);
  quavlen::tvar::trendtab(k, m, ftab.data(), iord.data());
  Smoothed s;
  s.xss.assign(p.xfs.size(), -555.0);
  s.vss.assign(p.vfs.size(), -555.0);
  tvar_test::tvarsmth(ftab.data(), iord.data(), m, k, 1, nb, nb, K, p.vfs.data(),
                      p.vps.data(), s.vss.data(), p.xfs.data(), p.xps.data(), s.xss.data());
  return s;
}

Mat block_matrix(const std::vector<double>& v, int b, int K) {
  Mat M(K, std::vector<double>(K));
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) M[i][j] = v[vat(i, j, b, K)];
  return M;
}

Mat product(const Mat& A, const Mat& B) {
  const std::size_t n = A.size();
  Mat C(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t l = 0; l < n; ++l) C[i][j] += A[i][l] * B[l][j];
  return C;
}

Mat transpose(const Mat& A) {
  Mat T = A;
  for (std::size_t i = 0; i < A.size(); ++i)
    for (std::size_t j = 0; j < A.size(); ++j) T[i][j] = A[j][i];
  return T;
}

// Gauss-Jordan inverse with partial pivoting, for positive definite test matrices.
Mat inverse(Mat A) {
  const std::size_t n = A.size();
  Mat I(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(A[r][c]) > std::fabs(A[piv][c])) piv = r;
    std::swap(A[c], A[piv]);
    std::swap(I[c], I[piv]);
    const double d = A[c][c];
    for (std::size_t j = 0; j < n; ++j) {
      A[c][j] /= d;
      I[c][j] /= d;
    }
    for (std::size_t r = 0; r < n; ++r)
      if (r != c) {
        const double f = A[r][c];
        for (std::size_t j = 0; j < n; ++j) {
          A[r][j] -= f * A[c][j];
          I[r][j] -= f * I[c][j];
        }
      }
  }
  return I;
}

// The table-driven smoother against the textbook Rauch-Tung-Striebel recursion with an explicit
// F and a dense inverse, on the stored moments of a real filter pass.
TEST(TvarSmoother, MatchesTextbookFixedIntervalSmoother) {
  struct Case {
    int k, m, nspan;
    double tau2;
  };
  const std::vector<double> y = tvar_test::ar_series({0.6, -0.2}, 90, 7);
  // K = 2, 2, 4, 5, 6: whole and partial 4 x 4 tiles of the products.
  const std::vector<Case> cases = {
      {2, 1, 3, 1e-2}, {1, 2, 1, 1e-3}, {2, 2, 5, 1e-2}, {5, 1, 2, 1e-2}, {3, 2, 3, 1e-2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m);
    const int K = c.k * c.m, nb = 90 / c.nspan;
    const tvar_test::Pass p = tvar_test::run_pass(y, c.k, c.m, c.nspan, c.tau2);
    ASSERT_EQ(p.reached, nb);
    const Smoothed s = smooth(p, c.k, c.m, nb);
    Mat F(K, std::vector<double>(K, 0.0));
    for (int l = 0; l < c.k; ++l) {
      if (c.m == 1) {
        F[l][l] = 1.0;
      } else {
        F[2 * l][2 * l] = 2.0;
        F[2 * l][2 * l + 1] = 1.0;
        F[2 * l + 1][2 * l] = -1.0;
      }
    }
    std::vector<double> xs(p.xfs.begin() + (nb - 1) * K, p.xfs.begin() + nb * K);
    Mat Vs = block_matrix(p.vfs, nb - 1, K);
    for (int b = nb - 1; b >= 1; --b) {
      const Mat Vf = block_matrix(p.vfs, b - 1, K), Vp = block_matrix(p.vps, b, K);
      const Mat A = product(product(Vf, transpose(F)), inverse(Vp));
      std::vector<double> nx(K);
      Mat dV = Vs;
      for (int i = 0; i < K; ++i) {
        nx[i] = p.xfs[(b - 1) * K + i];
        for (int j = 0; j < K; ++j) {
          nx[i] += A[i][j] * (xs[j] - p.xps[b * K + j]);
          dV[i][j] = Vs[i][j] - Vp[i][j];
        }
      }
      const Mat G = product(product(A, dV), transpose(A));
      for (int i = 0; i < K; ++i) {
        ASSERT_NEAR(s.xss[(b - 1) * K + i], nx[i], 1e-8) << "b=" << b;
        for (int j = 0; j < K; ++j) {
          Vs[i][j] = Vf[i][j] + G[i][j];
          ASSERT_NEAR(s.vss[vat(i, j, b - 1, K)], Vs[i][j], 1e-9) << "b=" << b;
        }
        EXPECT_GE(s.vss[vat(i, i, b - 1, K)], 0.0);
      }
      xs = nx;
    }
  }
}

// One block: the smoothed moments are the filtered ones. A block whose filtered variances are
// all at most 1e-12 is known and keeps its filtered moments too.
TEST(TvarSmoother, SingleAndKnownBlocksKeepFilteredMoments) {
  tvar_test::Pass one;
  one.xfs = {0.3, -0.1};
  one.xps = {0.0, 0.0};
  one.vfs = {0.5, 0.1, 0.1, 0.4};
  one.vps = {1.0, 0.0, 0.0, 1.0};
  Smoothed s = smooth(one, 2, 1, 1);
  EXPECT_EQ(s.xss, one.xfs);
  EXPECT_EQ(s.vss, one.vfs);

  tvar_test::Pass known;  // k = 1, m = 1, two blocks; block 1 known exactly
  known.xfs = {0.7, 0.2};
  known.xps = {0.7, 0.9};
  known.vfs = {1e-12, 0.3};
  known.vps = {2.0, 1.0};
  s = smooth(known, 1, 1, 2);
  EXPECT_EQ(s.xss[0], 0.7);
  EXPECT_EQ(s.vss[0], 1e-12);
  known.vfs[0] = 2e-12;  // now uncertain: the gain moves it towards the later block
  s = smooth(known, 1, 1, 2);
  EXPECT_NE(s.xss[0], 0.7);
}

// A smoothed variance that comes out negative is set to 0; covariances are left as computed.
TEST(TvarSmoother, NegativeSmoothedVarianceIsCutToZero) {
  tvar_test::Pass p;  // k = 1, m = 1: vs(1) = vf + (vf/vp)^2 (vs(2) - vp) = 1 + 4 (0 - 0.5)
  p.xfs = {0.0, 1.0};
  p.xps = {0.0, 0.0};
  p.vfs = {1.0, 0.0};
  p.vps = {1.0, 0.5};
  const Smoothed s = smooth(p, 1, 1, 2);
  EXPECT_EQ(s.vss[0], 0.0);
  EXPECT_EQ(s.xss[0], 2.0);
}

// The gains formed over vfs in separate ranges of blocks (as the threads of the estimation form
// them) followed by the mean recursion give the smoother's means bit for bit, also through a
// known block and a NaN in the stored moments.
TEST(TvarSmoother, GainsThenMeanRecursionGiveTheSameMeans) {
  struct Case {
    int k, m, nspan;
  };
  const std::vector<double> y = tvar_test::ar_series({0.6, -0.2}, 90, 8);
  for (const Case& c : std::vector<Case>{{2, 1, 1}, {3, 2, 3}, {5, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m);
    const int K = c.k * c.m, nb = 90 / c.nspan;
    tvar_test::Pass p = tvar_test::run_pass(y, c.k, c.m, c.nspan, 1e-2);
    for (int i = 0; i < K; ++i) p.vfs[vat(i, i, 6, K)] = 1e-13;  // block 7 known
    p.xps[9 * K] = std::nan("");                                                // block 10
    const Smoothed s = smooth(p, c.k, c.m, nb);

    std::vector<double> ftab(static_cast<std::size_t>(c.m) * c.k), w(K);
    std::vector<int> iord(c.k), known(nb, -1);
    quavlen::tvar::trendtab(c.k, c.m, ftab.data(), iord.data());
    quavlen::tvar::GainWork work(K, c.k);
    std::vector<double> gains = p.vfs;
    const int cuts[] = {1, 5, 7, 8, nb};  // ranges 1-4, 5-6, 7, 8 ... nb - 1
    for (int r = 0; r + 1 < 5; ++r)
      quavlen::tvar::tvargains(quavlen::tvar::Arithmetic::textbook, ftab.data(), iord.data(), c.m, c.k,
                               cuts[r], cuts[r + 1] - 1, K, gains.data(), p.vps.data(),
                               known.data(), work);
    EXPECT_EQ(known[6], 1);
    EXPECT_EQ(known[5], 0);
    std::vector<double> xss(p.xfs.size(), -555.0);
    quavlen::tvar::tvarsmean(1, nb, K, gains.data(), known.data(), p.xfs.data(), p.xps.data(),
                             xss.data(), w.data());
    for (int b = 0; b < nb; ++b)
      for (int i = 0; i < K; ++i) {
        const double u = xss[b * K + i], v = s.xss[b * K + i];
        EXPECT_TRUE(std::memcmp(&u, &v, sizeof u) == 0) << "b=" << b + 1 << " i=" << i;
      }
    EXPECT_TRUE(std::isnan(xss[8 * K]));
  }
}

// Largest relative residual max |A Vp(b+1) - Vf(b) F'| / (max |A| max |Vp(b+1)|) over the
// blocks not known, for the gains A at gains + (b - 1) K^2 and the moments of pass p (K = k m).
double gain_residual(const tvar_test::Pass& p, const std::vector<double>& gains,
                     const std::vector<int>& known, int k, int m, int nb) {
  const int K = k * m;
  double worst = 0.0;
  for (int b = 1; b < nb; ++b) {
    if (known[b - 1] != 0) continue;
    double amax = 0.0, vmax = 0.0, rmax = 0.0;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) {
        amax = std::fmax(amax, std::fabs(gains[vat(i, j, b - 1, K)]));
        vmax = std::fmax(vmax, std::fabs(p.vps[vat(i, j, b, K)]));
        // (Vf F')(i, j): for m = 2 column 2l is 2 Vf(., 2l) + Vf(., 2l + 1), column 2l + 1 is
        // -Vf(., 2l).
        double d;
        if (m == 1) {
          d = p.vfs[vat(i, j, b - 1, K)];
        } else if (j % 2 == 0) {
          d = 2.0 * p.vfs[vat(i, j, b - 1, K)] + p.vfs[vat(i, j + 1, b - 1, K)];
        } else {
          d = -p.vfs[vat(i, j - 1, b - 1, K)];
        }
        double r = -d;
        for (int l = 0; l < K; ++l) r += gains[vat(i, l, b - 1, K)] * p.vps[vat(l, j, b, K)];
        rmax = std::fmax(rmax, std::fabs(r));
      }
    worst = std::fmax(worst, rmax / (amax * vmax));
  }
  return worst;
}

// The stable gains solve Vp(b+1) A' = (Vf(b) F')' with the Cholesky factor. Where Vp is well
// conditioned they equal the textbook gains up to rounding, and so do the means swept from them;
// a known block gets no gain. On the nearly singular predictions of a long second-order series at
// scale 1000 (from a stable pass) the pivoted inverse's 1e-10 tolerance discards directions and
// its gains fail the equation they should satisfy, while the solve stays at rounding level.
TEST(TvarSmoother, StableGainsSolveTheGainEquation) {
  using quavlen::tvar::Arithmetic;
  struct Case {
    std::vector<double> y;
    int k, m, nspan;
    double tau2;
    bool well_conditioned;
  };
  const std::vector<Case> cases = {
      {tvar_test::ar_series({0.6, -0.2}, 90, 8), 2, 1, 1, 1e-2, true},
      {tvar_test::ar_series({0.6, -0.2}, 90, 8), 3, 2, 3, 1e-2, true},
      {tvar_test::scaled_series(4000, 4, 1000.0, 5), 4, 2, 1, 1e-10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m);
    const int K = c.k * c.m, nb = static_cast<int>(c.y.size()) / c.nspan;
    tvar_test::Pass p = tvar_test::run_pass(c.y, c.k, c.m, c.nspan, c.tau2, {}, -777.0,
                                            quavlen::tvar::Arithmetic::stable);
    if (c.well_conditioned)
      for (int i = 0; i < K; ++i) p.vfs[vat(i, i, 6, K)] = 1e-13;  // block 7 known
    std::vector<double> ftab(static_cast<std::size_t>(c.m) * c.k);
    std::vector<int> iord(c.k), known_t(nb, -1), known_s(nb, -1);
    quavlen::tvar::trendtab(c.k, c.m, ftab.data(), iord.data());
    quavlen::tvar::GainWork work(K, c.k);
    std::vector<double> textbook = p.vfs, stable = p.vps;
    quavlen::tvar::tvargains(Arithmetic::textbook, ftab.data(), iord.data(), c.m, c.k, 1, nb - 1, K,
                             textbook.data(), stable.data(), known_t.data(), work);
    quavlen::tvar::tvargains(Arithmetic::stable, ftab.data(), iord.data(), c.m, c.k, 1, nb - 1, K,
                             p.vfs.data(), stable.data(), known_s.data(), work);
    EXPECT_EQ(known_t, known_s);
    const std::vector<double> stable_gains(stable.begin() + K * K, stable.end());
    const double residual = gain_residual(p, stable_gains, known_s, c.k, c.m, nb);
    EXPECT_LT(residual, 1e-13);
    if (!c.well_conditioned) {
      EXPECT_GT(gain_residual(p, textbook, known_t, c.k, c.m, nb), 1e3 * residual);
      continue;
    }
    EXPECT_EQ(known_s[6], 1);
    for (int i = 0; i < K * K; ++i)  // no stable gain over vps(8)
      EXPECT_EQ(stable[vat(0, 0, 7, K) + i], p.vps[vat(0, 0, 7, K) + i]);
    std::vector<double> xt(p.xfs.size()), xs(p.xfs.size()), w(K);
    quavlen::tvar::tvarsmean(1, nb, K, textbook.data(), known_t.data(), p.xfs.data(),
                             p.xps.data(), xt.data(), w.data());
    quavlen::tvar::tvarsmean(1, nb, K, stable.data() + K * K, known_s.data(), p.xfs.data(),
                             p.xps.data(), xs.data(), w.data());
    for (std::size_t i = 0; i < xt.size(); ++i) EXPECT_NEAR(xs[i], xt[i], 1e-10) << i;
  }
}

// Gain scratch that could not be allocated (a request whose byte count overflows) forms no gain:
// the moments and the known flags come back as they went in, for both kinds of gain, instead of
// a product with a matrix that was never inverted.
TEST(TvarSmoother, GainsWithoutTheirScratchWriteNothing) {
  using quavlen::tvar::Arithmetic;
  const int k = 2, m = 1, K = k * m;
  const std::vector<double> y = tvar_test::ar_series({0.6, -0.2}, 40, 8);
  const int nb = static_cast<int>(y.size());
  const tvar_test::Pass p = tvar_test::run_pass(y, k, m, 1, 1e-2, {}, -777.0,
                                                quavlen::tvar::Arithmetic::stable);
  std::vector<double> ftab(static_cast<std::size_t>(m) * k);
  std::vector<int> iord(k);
  quavlen::tvar::trendtab(k, m, ftab.data(), iord.data());
  quavlen::tvar::GainWork unallocated(std::int64_t{1} << 31, k);
  ASSERT_FALSE(unallocated.ok());
  for (Arithmetic which : {Arithmetic::textbook, Arithmetic::stable}) {
    std::vector<double> vfs = p.vfs, vps = p.vps;
    std::vector<int> known(nb, -1);
    EXPECT_FALSE(quavlen::tvar::tvargains(which, ftab.data(), iord.data(), m, k, 1, nb - 1, K,
                                          vfs.data(), vps.data(), known.data(), unallocated));
    EXPECT_EQ(vfs, p.vfs);
    EXPECT_EQ(vps, p.vps);
    EXPECT_EQ(known, std::vector<int>(nb, -1));
  }
}

}  // namespace
