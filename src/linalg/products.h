#ifndef QUAVLEN_LINALG_PRODUCTS_H
#define QUAVLEN_LINALG_PRODUCTS_H

// Products of small column-major matrices with a stated order of summation: every element is a
// sum over l in ascending order, so the result does not depend on how the loops are tiled or
// unrolled.

#include <algorithm>
#include <cstdint>

#include "core/core.h"

namespace quavlen::linalg {

// c = a b and c = a b' for dim x dim matrices; each element is a sum over l = 1..dim in
// ascending order, starting from 0. Inlined into a fixed-order caller, dim is a constant and the
// loops unroll completely for every dim up to 3.
inline void multiply(const double* a, const double* b, double* c, int dim) {
  QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j)
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      double sum = 0.0;
      QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l)
        sum += a[colmajor(i, l, dim)] * b[colmajor(l, j, dim)];
      c[colmajor(i, j, dim)] = sum;
    }
}
inline void multiply_transposed(const double* a, const double* b, double* c, int dim) {
  QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j)
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      double sum = 0.0;
      QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l)
        sum += a[colmajor(i, l, dim)] * b[colmajor(j, l, dim)];
      c[colmajor(i, j, dim)] = sum;
    }
}

// C(i, j) = C(i, j) + X(i, l) Y(l, j), adding the terms l = 0, 1, ..., n - 1 in this order to
// each element, for the n x n matrices X and C (leading dimension n) and Y, whose element (l, j)
// lies at Y[l * y_row + j * y_col] (y_row = 1, y_col = n: Y itself; y_row = n, y_col = 1: its
// transpose). The elements are computed in 4 x 4 tiles held in registers; every element still
// receives its terms one at a time in ascending l, so the result is that of the plain triple
// loop. With C = 0 on entry it is the product X Y, formed as multiply forms it.
inline void accumulate_product(std::int64_t n, const double* X, const double* Y, std::int64_t y_row,
                               std::int64_t y_col, double* C) {
  constexpr std::int64_t T = 4;
  for (std::int64_t j0 = 0; j0 < n; j0 += T) {
    const std::int64_t nj = std::min(T, n - j0);
    for (std::int64_t i0 = 0; i0 < n; i0 += T) {
      const std::int64_t ni = std::min(T, n - i0);
      if (ni == T && nj == T) {
        double c[T][T];
        for (std::int64_t jj = 0; jj < T; ++jj)
          for (std::int64_t ii = 0; ii < T; ++ii) c[jj][ii] = C[colmajor(i0 + ii, j0 + jj, n)];
        for (std::int64_t l = 0; l < n; ++l) {
          const double* x = X + colmajor(i0, l, n);
          const double* y = Y + l * y_row + j0 * y_col;
          for (std::int64_t jj = 0; jj < T; ++jj) {
            const double ylj = y[jj * y_col];
            for (std::int64_t ii = 0; ii < T; ++ii) c[jj][ii] = c[jj][ii] + x[ii] * ylj;
          }
        }
        for (std::int64_t jj = 0; jj < T; ++jj)
          for (std::int64_t ii = 0; ii < T; ++ii) C[colmajor(i0 + ii, j0 + jj, n)] = c[jj][ii];
      } else {
        for (std::int64_t jj = 0; jj < nj; ++jj)
          for (std::int64_t ii = 0; ii < ni; ++ii) {
            double sum = C[colmajor(i0 + ii, j0 + jj, n)];
            for (std::int64_t l = 0; l < n; ++l)
              sum = sum + X[colmajor(i0 + ii, l, n)] * Y[l * y_row + (j0 + jj) * y_col];
            C[colmajor(i0 + ii, j0 + jj, n)] = sum;
          }
      }
    }
  }
}

}  // namespace quavlen::linalg

#endif  // QUAVLEN_LINALG_PRODUCTS_H
