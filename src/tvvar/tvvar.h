#ifndef QUAVLEN_TVVAR_TVVAR_H
#define QUAVLEN_TVVAR_TVVAR_H

// Time-varying variance model. The series is reduced to the logarithms of the mean squares of
// consecutive pairs, z_i = ln((y(2i-1)^2 + y(2i)^2) / 2), and z is modelled as a trend of order m
// plus noise:
//   x_i = F x_(i-1) + G v_i,  v_i ~ N(0, tau2)       (state: the trend and m-1 predecessors)
//   z_i = H x_i + w_i,         w_i ~ N(0, r)
// with r fixed at the variance of the log of a unit exponential variable. The smoothed trend
// plus Euler's constant is the log-variance of the series.

#include <cstdint>
#include <cstring>

#include "core/core.h"

namespace quavlen::tvvar {

// Variance of the log of a unit exponential variable, pi^2/6 with pi taken as 3.14159265.
constexpr double log_exponential_variance = 1.6449340630890041;
// Minus the mean of the log of a unit exponential variable (Euler's constant to five places).
constexpr double euler_gamma = 0.57721;
// ln(truncated_two_pi) (core/constants.h), the 2 pi of the Gaussian log-likelihood, rounded
// to the nearest double.
constexpr double log_two_pi = 1.8378770663807635;
// Number of candidate system noise variances of the search: max_candidates (core.h) on either
// grid.
constexpr int candidate_count(int /*igrid*/) { return max_candidates; }

// The loops over the state dimension and over its square are QUAVLEN_UNROLL(9): completely
// unrolled for every fixed order up to 3.


// Time point t (0-based) of an array whose last index is time and whose slices hold `size`
// elements (m for a mean, m*m for a covariance).
inline double* slice(double* a, std::int64_t size, std::int64_t t) {
  return a + colmajor(0, t, size);
}
inline const double* slice(const double* a, std::int64_t size, std::int64_t t) {
  return a + colmajor(0, t, size);
}

// Bit-for-bit equality of count doubles (NaN equals the same NaN, -0 differs from +0): the test
// that lets a recursion reuse what it computed from identical inputs.
inline bool same_bits(const double* a, const double* b, std::int64_t count) {
  return std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(double)) == 0;
}

// The model of a filter run: the log series z_1..z_nt, of which z_t is an observation only when
// zlow < z_t < zhigh (NaN is missing), and the state space model F (m x m), G, H (m) with the
// observation noise variance r. A view: the caller owns the arrays.
struct ModelView {
  const double* z;
  std::int64_t nt;
  double zlow, zhigh;
  const double* F;
  const double* G;
  const double* H;
  int m;
  double r;
};

// Scratch of one filter run: pointers into storage the caller owns and keeps for the run (the
// struct owns nothing and is copied freely); no two concurrent runs may share the storage.
struct FilterView {
  double* fv;    // m x m, F V
  double* p;     // m x m, predicted covariance F V F' + tau2 G G'
  double* xp1;   // m, predicted mean
  double* gq;    // m, tau2 G
  double* ph;    // m, P H
  double* gain;  // m, Kalman gain P H / d
};

// Filter states saved during a run: before every time point t that is a multiple of `every`
// (t = 0, every, 2 every, ... below nt), x (m values) and then V (m x m) go to `states` at
// offset (t / every) (m + m^2). A run started from a saved state at its time point continues
// bit for bit as the whole run does. every <= 0 saves nothing.
struct CheckpointView {
  std::int64_t every = 0;
  double* states = nullptr;
};

// Scratch of one smoother run: pointers into storage the caller owns, as for FilterView.
struct SmootherView {
  double* pinv;  // m x m, generalised inverse of the next predicted covariance
  double* b;     // m x m, vfs F', later A (vss - vps) of the next time point
  double* gain;  // m x m, smoother gain A
  double* u;     // m x m, smoothed covariance being formed
  double* w;     // m, smoothed mean being formed
  int* pivot;    // m, the pivot list of the inversion
};

// Stored results of a filter run and their smoothed counterparts, time as the last index:
// means m x nt, covariances m x m x nt.
struct SeriesView {
  double* xps;
  double* xfs;
  double* vps;
  double* vfs;
  double* xss;
  double* vss;
};

// Kalman filter of `model` with system noise variance tau2. x, V hold the state at time 0 on
// entry and the filtered state at time nt on exit; a missing observation carries the prediction
// over. With `stored` not null the predicted and filtered moments of every time point go to its
// four stored arrays (the smoothed ones are not touched); otherwise nothing is stored.
// loglik is the Gaussian log-likelihood of the used observations and sigma2 the mean of e^2/d;
// both are NaN when no observation is used (including nt <= 0), and a non-positive innovation
// variance d makes loglik NaN or +-Inf. `saved` receives the states at its time points.
void tvvfilt(const ModelView& model, double tau2, double* x, double* V, const SeriesView* stored,
             const FilterView& work, double* loglik, double* sigma2,
             const CheckpointView& saved = CheckpointView{});

// Filter runs of one model from one initial state, one for each of `count` system noise
// variances tau2[k], with the results loglik[k], sigma2[k] and the states saved[k].
struct CandidateRuns {
  int count;
  const double* tau2;
  double* loglik;
  double* sigma2;
  const CheckpointView* saved;
};

// Scratch of runs made one after the other: the filter's work and the state x (m), V (m x m).
struct RunWork {
  FilterView filter;
  double* x;
  double* V;
};

// The runs without storing from the initial state x0, V0: each exactly the tvvfilt run of its
// tau2. For the trend models of orders 1 to 3 the runs advance together, a few at a time, which
// overlaps their chains of dependent operations; otherwise they run one after the other on
// `work`.
void tvvfilt_candidates(const ModelView& model, const double* x0, const double* V0,
                        const CandidateRuns& runs, const RunWork& work);

// How many candidates tvvfilt_candidates advances together for the trend model of order m.
int candidates_together(int m);

// Fixed-interval smoother: from the stored moments of `series` (xps, xfs, vps, vfs) it writes
// the smoothed means xss and covariances vss for t = 1..nt. A predicted covariance is inverted
// with the pivoted generalised inverse, so a singular one needs no special case; a time point
// whose filtered variances are all at most 1e-12 keeps its filtered moments, and negative
// smoothed variances on the diagonal are clipped to 0. NaN and Inf flow through as IEEE
// arithmetic. nt <= 0 writes nothing. For orders 2 and 3 over tens of thousands of time points
// the gains are formed in a parallel region first (vss holds them until the sweep overwrites
// them); the results are the same for every number of threads.
void tvvsmth(const double* F, int m, std::int64_t nt, const SeriesView& series,
             const SmootherView& work);

// The log series of pair mean squares of y(1..2 nh) into zlog(1..nh). A pair whose mean square
// is not above half the smallest positive one (zeros, NaN) gets the log of that half; with no
// positive pair the floor is 5e29. A pair with an infinite value gives +Inf. nh <= 0 writes
// nothing. Long series are done in parallel blocks with the same results.
void pair_log_series(const double* y, std::int64_t nh, double* zlog);

// The bytes a tvvaromp call over n values with trend order m asks of the heap on nthreads
// threads, by group: the stored and smoothed moments of every pair (series), and the rest of
// its work (the filters' slots, the saved states of the final run's blocks, the smoother's and
// the initial state's arrays). A request whose size overflows counts as Inf. False for
// arguments tvvaromp rejects (m < 1, n < 0).
struct TvvarStorage {
  double series, work;
};
bool tvvaromp_storage(int n, int m, int nthreads, TvvarStorage* storage);

// The fits of the model of y(1..n) with trend order m at each of `count` system noise variances
// tau2[c], each what tvvaromp returns on the linear grid (tau2[c], 0), whose candidates are all
// that one variance: loglik[c] (failed_loglik unless the filter's log-likelihood is above it),
// sigma2[c], aic[c] = 2 m + 4 - 2 loglik[c], and column c of trend and upper (nh x count, nh =
// n / 2): the smoothed trend and the trend plus one sd, the middle and upper columns of
// tvvaromp's bands. A fit whose log-likelihood is not above failed_loglik gets NaN in sigma2 and
// its columns. The fits are shared among the threads, each fit whole on one thread with arrays
// of its own, so no result depends on the number of threads; a thread that cannot get its arrays
// leaves its share to the others. Returns false when no thread got its arrays, or when the poll
// hook asked for a stop (*stopped true), with only the finished fits written. Needs n >= 2 and
// m >= 1.
bool tvvfits(const double* y, int n, int m, int count, const double* tau2, double* loglik,
             double* sigma2, double* aic, double* trend, double* upper, bool* stopped);

// The mixture sums of the band of tvvfits' fits: for every pair i of nh,
//   sum(i) = sum over the columns c(0..k-1) of w_j ((upper(i, c) - trend(i, c))^2 +
//            (trend(i, c) - centre(i))^2),
// over the columns c(j) (0-based) of the nh-row matrices trend and upper, each term formed as R
// forms (se^2 + (trend - centre)^2) %*% w and summed in double from 0 with j ascending, the order
// of R's own matrix-vector product and of the reference BLAS. Pairs are shared among the
// threads; NaN and Inf flow through.
void mixture_sums(const double* trend, const double* upper, const double* centre,
                  std::int64_t nh, const int* columns, int k, const double* w, double* sum);

// Mean and variance (divisor c0) of z_1..z_c0, in two passes; both NaN when c0 <= 0.
void meanvar(const double* z, std::int64_t c0, double* mean, double* var);

// F (m x m), G and H (m) of the trend model of order m: a random walk for m = 1, second and third
// differences equal to the noise for m = 2 and 3; F is zero for m >= 4.
void tvvtrend(int m, double* F, double* G, double* H);

// Initial state: every component of x equal to mean, var on the diagonal of V, 0 elsewhere.
void tvvinit(int m, double mean, double var, double* x, double* V);

// Candidate system noise variance number i = 1..19: (i - 9) dtau + tau0 on the linear grid
// (igrid != 0), otherwise 2^-i for m = 1 and 2^-(i+5) for m >= 2.
double candidate(int i, int igrid, int m, double tau0, double dtau);

}  // namespace quavlen::tvvar

#endif  // QUAVLEN_TVVAR_TVVAR_H
