// Pivoted symmetric inversion: symmetric elimination with diagonal pivoting, largest remaining
// diagonal element first, stopping when that element is negligible against the first pivot.
// Indices never pivoted get zero rows and columns, so a singular matrix yields a generalised
// inverse instead of an error.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/core.h"
#include "linalg/linalg.h"

// The loops over the order unroll four times: completely in the fixed-order instances.
namespace quavlen::linalg {
namespace {

// A pivot is accepted after the first only when it exceeds this multiple of the first pivot.
constexpr double relative_pivot_tolerance = 1e-10;

// Column-major element (i, j), 0-based, of an n x n matrix.
class Square {
 public:
  Square(double* a, int n) : a_(a), n_(n) {}
  // colmajor's offset, spelled out: through colmajor GCC allocates the registers of the general
  // instance differently.
  double& operator()(int i, int j) const {
    return a_[static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * n_];
  }

 private:
  double* a_;
  std::int64_t n_;
};

// The elimination on the matrix with a pivot list of n entries (0-based indices); returns the
// number of accepted pivots. After step k the first k+1 entries hold the pivots in pivot order
// and the rest the other indices in ascending order. Order > 0 fixes n at compile time (the same
// operations in the same order, so the result is bit-identical to the general instance); the
// smoothers call it for orders 1 to 3 at every time point.
template <int Order>
QUAVLEN_INLINE int eliminate(const Square& A, int order, int* pivot) {
  const int n = Order > 0 ? Order : order;
  QUAVLEN_UNROLL(4) for (int i = 0; i < n; ++i) pivot[i] = i;

  int rank = 0;
  QUAVLEN_UNROLL(4) for (int k = 0; k < n; ++k) {
    // Largest remaining diagonal element; a tie keeps the first (lowest) index, and an element
    // that is not positive (including NaN) is never chosen.
    double largest = 0.0;
    int at = -1;
    QUAVLEN_UNROLL(4) for (int i = k; i < n; ++i) {
      const double d = A(pivot[i], pivot[i]);
      if (d > largest) {
        largest = d;
        at = i;
      }
    }
    // The tolerance is relative to the first pivot, the largest diagonal element of the input,
    // which the elimination never changes.
    const bool accepted =
        k == 0 ? largest > 0.0
               : largest > relative_pivot_tolerance * A(pivot[0], pivot[0]);
    if (!accepted) {
      QUAVLEN_UNROLL(4) for (int b = k; b < n; ++b)
        QUAVLEN_UNROLL(4) for (int a = k; a < n; ++a) A(pivot[a], pivot[b]) = 0.0;
      rank = k;
      break;
    }

    const int g = pivot[at];
    QUAVLEN_UNROLL(4) for (int i = at; i > k; --i) pivot[i] = pivot[i - 1];
    pivot[k] = g;
    rank = k + 1;
    if (k == n - 1) break;

    // The pivot's column receives the multipliers; its row keeps its values and feeds the
    // update of the remaining block.
    QUAVLEN_UNROLL(4) for (int i = k + 1; i < n; ++i) {
      const int j = pivot[i];
      A(j, g) = -(A(j, g) / A(g, g));
      QUAVLEN_UNROLL(4) for (int q = k + 1; q < n; ++q) {
        const int m = pivot[q];
        A(j, m) = A(j, g) * A(g, m) + A(j, m);
      }
    }
  }

  return rank;
}

// The reciprocal pivots and the back-substitution from the last pivot (or the last but one when
// all are accepted) to the first, restoring the ascending order of the pivot list as it goes.
// The indices after position p are those pivoted later plus the rejected ones, kept in ascending
// order, so every sum runs over ascending indices. Copying the new row into the column makes the
// result exactly symmetric.
template <int Order>
QUAVLEN_INLINE void back_substitute(const Square& A, int order, int rank, int* pivot) {
  const int n = Order > 0 ? Order : order;
  QUAVLEN_UNROLL(4) for (int i = 0; i < n; ++i) {
    double& d = A(pivot[i], pivot[i]);
    d = d > 0.0 ? 1.0 / d : 0.0;
  }

  const int last = rank < n - 1 ? rank : n - 1;
  QUAVLEN_UNROLL(4) for (int p = last - 1; p >= 0; --p) {
    const int f = pivot[p];
    QUAVLEN_UNROLL(4) for (int qc = p + 1; qc < n; ++qc) {
      const int c = pivot[qc];
      double sum = 0.0;
      QUAVLEN_UNROLL(4) for (int qh = p + 1; qh < n; ++qh) {
        const int h = pivot[qh];
        sum += A(h, f) * A(h, c);
      }
      A(f, c) = sum;
    }
    QUAVLEN_UNROLL(4) for (int qh = p + 1; qh < n; ++qh) {
      const int h = pivot[qh];
      A(f, f) += A(f, h) * A(h, f);
    }
    QUAVLEN_UNROLL(4) for (int qh = p + 1; qh < n; ++qh) {
      const int h = pivot[qh];
      A(h, f) = A(f, h);
    }
    QUAVLEN_UNROLL(4) for (int q = p + 1; q < n; ++q) {
      if (pivot[q] < f) {
        pivot[q - 1] = pivot[q];
        pivot[q] = f;
      }
    }
  }
}

}  // namespace

// In place: the inverse of the principal submatrix on the accepted pivots, zero rows and columns
// for the rest, exactly symmetric. n <= 0 leaves the matrix alone. A zero matrix, or one with no
// positive diagonal element (NaN counts as not positive), becomes the zero matrix; +Inf on the
// diagonal becomes 0 after the reciprocal, and other NaN or Inf entries flow through as IEEE
// arithmetic. The pivot list is the caller's (n ints), so the inversion cannot fail.
void syminv(double* a, int n, int* pivot) {
  if (n < 1) return;
  const Square A(a, n);
  dispatch_fixed_size<3>(n, [&](auto size) {
    constexpr int Order = decltype(size)::value;
    back_substitute<Order>(A, n, eliminate<Order>(A, n, pivot), pivot);
  });
}

}  // namespace quavlen::linalg

// Pivoted Cholesky factor and solve: the stable counterpart of the inverse above for the
// smoother gain of the time-varying AR model, which needs X = Vp^-1 B and not the inverse
// itself. Forming the inverse and multiplying squares the effect of an ill-conditioned Vp on
// the gain; two triangular solves with the factor do not. The pivoting takes the largest
// remaining diagonal element first, as in syminv, but stops only where the remaining diagonal
// is at most n eps times the first pivot (the level of rounding in a factored matrix), not at
// 1e-10 of it.


namespace quavlen::linalg {

int cholpiv(double* a, int n, int* pivot) {
  if (n < 1) return 0;
  auto A = [a, n](int i, int j) -> double& { return a[colmajor(i, j, n)]; };
  // Mirror the lower triangle so that row and column swaps can work on the whole matrix.
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) A(j, i) = A(i, j);
  for (int i = 0; i < n; ++i) pivot[i] = i;
  double first = 0.0;
  int rank = n;
  for (int j = 0; j < n; ++j) {
    int at = -1;
    double largest = 0.0;
    for (int i = j; i < n; ++i)
      if (A(i, i) > largest) {
        largest = A(i, i);
        at = i;
      }
    if (j == 0) first = largest;
    if (at < 0 || !(largest > static_cast<double>(n) * DBL_EPSILON * first)) {
      rank = j;
      break;
    }
    if (at != j) {
      for (int c = 0; c < n; ++c) std::swap(A(j, c), A(at, c));
      for (int r = 0; r < n; ++r) std::swap(A(r, j), A(r, at));
      std::swap(pivot[j], pivot[at]);
    }
    const double c = std::sqrt(A(j, j));
    A(j, j) = c;
    for (int i = j + 1; i < n; ++i) A(i, j) /= c;
    // Schur complement on the lower triangle of the trailing block, column by column.
    for (int q = j + 1; q < n; ++q) {
      const double l = A(q, j);
      for (int i = q; i < n; ++i) A(i, q) -= A(i, j) * l;
    }
    // Keep the trailing block symmetric for the swaps of later steps.
    for (int q = j + 1; q < n; ++q)
      for (int i = q + 1; i < n; ++i) A(q, i) = A(i, q);
  }
  // The transposed factor in the upper triangle, for the back substitution by columns.
  for (int j = 0; j < rank; ++j)
    for (int i = 0; i < j; ++i) A(i, j) = A(j, i);
  return rank;
}

void cholsolve(const double* c, int n, int rank, const int* pivot, double* b, int nrhs,
               int ldb, double* work) {
  auto C = [c, n](int i, int j) { return c[colmajor(i, j, n)]; };
  for (int r = 0; r < nrhs; ++r) {
    const double* br = b + colmajor(0, r, ldb);
    double* y = work + colmajor(0, r, n);
    for (int i = 0; i < n; ++i) y[i] = br[pivot[i]];
  }
  for (int r = 0; r < nrhs; ++r) {
    double* y = work + colmajor(0, r, n);
    // C z = P' b: by columns of the factor in the lower triangle.
    for (int j = 0; j < rank; ++j) {
      const double v = y[j] / C(j, j);
      y[j] = v;
      const double* column = c + colmajor(0, j, n);
      for (int i = j + 1; i < rank; ++i) y[i] -= column[i] * v;
    }
    // C' u = z: by columns of the transposed factor in the upper triangle.
    for (int j = rank - 1; j >= 0; --j) {
      const double v = y[j] / C(j, j);
      y[j] = v;
      const double* column = c + colmajor(0, j, n);
      for (int i = 0; i < j; ++i) y[i] -= column[i] * v;
    }
    for (int i = rank; i < n; ++i) y[i] = 0.0;
  }
  for (int r = 0; r < nrhs; ++r) {
    double* br = b + colmajor(0, r, ldb);
    const double* y = work + colmajor(0, r, n);
    for (int i = 0; i < n; ++i) br[pivot[i]] = y[i];
  }
}

}  // namespace quavlen::linalg
