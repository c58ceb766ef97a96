#ifndef QUAVLEN_LINALG_LINALG_H
#define QUAVLEN_LINALG_LINALG_H

// Matrix and autoregression routines shared by the time-varying models.

namespace quavlen::linalg {

// Pivoted symmetric inversion, in place, of the n x n column-major matrix a (generalised inverse
// when a is singular), with the caller's pivot list of n ints as its only scratch: it needs no
// memory of its own and cannot fail. Defined in syminv.cpp.
void syminv(double* a, int n, int* pivot);

// Pivoted Cholesky factorisation of a symmetric non-negative definite n x n matrix, in place
// (column-major, only the lower triangle read): with the permutation given by pivot (pivot[i] =
// original index at position i), P' A P = C C' on the leading rank x rank block, C lower
// triangular in the lower triangle of a and C' in its upper triangle. Pivoting takes the largest
// remaining diagonal element; it stops where that element is not above n eps times the first
// pivot (NaN stops it, a zero or negative matrix gives rank 0), and returns the rank. n <= 0:
// returns 0. Defined in syminv.cpp.
int cholpiv(double* a, int n, int* pivot);

// Solves A X = B with the factor of cholpiv for the nrhs columns of B (n x nrhs, leading
// dimension ldb), in place, using work (n x nrhs): the components of the pivoted positions
// rank ... n - 1 are set to 0 (the least-change solution on the dropped directions).
void cholsolve(const double* c, int n, int rank, const int* pivot, double* b, int nrhs,
               int ldb, double* work);

// Levinson step-up (PARCOR k -> AR a) and step-down (AR a -> PARCOR k) for
// y(t) = a(1) y(t-1) + ... + a(m) y(t-m) + e(t). Defined in arconv.cpp.
void par2ar(const double* k, int m, double* a);
void ar2par(const double* a, int m, double* k);

}  // namespace quavlen::linalg

#endif  // QUAVLEN_LINALG_LINALG_H
