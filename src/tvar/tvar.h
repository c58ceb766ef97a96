#ifndef QUAVLEN_TVAR_TVAR_H
#define QUAVLEN_TVAR_TVAR_H

// Time-varying AR model: y(t) = a_1 y(t-1) + ... + a_k y(t-k) + e(t), the coefficients constant
// within blocks of nspan observations and following a trend model of order m (1: random walk,
// 2: second difference) from block to block.
//
// State layout: coefficient l owns the sub-state at 0-based positions (l-1) m ... l m - 1; its
// first component is the coefficient of the current block and, for m = 2, its second is minus
// the coefficient of the previous block. K = k m is the state dimension and the leading dimension
// of every K x K array. Per-block arrays have the block as their last index.

#include <atomic>
#include <cstdint>
#include <initializer_list>  // core.h iterates over a braced list

#include "core/core.h"

namespace quavlen::tvar {

// Bounds of a present observation: y(t) is used only when ylow < y(t) < yhigh.
constexpr double missing_low = -1e30;
constexpr double missing_high = 1e30;
// Log-likelihood reported by a pass that met a non-positive innovation variance.
constexpr double failed_loglik = -1e30;

// Column-major offsets: element (i, j) of a matrix with leading dimension ld, and element
// (i, j, b) of a stack of ld x ld matrices; all indices 0-based.
inline std::int64_t at(std::int64_t i, std::int64_t j, std::int64_t ld) { return i + j * ld; }
inline std::int64_t at(std::int64_t i, std::int64_t j, std::int64_t b, std::int64_t ld) {
  return i + ld * (j + ld * b);
}

// Work arrays of one filter pass: state mean x and covariance V, their prediction XP, VP, the
// vector VH = VP H' and the gain G. One set per concurrent pass.
struct FilterWork {
  HeapArray<double> x, V, XP, VP, VH, G;
  explicit FilterWork(std::int64_t K)
      : x(K), V(K, K), XP(K), VP(K, K), VH(K), G(K) {}
  bool ok() const { return x.ok() && V.ok() && XP.ok() && VP.ok() && VH.ok() && G.ok(); }
};

// Progress of a storing filter pass as other threads see it: the last block published, and the
// number of blocks between publications (>= 1).
struct Progress {
  std::atomic<int> block{0};
  int every = 1;
};

// Per-block moments stored by the final pass: predicted mean and covariance at the start of each
// block (xps, vps), filtered ones at its end (xfs, vfs) and the smoothed means (xss). The
// estimation needs no smoothed covariances: once the smoother gains are formed, vfs holds them,
// and known marks the blocks whose state the smoother takes as known.
struct BlockMoments {
  HeapArray<double> xps, xfs, xss, vps, vfs;
  HeapArray<int> known;
  BlockMoments(std::int64_t K, std::int64_t nb)
      : xps(K, nb), xfs(K, nb), xss(K, nb), vps(K, K, nb), vfs(K, K, nb), known(nb) {}
  bool ok() const {
    return xps.ok() && xfs.ok() && xss.ok() && vps.ok() && vfs.ok() && known.ok();
  }
};

// Work arrays of the smoother: the inverted prediction P, the product D = Vf F' (reused for
// A (Vs - Vp)), the gain A, the new covariance W and mean w, and the component start positions.
struct SmootherWork {
  HeapArray<double> P, D, A, W, w;
  HeapArray<int> start;
  SmootherWork(std::int64_t K, std::int64_t k) : P(K, K), D(K, K), A(K, K), W(K, K), w(K), start(k) {}
  bool ok() const { return P.ok() && D.ok() && A.ok() && W.ok() && w.ok() && start.ok(); }
};

// Number of grid candidates: 19 on the linear grid (igrid != 0), 9 on the powers of ten.
int candidate_count(int igrid);

// Candidate i (1-based) of the grid: tau0 + (i - 9) dtau on the linear grid, else 10^-i for
// m = 1 and 10^-(i+1) for m = 2, the power formed exactly and then inverted (so 0.1, 0.01, ...
// are the nearest doubles). NaN or +-Inf in tau0, dtau flow through the linear formula.
double candidate(int i, int igrid, int m, double tau0, double dtau);

// Block markers: iflag(1..nb) = 0, then iflag(v div nspan) = 1 (truncating division) for each
// marked position v. Positions whose block lies outside 1..nb are ignored, and nmark <= 0 marks
// nothing. Needs nspan >= 1.
void markblocks(int nmark, const int* mark, int nspan, int nb, int* iflag);

// Initial state: x = 0 and V = 100 I on the leading k m elements; nothing when k m <= 0.
void tvarinit(int k, int m, int K, double* x, double* V);

// One Kalman filter pass over blocks b0 = k div nspan + 1 ... nb = n div nspan, starting from
// (x, V) and leaving the last filtered moments there. With istore != 0 it fills xps, vps (at the
// start of each block) and xfs, vfs (at its end) and, when the pass completes, copies block b0
// into the blocks before it. sigma2 = S/N and loglik = -(N (ln(2 pi sigma2) + 1) + L)/2 from the
// terms e^2/d and ln d of the present observations with t > K. An observation outside
// (ylow, yhigh), +-Inf or NaN counts as missing; N = 0 gives NaN in sigma2 and loglik. On d <= 0 at a term, loglik = -1e30, sigma2
// holds S so far and the pass stops.
// Returns nb when the pass runs to its end (also when nb < b0 and no block is processed) and
// bs - 1 after a stop in block bs; blocks b0 ... bs - 1 then hold complete filtered moments.
// When storing with a non-null progress, the pass stores b in progress->block (release order) as
// soon as xps, vps of block b are stored, for every progress->every-th block from b0 on, so
// another thread that reads a value b there (acquire order) sees every moment stored for the
// blocks before b and the predicted ones of block b.
// Needs nspan >= 1, m in {1, 2}, k >= 0, K = k m.
int tvarfilt(const double* y, double* x, double* V, double tau2, int k, int m, int n, int nspan,
             int K, int istore, const int* iflag, double ylow, double yhigh, double* XP,
             double* VP, double* VH, double* G, double* vfs, double* vps, double* xfs,
             double* xps, double* loglik, double* sigma2,
             Progress* progress = nullptr);

// Copies the stored moments of block b0 into blocks 1 ... b0 - 1 (blocks without an
// observation that has k predecessors).
void copyfirstblock(int b0, int K, double* xps, double* xfs, double* vps, double* vfs);

// Component transition table: ftab (m x k) holds 1 (m = 1) or (2, -1) (m = 2) in every column
// and iord(c) = m. Nothing when k <= 0; for other m only iord is written.
void trendtab(int k, int m, double* ftab, int* iord);

// Fixed-interval smoother backwards over blocks nfirst ... min(nlast, ntot), blocks after that
// copied from the filter. A block whose filtered variances are all <= 1e-12 keeps its filtered
// moments; otherwise the gain is Vf F' Vp(next)^-1 with the pivoted generalised inverse, and
// negative smoothed variances are set to 0. NaN in the stored moments propagates. Needs the
// orders in iord to add up to K.
void tvarsmth(const double* ftab, const int* iord, int ldf, int k, int nfirst, int nlast,
              int ntot, int K, const double* vfs, const double* vps, double* vss,
              const double* xfs, const double* xps, double* xss, SmootherWork& work);

// The smoother gains alone, for blocks first ... last (1-based, last < number of stored blocks):
// with the same arithmetic as tvarsmth, the gain Vf(b) F' Vp(b+1)^-1 of block b (K x K) is
// written over vfs(., ., b) and known(b) = 0; a block whose filtered variances are all <= 1e-12
// keeps vfs and gets known(b) = 1. P and D are K x K work matrices, start holds k ints. NaN in
// the stored moments propagates into the gains. Needs the orders in iord to add up to K.
void tvargain(const double* ftab, const int* iord, int ldf, int k, int first, int last, int K,
              double* vfs, const double* vps, int* known, double* P, double* D, int* start);

// The smoothed means of tvarsmth for blocks nfirst ... nl from the gains of tvargain (gains =
// vfs after tvargain over nfirst ... nl - 1): xss(nl) = xfs(nl), then backwards xss(b) = xfs(b)
// for a known block and xfs(b) + A(b) (xss(b+1) - xps(b+1)) otherwise, bit for bit as in
// tvarsmth. w is a work vector of K. Nothing when nl < 1.
void tvarsmean(int nfirst, int nl, int K, const double* gains, const int* known,
               const double* xfs, const double* xps, double* xss, double* w);

// Per-block AR and PARCOR coefficients for blocks 1 ... nblocks: the smoothed coefficients are
// converted to PARCOR, each PARCOR limited to [-0.95, 0.95] (NaN passes unchanged, +-Inf is
// limited) and converted back. The output columns serve as the conversion's work space.
// Nothing when k <= 0.
void tvarcoef(const double* xss, int nblocks, int K, int k, int m, double* arcoef,
              double* parcor);

}  // namespace quavlen::tvar

#endif  // QUAVLEN_TVAR_TVAR_H
