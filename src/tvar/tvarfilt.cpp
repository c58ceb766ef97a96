// Kalman filter of the time-varying AR model over blocks. All covariances are relative to the
// observation-noise variance, which the pass estimates at the end (concentrated likelihood).
//
// The state is updated in place: within a block the filtered moments of one observation are the
// predicted moments of the next, so the pass keeps one current pair (mean, covariance) and
// updates it observation by observation. For m = 1 the block transition is the identity and the
// current pair stays in the caller's x, V; for m = 2 the transition writes into the other of the
// two pairs (x, V) and (XP, VP), which then becomes the current one. The arithmetic is the same,
// operation for operation, as in the form that copies the filtered moments into the prediction
// after every observation.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/constants.h"
#include "tvar/tvar.h"

namespace quavlen::tvar {
namespace {

constexpr double prior_variance = 100.0;
constexpr double diffuse_variance = 1000.0;

// Prediction across a block boundary for m = 2: each sub-state z goes to F z with
// F = [[2, 1], [-1, 0]], and VP = F V F' written out for each 2 x 2 pair of sub-states. The
// stable form computes the pairs on and below the diagonal and mirrors them, so a symmetric V
// gives an exactly symmetric VP (the textbook form adds the terms of a pair and of its mirror
// image in different orders).
template <Arithmetic arithmetic>
void trend2_transition(int k, int K, const double* x, const double* V, double* XP, double* VP) {
  for (int l = 0; l < k; ++l) {
    const int p = 2 * l, q = p + 1;
    XP[p] = 2.0 * x[p] + x[q];
    XP[q] = -x[p];
  }
  for (int lc = 0; lc < k; ++lc) {
    const int pc = 2 * lc, qc = pc + 1;
    for (int l = arithmetic == Arithmetic::stable ? lc : 0; l < k; ++l) {
      const int p = 2 * l, q = p + 1;
      const double c11 = V[colmajor(p, pc, K)], c21 = V[colmajor(q, pc, K)];
      const double c12 = V[colmajor(p, qc, K)], c22 = V[colmajor(q, qc, K)];
      VP[colmajor(p, pc, K)] = 4.0 * c11 + 2.0 * c21 + 2.0 * c12 + c22;
      VP[colmajor(p, qc, K)] = -2.0 * c11 - c21;
      VP[colmajor(q, pc, K)] = -2.0 * c11 - c12;
      VP[colmajor(q, qc, K)] = c11;
      if (arithmetic == Arithmetic::stable && l != lc) {
        VP[colmajor(pc, p, K)] = VP[colmajor(p, pc, K)];
        VP[colmajor(qc, p, K)] = VP[colmajor(p, qc, K)];
        VP[colmajor(pc, q, K)] = VP[colmajor(q, pc, K)];
        VP[colmajor(qc, q, K)] = VP[colmajor(q, qc, K)];
      }
    }
  }
}

// sum(i) += column(i) * scale: one term of each element's sum, so the sums keep their order.
inline void add_scaled(int K, const double* __restrict column, double scale,
                       double* __restrict sum) {
  QUAVLEN_OMP(simd)
  for (int i = 0; i < K; ++i) sum[i] += column[i] * scale;
}

// V(i, j) = V(i, j) - G(i) VH(j): the textbook covariance update after an observation.
inline void rank_one_downdate(int K, const double* __restrict G, const double* __restrict VH,
                              double* __restrict V) {
  for (std::int64_t j = 0; j < K; ++j) {
    double* __restrict column = V + colmajor(0, j, K);
    const double vh = VH[j];
    QUAVLEN_OMP(simd)
    for (int i = 0; i < K; ++i) column[i] = column[i] - G[i] * vh;
  }
}

// The stable form of the same update, V - VH VH' / d, kept exactly symmetric: with
// s = VH (1 / sqrt(d)) it is V(i, j) - s(i) s(j), and s(i) s(j) and s(j) s(i) are the same double.
// For d <= 0 or NaN (no square root) the lower triangle is updated as V(i, j) - VH(i) VH(j) / d
// and mirrored. s is written into the caller's array s (K values).
inline void symmetric_downdate(int K, const double* __restrict VH, double d,
                               double* __restrict s, double* __restrict V) {
  if (d > 0.0) {
    const double scale = 1.0 / std::sqrt(d);
    for (int i = 0; i < K; ++i) s[i] = VH[i] * scale;
    for (std::int64_t j = 0; j < K; ++j) {
      double* __restrict column = V + colmajor(0, j, K);
      const double sj = s[j];
      QUAVLEN_OMP(simd)
      for (int i = 0; i < K; ++i) column[i] = column[i] - s[i] * sj;
    }
    return;
  }
  for (std::int64_t j = 0; j < K; ++j)
    for (std::int64_t i = j; i < K; ++i) {
      const double v = V[colmajor(i, j, K)] - VH[i] * VH[j] / d;
      V[colmajor(i, j, K)] = v;
      V[colmajor(j, i, K)] = v;
    }
}

void copy_moments(int K, const double* xs, const double* Vs, double* xd, double* Vd) {
  std::copy(xs, xs + K, xd);
  std::copy(Vs, Vs + std::int64_t{K} * K, Vd);
}

}  // namespace

// Sets x = 0 and V = 100 I; nothing when k m <= 0.
void tvarinit(int k, int m, int K, double* x, double* V) {
  const std::int64_t mm = std::int64_t{k} * m;
  if (k <= 0 || m <= 0 || mm <= 0) return;
  for (std::int64_t j = 0; j < mm; ++j) {
    x[j] = 0.0;
    for (std::int64_t i = 0; i < mm; ++i) V[colmajor(i, j, K)] = 0.0;
    V[colmajor(j, j, K)] = prior_variance;
  }
}

// Copies block b0's stored moments into blocks 1 ... b0 - 1; nothing when b0 <= 1.
void copyfirstblock(int b0, int K, double* xps, double* xfs, double* vps, double* vfs) {
  const std::int64_t KK = std::int64_t{K} * K;
  const std::int64_t first = b0 - 1;
  for (std::int64_t b = 0; b < first; ++b) {
    std::copy(xps + first * K, xps + (first + 1) * K, xps + b * K);
    std::copy(xfs + first * K, xfs + (first + 1) * K, xfs + b * K);
    std::copy(vps + first * KK, vps + (first + 1) * KK, vps + b * KK);
    std::copy(vfs + first * KK, vfs + (first + 1) * KK, vfs + b * KK);
  }
}

namespace {

// The prediction into a block: for m = 2 the trend transition into the other pair (ox, oV),
// which becomes the current one; then the system noise on the current coefficient of every
// sub-state and, for a restarted block, the diffuse restart, which overrides the whole diagonal
// and keeps the mean and the covariances.
template <Arithmetic arithmetic>
QUAVLEN_INLINE void predict_block(int k, int m, int K, double tau2, bool restart, double*& cx,
                                  double*& cV, double*& ox, double*& oV) {
  if (m == 2) {
    trend2_transition<arithmetic>(k, K, cx, cV, ox, oV);
    std::swap(cx, ox);
    std::swap(cV, oV);
  }
  for (int l = 0; l < k; ++l) cV[colmajor(l * m, l * m, K)] += tau2;
  if (restart)
    for (int i = 0; i < K; ++i) cV[colmajor(i, i, K)] = diffuse_variance;
}

// The update of the current moments (x, V) by the observation yt with the lags lag[-1 ... -k]:
// VH = V H' (H holding y(t - l) at the current coefficient of sub-state l), the innovation
// e = yt - H x and its variance d = 1 + H V H', the gain G = VH / d, x + G e and the covariance
// update of the arithmetic. Sets *e and *d.
template <Arithmetic arithmetic>
QUAVLEN_INLINE void update(int k, int m, int K, const double* lag, double yt, double* x,
                           double* V, double* VH, double* G, double* e, double* d) {
  for (int i = 0; i < K; ++i) VH[i] = 0.0;
  for (int l = 1; l <= k; ++l) add_scaled(K, V + colmajor(0, (l - 1) * m, K), lag[-l], VH);
  double innovation = yt;
  for (int l = 1; l <= k; ++l) innovation -= x[(l - 1) * m] * lag[-l];
  double variance = 1.0;
  for (int l = 1; l <= k; ++l) variance += lag[-l] * VH[(l - 1) * m];

  for (int i = 0; i < K; ++i) G[i] = VH[i] / variance;
  for (int i = 0; i < K; ++i) x[i] = x[i] + G[i] * innovation;
  if (arithmetic == Arithmetic::textbook) {
    rank_one_downdate(K, G, VH, V);
  } else {
    // The gain is used up by the mean; its storage receives s = VH / sqrt(d).
    double* const s_over_gain = G;
    symmetric_downdate(K, VH, variance, s_over_gain, V);
  }
  *e = innovation;
  *d = variance;
}

// The running sums of a pass: S of e^2 / d and L of ln d over the N counted terms, and whether
// an innovation variance below one was met.
struct Sums {
  double S = 0.0, L = 0.0;
  std::int64_t N = 0;
  int below_one = 0;
};

// The observations of block b (1-based) into the current moments. NaN, +-Inf and values outside
// (ylow, yhigh) count as missing; their stored values still enter later regression vectors as
// lags. `covariance` (tau2 >= 0) tells whether d < 1 is a sign of rounding. Returns false on
// d <= 0 at a counted term, which ends the pass.
template <Arithmetic arithmetic>
QUAVLEN_INLINE bool filter_block(const ModelView& md, std::int64_t b, bool covariance,
                                 double ylow, double yhigh, double* VH, double* G, double* x,
                                 double* V, Sums& sums) {
  const int k = md.k, m = md.m, K = md.K, nspan = md.nspan;
  const double* const y = md.y;
  double S = sums.S, L = sums.L;
  std::int64_t N = sums.N;
  int below_one = sums.below_one;
  bool failed = false;
  const std::int64_t blk = b - 1;
  for (int j = 1; j <= nspan; ++j) {
    const std::int64_t t = blk * nspan + j;  // 1-based time
    if (t <= k) continue;
    const double yt = y[t - 1];
    if (!(ylow < yt && yt < yhigh)) continue;  // missing: the prediction carries over
    const double* lag = y + (t - 1);           // lag[-l] = y(t - l)
    double e, d;
    update<arithmetic>(k, m, K, lag, yt, x, V, VH, G, &e, &d);
    if (d < 1.0 && covariance) below_one = 1;

    // The first K observations after the start (only m = 2 has any with t <= K) update the
    // state but are conditioned on, not counted in the likelihood.
    if (t > K) {
      // The failure is defined to stop the pass in band (the search passes over
      // failed_loglik); the variance model's filter instead lets ln d flow through.
      if (d <= 0.0) {
        failed = true;
        break;
      }
      S += e * e / d;
      L += std::log(d);
      N += 1;
    }
  }
  sums.S = S;
  sums.L = L;
  sums.N = N;
  sums.below_one = below_one;
  return !failed;
}

// The end of a pass: the last moments into the caller's x, V, and the rounding reported.
QUAVLEN_INLINE void finish_pass(int K, const double* cx, const double* cV, int below_one,
                                double* x, double* V, int* rounding) {
  if (cx != x) copy_moments(K, cx, cV, x, V);
  if (rounding != nullptr) *rounding = below_one;
}

// One pass; see tvarfilt in tvar.h. N = 0 gives NaN in sigma2 and loglik; d <= 0 at a term
// gives loglik = failed_loglik and stops the pass.
// It stays whole: the block loop keeps the model's copy and the moment pointers in registers
// across its phases, which are predict_block and filter_block already.
template <Arithmetic arithmetic>
int filter_pass(const ModelView& model, double tau2, double ylow, double yhigh, PassWork& w,
                BlockMoments* stored, double* loglik, double* sigma2,
                const PassControl& control) {
  // A copy the pass's loops keep in registers.
  const ModelView md = model;
  const int k = md.k, m = md.m, K = md.K;
  const int b0 = k / md.nspan + 1;
  const int nb = md.n / md.nspan;
  const std::int64_t KK = std::int64_t{K} * K;
  *sigma2 = 0.0;
  // d >= 1 holds in exact arithmetic only for a non-negative definite VP, which tau2 >= 0
  // keeps (NaN is not >= 0).
  const bool covariance = tau2 >= 0.0;
  double *const x = w.x.data(), *const V = w.V.data();
  // Current moments; the other pair receives the m = 2 block transition.
  double *cx = x, *cV = V, *ox = w.XP.data(), *oV = w.VP.data();
  double* const VH = w.VH.data();
  double* const G = w.G.data();
  Sums sums;

  // Blocks between two checks of the poller: about 2^16 products of the covariance update.
  const std::int64_t per_block = std::max<std::int64_t>(1, KK * md.nspan);
  const int poll_every = static_cast<int>(std::max<std::int64_t>(1, 65536 / per_block));
  int unpolled = 0;
  SharedPoller* const poller = control.poller;
  const BlockProgress progress = control.progress;
  const bool istore = stored != nullptr;
  double* const xps = istore ? stored->xps.data() : nullptr;
  double* const vps = istore ? stored->vps.data() : nullptr;
  double* const xfs = istore ? stored->xfs.data() : nullptr;
  double* const vfs = istore ? stored->vfs.data() : nullptr;

  for (int b = b0; b <= nb; ++b) {
    const std::int64_t blk = b - 1;
    if (poller != nullptr && ++unpolled == poll_every) {
      poller->add(unpolled);
      unpolled = 0;
      if (poller->stop_requested()) {
        *loglik = *sigma2 = quiet_nan;
        finish_pass(K, cx, cV, sums.below_one, x, V, control.rounding);
        return b - 1;
      }
    }
    predict_block<arithmetic>(k, m, K, tau2, md.iflag[blk] == 1, cx, cV, ox, oV);
    if (istore) {
      copy_moments(K, cx, cV, xps + blk * K, vps + blk * KK);
      if (progress.published != nullptr && (b - b0 + 1) % progress.every == 0)
        progress.published->store(b, std::memory_order_release);
    }
    if (!filter_block<arithmetic>(md, b, covariance, ylow, yhigh, VH, G, cx, cV, sums)) {
      *loglik = failed_loglik;
      *sigma2 = sums.S;
      finish_pass(K, cx, cV, sums.below_one, x, V, control.rounding);
      return b - 1;
    }
    if (istore) copy_moments(K, cx, cV, xfs + blk * K, vfs + blk * KK);
  }
  const double terms = static_cast<double>(sums.N);
  *sigma2 = sums.S / terms;
  *loglik = -0.5 * (terms * (std::log(truncated_two_pi * *sigma2) + 1.0) + sums.L);
  if (istore && b0 > 1 && nb >= b0) copyfirstblock(b0, K, xps, xfs, vps, vfs);
  finish_pass(K, cx, cV, sums.below_one, x, V, control.rounding);
  return nb;
}

}  // namespace

// Aligned, so that the speed of the pass's loops over the K x K covariance does not depend on
// the size of the code placed before it.
QUAVLEN_CODE_ALIGNED
int tvarfilt(const ModelView& model, double tau2, double ylow, double yhigh, PassWork& w,
             BlockMoments* stored, double* loglik, double* sigma2, const PassControl& control) {
  if (control.arithmetic == Arithmetic::stable)
    return filter_pass<Arithmetic::stable>(model, tau2, ylow, yhigh, w, stored, loglik, sigma2,
                                           control);
  return filter_pass<Arithmetic::textbook>(model, tau2, ylow, yhigh, w, stored, loglik, sigma2,
                                           control);
}

}  // namespace quavlen::tvar
