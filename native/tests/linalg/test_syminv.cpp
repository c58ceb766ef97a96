#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/linalg.h"

namespace {

using quavlen::linalg::syminv;
using Matrix = std::vector<double>;  // column-major, square

int order_of(const Matrix& a) { return static_cast<int>(std::lround(std::sqrt(a.size()))); }

Matrix inverted(Matrix a) {
  std::vector<int> pivot(a.size() + 1);
  syminv(a.data(), order_of(a), pivot.data());
  return a;
}

// Symmetric positive definite n x n matrix with condition number growing with n: B'B + eps I
// from a fixed pseudo-random B.
Matrix spd(int n, double eps) {
  std::vector<double> b(static_cast<std::size_t>(n) * n);
  std::uint64_t s = 88172645463325252ull;
  for (double& v : b) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
  }
  Matrix a(b.size(), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int l = 0; l < n; ++l) sum += b[l + i * n] * b[l + j * n];
      a[i + j * n] = sum + (i == j ? eps : 0.0);
    }
  return a;
}

double max_deviation_from_identity(const Matrix& a, const Matrix& g) {
  const int n = order_of(a);
  double worst = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int l = 0; l < n; ++l) sum += a[i + l * n] * g[l + j * n];
      worst = std::max(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

struct KnownCase {
  const char* name;
  Matrix input;
  Matrix expected;
};

// Full-rank, rank-deficient and tolerance cases with exactly known results (column-major).
TEST(Syminv, KnownResults) {
  const double above = 1e-10 * (1.0 + 1e-15) + 1e-25;
  const std::vector<KnownCase> cases = {
      {"order one", {4.0}, {0.25}},
      {"order one, zero", {0.0}, {0.0}},
      {"order one, negative", {-2.0}, {0.0}},
      {"order one, NaN", {std::nan("")}, {0.0}},
      {"2x2 full rank", {4, 2, 2, 3}, {0.375, -0.25, -0.25, 0.5}},
      {"3x3 full rank", {2, 1, 1, 1, 2, 1, 1, 1, 2},
       {0.75, -0.25, -0.25, -0.25, 0.75, -0.25, -0.25, -0.25, 0.75}},
      {"rank one, tie takes the lowest index", {1, 1, 1, 1}, {1, 0, 0, 0}},
      {"diag(4,0,1): index 2 rejected, index 3 pivoted after it",
       {4, 0, 0, 0, 0, 0, 0, 0, 1}, {0.25, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"diag(1,1e-10): equal to the tolerance is rejected", {1, 0, 0, 1e-10}, {1, 0, 0, 0}},
      {"diag(1,1e-11) rejected", {1, 0, 0, 1e-11}, {1, 0, 0, 0}},
      {"just above the tolerance is inverted", {1, 0, 0, above}, {1, 0, 0, 1.0 / above}},
      {"tolerance is relative: diag(1e-12,1e-12) inverted in full", {1e-12, 0, 0, 1e-12},
       {1e12, 0, 0, 1e12}},
      {"zero matrix stays zero", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"no positive diagonal gives zero", {0, 1, 1, 0}, {0, 0, 0, 0}},
      {"largest pivot first, later index", {1, 0, 0, 0, 3, 0, 0, 0, 2},
       {1, 0, 0, 0, 1.0 / 3, 0, 0, 0, 0.5}},
  };
  for (const KnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix g = inverted(c.input);
    ASSERT_EQ(g.size(), c.expected.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_DOUBLE_EQ(g[i], c.expected[i]) << "at " << i;
  }
}

// A rank-two 3x3 matrix whose first two indices are pivoted: the third row and column vanish and
// the pivoted block holds the inverse of its principal submatrix, A G A = A.
TEST(Syminv, RankDeficientGivesGeneralisedInverse) {
  // Columns u = (2,1,1), v = (0,1,1): A = u u' + v v' has rank 2, A(3,3) = A(2,2).
  const Matrix a = {4, 2, 2, 2, 2, 2, 2, 2, 2};
  const Matrix g = inverted(a);
  // Pivot 1 (value 4), then index 2 (remaining 1), then index 3 (remaining 0) is rejected.
  const Matrix expected = {0.5, -0.5, 0, -0.5, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_DOUBLE_EQ(g[i], expected[i]) << "at " << i;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double aga = 0.0;
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) aga += a[i + k * 3] * g[k + l * 3] * a[l + j * 3];
      EXPECT_NEAR(aga, a[i + j * 3], 1e-12);
    }
}

// Ill-conditioned matrices: the working triangles drift apart by rounding, yet the result must be
// bit-for-bit symmetric and still an inverse. 70 is beyond the orders the smoothers use.
TEST(Syminv, ExactlySymmetricInverse) {
  for (int n : {5, 12, 70}) {
    SCOPED_TRACE(n);
    const Matrix a = spd(n, 1e-3);
    const Matrix g = inverted(a);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) ASSERT_EQ(g[i + j * n], g[j + i * n]) << i << "," << j;
    EXPECT_LT(max_deviation_from_identity(a, g), 1e-6);
  }
}

TEST(Syminv, NonPositiveOrderLeavesMatrixAlone) {
  for (int n : {0, -1, std::numeric_limits<int>::min()}) {
    double a[2] = {3.0, 5.0};
    syminv(a, n, nullptr);
    EXPECT_EQ(a[0], 3.0);
    EXPECT_EQ(a[1], 5.0);
  }
  syminv(nullptr, 0, nullptr);  // no element is reached
}

// The pivoted Cholesky solve: exact on small cases, zero on the dropped directions of a
// singular matrix, and accurate where the inverse's relative tolerance of 1e-10 discards a
// direction that is well above rounding (the fault it fixes in the AR smoother's gain).
TEST(PivotedCholesky, SolvesAndKeepsDirectionsTheInverseDrops) {
  struct Case {
    const char* what;
    Matrix a;
    std::vector<double> b, x;
    int rank;
  };
  const std::vector<Case> cases = {
      {"2 x 2", {4, 2, 2, 3}, {2, 1}, {0.5, 0.0}, 2},
      {"2 on the diagonal, 1 elsewhere", {2, 1, 1, 1, 2, 1, 1, 1, 2}, {4, 4, 4}, {1, 1, 1}, 3},
      {"ones (rank 1)", {1, 1, 1, 1}, {2, 2}, {2, 0}, 1},
      {"diag(4, 0, 1)", {4, 0, 0, 0, 0, 0, 0, 0, 1}, {4, 7, 1}, {1, 0, 1}, 2},
      {"diag(1, 1e-11)", {1, 0, 0, 1e-11}, {1, 1e-11}, {1, 1}, 2},
      {"zero", {0, 0, 0, 0}, {1, 1}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    const int n = order_of(c.a);
    Matrix f = c.a;
    std::vector<int> pivot(n);
    std::vector<double> x = c.b, z(n);
    const int rank = quavlen::linalg::cholpiv(f.data(), n, pivot.data());
    EXPECT_EQ(rank, c.rank) << c.what;
    quavlen::linalg::cholsolve(f.data(), n, rank, pivot.data(), x.data(), 1, n, z.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], c.x[i], 1e-14) << c.what << " i=" << i;
  }
  // The inverse drops the second direction of diag(1, 1e-11); the solve keeps it.
  EXPECT_EQ(inverted({1, 0, 0, 1e-11})[3], 0.0);

  // An ill-conditioned 12 x 12 matrix (condition number about 1e12): the solve's residual stays
  // at rounding level relative to the matrix and the solution.
  const int n = 12;
  const Matrix a = spd(n, 1e-12);
  std::vector<double> b(n), x(n), z(n);
  for (int i = 0; i < n; ++i) b[i] = std::sin(i + 1.0);
  x = b;
  Matrix f = a;
  std::vector<int> pivot(n);
  const int rank = quavlen::linalg::cholpiv(f.data(), n, pivot.data());
  EXPECT_EQ(rank, n);
  quavlen::linalg::cholsolve(f.data(), n, rank, pivot.data(), x.data(), 1, n, z.data());
  double xmax = 0.0, amax = 0.0, rmax = 0.0;
  for (int i = 0; i < n; ++i) {
    double r = -b[i];
    for (int j = 0; j < n; ++j) {
      r += a[i + j * n] * x[j];
      amax = std::fmax(amax, std::fabs(a[i + j * n]));
    }
    rmax = std::fmax(rmax, std::fabs(r));
    xmax = std::fmax(xmax, std::fabs(x[i]));
  }
  EXPECT_LT(rmax, 1e-13 * amax * xmax);
}

}  // namespace
