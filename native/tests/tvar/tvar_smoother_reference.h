#ifndef QUAVLEN_TESTS_TVAR_TVAR_SMOOTHER_REFERENCE_H
#define QUAVLEN_TESTS_TVAR_TVAR_SMOOTHER_REFERENCE_H

// The full-covariance fixed-interval smoother of the time-varying AR model as the model is
// written (the textbook arithmetic the estimation keeps wherever it is accurate): backwards over
// the blocks, gain A = Vf F' Vp(next)^-1 with the pivoted generalised inverse, smoothed mean
// xf + A (xs(next) - xp(next)) and covariance Vf + A (Vs(next) - Vp(next)) A' without
// symmetrisation, negative smoothed variances cut to 0. A block whose filtered variances are all
// <= 1e-12 keeps its filtered moments. Every sum runs over its index ascending, so the means are
// those of tvargains (textbook) followed by tvarsmean bit for bit. The estimation needs only the means; the
// covariances are here for the tests.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/core.h"
#include "linalg/linalg.h"

namespace tvar_test {

// Blocks nfirst ... min(nlast, ntot), 1-based; blocks after that copy the filter's moments.
// ftab (ldf x k) and iord as trendtab makes them; the orders must add up to K.
inline void tvarsmth(const double* ftab, const int* iord, int ldf, int k, int nfirst, int nlast,
                     int ntot, int K, const double* vfs, const double* vps, double* vss,
                     const double* xfs, const double* xps, double* xss) {
  using quavlen::colmajor;
  const std::int64_t mm = K, KK = mm * mm;
  std::vector<int> start(k);
  for (int c = 0, s = 0; c < k; s += iord[c], ++c) start[c] = s;
  const int nl = std::min(nlast, ntot);
  if (nl < 1) return;
  auto copy_block = [&](std::int64_t b) {
    std::copy(xfs + b * mm, xfs + (b + 1) * mm, xss + b * mm);
    std::copy(vfs + b * KK, vfs + (b + 1) * KK, vss + b * KK);
  };
  copy_block(nl - 1);
  for (int b = nl + 1; b <= ntot; ++b) copy_block(b - 1);
  std::vector<double> P(KK), D(KK), A(KK), E(KK), W(KK), w(mm);
  std::vector<int> pivot(mm);
  for (int b = nl - 1; b >= nfirst; --b) {
    const std::int64_t cur = b - 1, next = b;
    const double* Vf = vfs + cur * KK;
    const double* Vp = vps + next * KK;
    const double* Vs = vss + next * KK;
    bool uncertain = false;
    for (std::int64_t i = 0; i < mm; ++i) uncertain |= Vf[colmajor(i, i, mm)] > 1e-12;
    if (!uncertain) {
      copy_block(cur);
      continue;
    }
    std::copy(Vp, Vp + KK, P.begin());
    quavlen::linalg::syminv(P.data(), K, pivot.data());
    for (int c = 0; c < k; ++c) {  // D = Vf F' from the table
      const std::int64_t s = start[c], q = iord[c];
      const double* f = ftab + colmajor(0, c, ldf);
      for (std::int64_t r = 0; r < mm; ++r) {
        const double u = Vf[colmajor(r, s, mm)];
        for (std::int64_t l = 0; l + 1 < q; ++l)
          D[colmajor(r, s + l, mm)] = f[l] * u + Vf[colmajor(r, s + l + 1, mm)];
        D[colmajor(r, s + q - 1, mm)] = f[q - 1] * u;
      }
    }
    for (std::int64_t j = 0; j < mm; ++j)  // A = D P
      for (std::int64_t i = 0; i < mm; ++i) {
        double sum = 0.0;
        for (std::int64_t l = 0; l < mm; ++l)
          sum = sum + D[colmajor(i, l, mm)] * P[colmajor(l, j, mm)];
        A[colmajor(i, j, mm)] = sum;
      }
    for (std::int64_t i = 0; i < mm; ++i) w[i] = xfs[cur * mm + i];
    for (std::int64_t c = 0; c < mm; ++c) {
      const double delta = xss[next * mm + c] - xps[next * mm + c];
      for (std::int64_t i = 0; i < mm; ++i) w[i] = A[colmajor(i, c, mm)] * delta + w[i];
    }
    std::copy(w.begin(), w.end(), xss + cur * mm);
    for (std::int64_t c = 0; c < mm; ++c)  // E = A (Vs - Vp), W = Vf + E A'
      for (std::int64_t i = 0; i < mm; ++i) {
        double sum = 0.0;
        for (std::int64_t l = 0; l < mm; ++l)
          sum = sum + A[colmajor(i, l, mm)] * (Vs[colmajor(l, c, mm)] - Vp[colmajor(l, c, mm)]);
        E[colmajor(i, c, mm)] = sum;
      }
    for (std::int64_t c = 0; c < mm; ++c)
      for (std::int64_t i = 0; i < mm; ++i) {
        double sum = Vf[colmajor(i, c, mm)];
        for (std::int64_t l = 0; l < mm; ++l)
          sum = sum + E[colmajor(i, l, mm)] * A[colmajor(c, l, mm)];
        vss[cur * KK + colmajor(i, c, mm)] = (i == c && sum < 0.0) ? 0.0 : sum;
      }
  }
}

}  // namespace tvar_test

#endif  // QUAVLEN_TESTS_TVAR_TVAR_SMOOTHER_REFERENCE_H
