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

#include "core/core.h"
#include "core/poll.h"

namespace quavlen::tvar {

// Observations are present when -missing_limit < y(t) < missing_limit (core.h); a pass that
// meets a non-positive innovation variance reports failed_loglik.

// Work arrays of one filter pass, owned (heap arrays freed with the struct): state mean x and
// covariance V, their prediction XP, VP, the vector VH = VP H' and the gain G. One set per
// concurrent pass.
struct PassWork {
  HeapArray<double> x, V, XP, VP, VH, G;
  explicit PassWork(std::int64_t K)
      : x(K), V(K, K), XP(K), VP(K, K), VH(K), G(K) {}
  bool ok() const { return x.ok() && V.ok() && XP.ok() && VP.ok() && VH.ok() && G.ok(); }
  // The bytes the constructor asks of the heap, from the same dimensions.
  static double storage(std::int64_t K) {
    const double vector = HeapArray<double>::request_bytes(K, 1, 1);
    const double matrix = HeapArray<double>::request_bytes(K, K, 1);
    return 4 * vector + 2 * matrix;
  }
};

// Per-block moments stored by the final pass: predicted mean and covariance at the start of each
// block (xps, vps), filtered ones at its end (xfs, vfs), the smoothed means (xss) and the means
// of a confirming stable fit (xst). The estimation needs no smoothed covariances. Once the
// smoother gains are formed, vfs(b) holds the textbook gain of block b, or vps(b + 1) its stable
// gain (see tvargains); known marks the blocks whose state the smoother takes as known.
struct BlockMoments {
  HeapArray<double> xps, xfs, xss, xst, vps, vfs;
  HeapArray<int> known;
  BlockMoments(std::int64_t K, std::int64_t nb)
      : xps(K, nb), xfs(K, nb), xss(K, nb), xst(K, nb), vps(K, K, nb), vfs(K, K, nb),
        known(nb) {}
  bool ok() const {
    return xps.ok() && xfs.ok() && xss.ok() && xst.ok() && vps.ok() && vfs.ok() && known.ok();
  }
  // The bytes the constructor asks of the heap, from the same dimensions.
  static double storage(std::int64_t K, std::int64_t nb) {
    return 4.0 * HeapArray<double>::request_bytes(K, nb, 1) +
           2.0 * HeapArray<double>::request_bytes(K, K, nb) +
           HeapArray<int>::request_bytes(nb, 1, 1);
  }
  // The smoother gains once tvargains has formed them, a stack of K x K matrices with the block
  // as last index: the textbook gains reuse vfs, the stable ones reuse vps shifted by one block.
  const double* textbook_gains() const { return vfs.data(); }
  const double* stable_gains(std::int64_t K) const { return vps.data() + K * K; }
};

// Work arrays for the smoother gains of one thread, owned as PassWork: P and D (K x K) for the
// textbook gain, D with C, X, Y (K x K) and pivot (K ints) for the stable one, start (k ints).
struct GainWork {
  HeapArray<double> P, D, C, X, Y;
  HeapArray<int> pivot, start;
  GainWork(std::int64_t K, std::int64_t k)
      : P(K, K), D(K, K), C(K, K), X(K, K), Y(K, K), pivot(K), start(k) {}
  bool ok() const {
    return P.ok() && D.ok() && C.ok() && X.ok() && Y.ok() && pivot.ok() && start.ok();
  }
  // The bytes the constructor asks of the heap, from the same dimensions.
  static double storage(std::int64_t K, std::int64_t k) {
    return 5.0 * HeapArray<double>::request_bytes(K, K, 1) +
           HeapArray<int>::request_bytes(K, 1, 1) + HeapArray<int>::request_bytes(k, 1, 1);
  }
};

// How a filter pass updates the covariance after an observation.
// - textbook: V = VP - G VH' on the whole matrix, and the m = 2 transition on every 2 x 2
//   pair of sub-states, as the model is written. Rounding makes V drift from symmetry, and over
//   long or large-scale series with m = 2 the drift grows into wrong likelihoods and smoother
//   gains.
// - stable: the same model kept exactly symmetric: the update as V - s s' with s = VH / sqrt(d)
//   (s(i) s(j) and s(j) s(i) are the same double), the m = 2 transition computed on the pairs on
//   and below the diagonal and mirrored; the noise and the restart touch the diagonal only. On
//   return G holds s instead of the gain.
enum class Arithmetic { textbook, stable };

// How a storing pass announces its progress to other threads: after storing the predicted
// moments xps, vps of block b it stores b into *published (release order) whenever b - b0 + 1 is
// a multiple of every. Nothing when published is null.
struct BlockProgress {
  std::atomic<int>* published = nullptr;
  int every = 1;
};

// The choice between the textbook and the stable arithmetic (the reasons are beside their use in
// tvaromp.cpp). For a candidate tau2 whose textbook pass met an innovation variance below one
// (rounding = 1) or not:
// - needs_stable_check: whether the textbook value stands only after a stable pass confirms it:
//   with a covariance model (tau2 >= 0, not NaN), unless m = 1 and the pass met no d < 1.
// - textbook_stands: whether it stands against the stable value: the pass met no d < 1 and the
//   two agree to 1e-9 relative (|a - b| <= 1e-9 (1 + |b|); two NaN agree, one NaN does not).
// - ranked_stable: whether the search ranks the candidate by its stable value first and settles
//   its textbook value only when it comes near the best (m = 2 with a covariance model).
bool needs_stable_check(int m, double tau2, int rounding);
bool textbook_stands(int rounding, double textbook, double stable);
bool ranked_stable(int m, double tau2);

// The steps of the final fit of the chosen tau2, run in order:
// - confirmation: a complete stable fit (pass, gains, means) that a later textbook fit must
//   agree with at every smoothed mean to stand; when none stands, its results are the fit's.
// - confirmation_with_side_pass: the same, with the textbook pass of tau2 alongside it, whose
//   textbook_stands verdict against the searched (stable) value decides whether a textbook fit
//   is tried, and which then becomes the value the AIC is formed from.
// - textbook_fit: a textbook fit, checked against the confirmation when there is one.
// - textbook_fit_if_side_pass_stands: the same, only when the side pass's verdict was to stand.
// - stable_fit: the stable fit alone.
enum class FinalStep {
  confirmation,
  confirmation_with_side_pass,
  textbook_fit,
  textbook_fit_if_side_pass_stands,
  stable_fit
};
struct FinalPlan {
  FinalStep steps[2] = {FinalStep::stable_fit, FinalStep::stable_fit};
  int count = 0;
};

// The plan for what the search learned of the chosen tau2: stable (its value is the stable one
// by the rule) and ranked (its value is the stable one, still awaiting the textbook comparison;
// stable is then false). With m = 2 and a covariance model a confirmation comes first, unless the
// stable value was already chosen; a ranked value takes its side pass. The fit is textbook
// unless the rule chose the stable value.
FinalPlan final_plan(int m, double tau2, bool stable, bool ranked);

// Number of grid candidates: 19 on the linear grid (igrid != 0), 9 on the powers of ten.
int candidate_count(int igrid);

// The bytes a tvaromp call with these arguments asks of the heap on nthreads threads, by group:
// the per-block moments and flags, the filter passes' work (the final pass, the side pass and one
// per thread of the search), and the smoother gains' work (the calling thread's and, when the
// gains are formed alongside the final pass, every other thread's) with the small tables. A
// request whose size overflows counts as Inf. False for arguments tvaromp rejects as out of
// domain.
struct TvarStorage {
  double blocks, passes, gains;
};
bool tvaromp_storage(int n, int k, int m, int nspan, int igrid, int nthreads,
                     TvarStorage* storage);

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

// The series and model of a pass: y(1..n), AR order k, trend order m, block length nspan,
// K = k m and the block markers iflag(1..n div nspan). A view: the caller owns y and iflag.
struct ModelView {
  const double* y;
  int n, k, m, nspan, K;
  const int* iflag;
};

// How a pass runs beyond its model and work: the arithmetic, where it announces its stored
// blocks, where it reports an innovation variance below one, and its poller (each optional).
struct PassControl {
  Arithmetic arithmetic = Arithmetic::textbook;
  BlockProgress progress;
  int* rounding = nullptr;
  SharedPoller* poller = nullptr;
};

// One Kalman filter pass over blocks b0 = k div nspan + 1 ... nb = n div nspan, starting from
// (w.x, w.V) and leaving the last filtered moments there; w's other arrays are its scratch.
// With `stored` not null it fills stored->xps, vps (at the start of each block) and xfs, vfs (at
// its end) and, when the pass completes, copies block b0 into the blocks before it.
// sigma2 = S/N and loglik = -(N (ln(2 pi sigma2) + 1) + L)/2 from the terms e^2/d and ln d of
// the present observations with t > K. An observation outside (ylow, yhigh), +-Inf or NaN
// counts as missing; N = 0 gives NaN in sigma2 and loglik. On d <= 0 at a term,
// loglik = failed_loglik, sigma2 holds S so far and the pass stops.
// Returns nb when the pass runs to its end (also when nb < b0 and no block is processed) and
// bs - 1 after a stop in block bs; blocks b0 ... bs - 1 then hold complete filtered moments.
// With control.arithmetic = stable the covariance update is the symmetric one (see
// Arithmetic). When control.rounding is not null it receives 1 if the pass met an innovation
// variance d < 1 while tau2 >= 0, which exact arithmetic excludes (d = 1 + H VP H' with VP
// non-negative definite), else 0. When storing, the pass announces its blocks through
// control.progress. With a poller (not null) the pass reports the blocks it has done and checks
// for a stop about every 2^16 products; on a stop it returns bs - 1 as after a failure in block
// bs, with NaN in loglik and sigma2.
// Needs nspan >= 1, m in {1, 2}, k >= 0, K = k m.
int tvarfilt(const ModelView& model, double tau2, double ylow, double yhigh, PassWork& w,
             BlockMoments* stored, double* loglik, double* sigma2,
             const PassControl& control = PassControl{});

// Copies the stored moments of block b0 into blocks 1 ... b0 - 1 (blocks without an
// observation that has k predecessors).
void copyfirstblock(int b0, int K, double* xps, double* xfs, double* vps, double* vfs);

// Component transition table: ftab (m x k) holds 1 (m = 1) or (2, -1) (m = 2) in every column
// and iord(c) = m. Nothing when k <= 0; for other m only iord is written.
void trendtab(int k, int m, double* ftab, int* iord);

// The smoother gains of blocks first ... last (1-based, last < number of stored blocks), in the
// arithmetic of the pass that stored the moments. textbook: the gain Vf(b) F' Vp(b+1)^-1 of block b (K x K) with the pivoted generalised
// inverse, written over vfs(., ., b). stable: A = D Vp(b+1)^-1 with D = Vf(b) F', solved as
// Vp(b+1) A' = D' with the pivoted Cholesky factor of Vp(b+1) (linalg::cholpiv), never forming
// the inverse, and written over vps(b + 1), which nothing reads after the gain of block b; the
// gains then lie at vps + K^2 as a stack with the block as its last index. known(b) = 0, except
// for a block whose filtered variances are all <= 1e-12: known(b) = 1 and no gain. The gain of
// block b reads vfs(b) and vps(b + 1) and writes only one of them, so the blocks may be
// processed in any order and concurrently. NaN in the moments propagates. Needs the orders in
// iord to add up to K. Returns false, having written nothing, when `work` did not get its memory
// (work.ok() is false): no gain is ever formed with scratch that is not there.
bool tvargains(Arithmetic which, const double* ftab, const int* iord, int ldf, int k, int first,
               int last, int K, double* vfs, double* vps, int* known, GainWork& work);

// The smoothed means for blocks nfirst ... nl from gains laid out as a stack of K x K matrices
// (gain of block b at gains + (b - 1) K^2: vfs after the textbook gains, vps + K^2 after the
// stable ones): xss(nl) = xfs(nl), then backwards xss(b) = xfs(b) for a known block and
// xfs(b) + A(b) (xss(b+1) - xps(b+1)) otherwise, each sum over the columns of A ascending. w is
// a work vector of K. Nothing when nl < 1.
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
