// Fixed-interval smoother over blocks, driven by a table of component transitions.
//
// Component c of order q occupies the state positions s_c ... s_c + q - 1 (0-based) and moves
// from block to block as new(l) = f_l old(1) + old(l + 1), l < q, and new(q) = f_q old(1), with
// f = ftab(., c): the companion form of the trend polynomial. The whole transition F is
// block-diagonal over the components, and the smoother needs it only through V F', which the
// table gives in O(K^2) instead of a full matrix product.
//
// The gain Vf F' Vp(next)^-1 comes in two forms: the textbook one multiplies by the pivoted
// generalised inverse of Vp(next), whose relative tolerance of 1e-10 discards the nearly
// singular directions that a second-order trend's predictions have on long series; the stable
// one solves with a pivoted Cholesky factor of Vp(next) instead. The full-covariance smoother
// lives in the test tree (tvar_smoother_reference.h); the estimation needs only the means.

#include <algorithm>
#include <cstdint>

#include "core/constants.h"
#include "linalg/linalg.h"
#include "linalg/products.h"
#include "tvar/tvar.h"

namespace quavlen::tvar {
namespace {

// Component start positions s_c into start; returns mm, the sum of the orders.
std::int64_t component_starts(int k, const int* iord, int* start) {
  std::int64_t mm = 0;
  for (int c = 0; c < k; ++c) {
    start[c] = static_cast<int>(mm);
    mm += iord[c];
  }
  return mm;
}

// D = Vf F' (mm x mm, leading dimension mm) from the table, column by column of each component;
// Vf has leading dimension ld.
void trend_product(const double* ftab, const int* iord, const int* start, int ldf, int k,
                   std::int64_t mm, std::int64_t ld, const double* Vf, double* D) {
  for (int c = 0; c < k; ++c) {
    const std::int64_t s = start[c], q = iord[c];
    const double* f = ftab + colmajor(0, c, ldf);
    for (std::int64_t r = 0; r < mm; ++r) {
      const double u = Vf[colmajor(r, s, ld)];
      for (std::int64_t l = 0; l + 1 < q; ++l)
        D[colmajor(r, s + l, mm)] = f[l] * u + Vf[colmajor(r, s + l + 1, ld)];
      D[colmajor(r, s + q - 1, mm)] = f[q - 1] * u;
    }
  }
}

// Smoother gain of one block: A = Vf F' Vp^-1 (mm x mm, leading dimension mm), from the filtered
// covariance Vf of the block and the predicted covariance Vp of the next (leading dimension ld),
// with the work matrices P and D and the pivot list of mm ints. Returns false, and leaves A alone, when every filtered variance
// is <= 1e-12 (the block's state is taken as known). A may be Vf itself when ld = mm: Vf is not
// read after D is formed. NaN in Vf or Vp propagates into A.
bool block_gain(const double* ftab, const int* iord, const int* start, int ldf, int k,
                std::int64_t mm, std::int64_t ld, const double* Vf, const double* Vp, double* P,
                double* D, int* pivot, double* A) {
  std::int64_t uncertain = 0;
  for (std::int64_t i = 0; i < mm; ++i)
    if (Vf[colmajor(i, i, ld)] > negligible_variance) ++uncertain;
  if (uncertain == 0) return false;

  // P = Vp(next)^-1 (generalised inverse when singular).
  for (std::int64_t j = 0; j < mm; ++j)
    for (std::int64_t i = 0; i < mm; ++i) P[colmajor(i, j, mm)] = Vp[colmajor(i, j, ld)];
  linalg::syminv(P, static_cast<int>(mm), pivot);

  trend_product(ftab, iord, start, ldf, k, mm, ld, Vf, D);

  // Gain A = D P; each element summed over l ascending from 0.
  for (std::int64_t i = 0; i < mm * mm; ++i) A[i] = 0.0;
  linalg::accumulate_product(mm, D, P, 1, mm, A);
  return true;
}

// Smoothed mean of one block: xs = xf + A (xs(next) - xp(next)), accumulated in w column by
// column of A.
void smoothed_mean(std::int64_t mm, const double* A, const double* xf, const double* xs_next,
                   const double* xp_next, double* w, double* xs) {
  for (std::int64_t i = 0; i < mm; ++i) w[i] = xf[i];
  for (std::int64_t c = 0; c < mm; ++c) {
    const double delta = xs_next[c] - xp_next[c];
    const double* Ac = A + colmajor(0, c, mm);
    for (std::int64_t i = 0; i < mm; ++i) w[i] = Ac[i] * delta + w[i];
  }
  for (std::int64_t i = 0; i < mm; ++i) xs[i] = w[i];
}

}  // namespace

// m = 1: f = (1), the random walk; m = 2: f = (2, -1), the second difference. Nothing when
// k <= 0; for other m only the orders are written.
void trendtab(int k, int m, double* ftab, int* iord) {
  if (k <= 0) return;
  for (int c = 0; c < k; ++c) {
    iord[c] = m;
    if (m == 1) {
      ftab[colmajor(0, c, m)] = 1.0;
    } else if (m == 2) {
      ftab[colmajor(0, c, m)] = 2.0;
      ftab[colmajor(1, c, m)] = -1.0;
    }
  }
}


namespace {

// Stable gain of one block from D = Vf F' (mm x mm, leading dimension mm) and the predicted
// covariance Vp of the next block (leading dimension ld): Vp A' = D' solved for all columns of
// D' at once with the pivoted Cholesky factor of Vp, the result transposed into A (leading
// dimension ld). C, X and Y are mm x mm work matrices, pivot holds mm ints. A may be Vp itself:
// Vp is read only into C, before A is written.
void stable_gain(std::int64_t mm, std::int64_t ld, const double* D, const double* Vp,
                 double* C, double* X, double* Y, int* pivot, double* A) {
  const int n = static_cast<int>(mm);
  for (std::int64_t j = 0; j < mm; ++j)
    for (std::int64_t i = j; i < mm; ++i) C[colmajor(i, j, mm)] = Vp[colmajor(i, j, ld)];
  const int rank = linalg::cholpiv(C, n, pivot);
  // X = D': column r of X is row r of D, and its solution is row r of A.
  for (std::int64_t l = 0; l < mm; ++l)
    for (std::int64_t r = 0; r < mm; ++r) X[colmajor(l, r, mm)] = D[colmajor(r, l, mm)];
  linalg::cholsolve(C, n, rank, pivot, X, n, n, Y);
  for (std::int64_t j = 0; j < mm; ++j)
    for (std::int64_t i = 0; i < mm; ++i) A[colmajor(i, j, ld)] = X[colmajor(j, i, mm)];
}

}  // namespace

// See tvar.h. The stable gain shares the textbook one's D and its test for a known block.
bool tvargains(Arithmetic which, const double* ftab, const int* iord, int ldf, int k, int first,
               int last, int K, double* vfs, double* vps, int* known, GainWork& work) {
  if (!work.ok()) return false;
  int* start = work.start.data();
  const std::int64_t mm = component_starts(k, iord, start);
  const std::int64_t KK = std::int64_t{K} * K;
  for (std::int64_t b = first; b <= last; ++b) {
    double* Vf = vfs + (b - 1) * KK;
    double* Vp = vps + b * KK;
    bool uncertain;
    if (which == Arithmetic::textbook) {
      uncertain = block_gain(ftab, iord, start, ldf, k, mm, K, Vf, Vp, work.P.data(),
                             work.D.data(), work.pivot.data(), Vf);
    } else {
      uncertain = false;
      for (std::int64_t i = 0; i < mm; ++i)
        if (Vf[colmajor(i, i, K)] > negligible_variance) uncertain = true;
      if (uncertain) {
        trend_product(ftab, iord, start, ldf, k, mm, K, Vf, work.D.data());
        stable_gain(mm, K, work.D.data(), Vp, work.C.data(), work.X.data(), work.Y.data(),
                    work.pivot.data(), Vp);
      }
    }
    known[b - 1] = uncertain ? 0 : 1;
  }
  return true;
}

// See tvar.h. Block by block from nl - 1 down.
void tvarsmean(int nfirst, int nl, int K, const double* gains, const int* known,
               const double* xfs, const double* xps, double* xss, double* w) {
  if (nl < 1) return;
  const std::int64_t ld = K;
  const std::int64_t KK = ld * ld;
  std::copy(xfs + (nl - 1) * ld, xfs + nl * ld, xss + (nl - 1) * ld);
  for (std::int64_t b = nl - 1; b >= nfirst; --b) {
    const std::int64_t cur = b - 1, next = b;
    if (known[cur] != 0) {
      std::copy(xfs + cur * ld, xfs + next * ld, xss + cur * ld);
      continue;
    }
    smoothed_mean(ld, gains + cur * KK, xfs + colmajor(0, cur, ld), xss + colmajor(0, next, ld),
                  xps + colmajor(0, next, ld), w, xss + colmajor(0, cur, ld));
  }
}

}  // namespace quavlen::tvar
