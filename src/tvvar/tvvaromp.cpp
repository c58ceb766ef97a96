// Time-varying variance estimation: the log series of pair mean squares, a trend model fitted
// to it with the system noise variance chosen by maximum likelihood among 19 candidates searched
// in parallel, and the smoothed trend turned into the variance series and its by-products.

#include <cmath>
#include <cstdint>
#include <initializer_list>  // core.h iterates over a braced list
#include <limits>

#include "core/core.h"
#include "init/routines.h"
#include "tvvar/tvvar.h"

namespace quavlen::tvvar {

namespace {

// Below this many pairs the element-wise passes stay on the calling thread: a parallel region
// costs more than it saves.
constexpr std::int64_t parallel_pairs = 1 << 14;

// Smallest positive mean square of pairs [begin, end), which are also written to zlog; 1e30 when
// there is none. A minimum is exact in any order, so blocks can be searched separately.
double mean_squares(const double* y, std::int64_t begin, std::int64_t end, double* zlog) {
  double pmin = 1e30;
  for (std::int64_t i = begin; i < end; ++i) {
    const double a = y[2 * i], b = y[2 * i + 1];
    const double p = (a * a + b * b) * 0.5;
    zlog[i] = p;
    if (p > 0.0 && p < pmin) pmin = p;
  }
  return pmin;
}

void floored_logs(double floor, std::int64_t begin, std::int64_t end, double* zlog) {
  const double log_floor = std::log(floor);
  for (std::int64_t i = begin; i < end; ++i)
    zlog[i] = zlog[i] > floor ? std::log(zlog[i]) : log_floor;
}

}  // namespace

void pair_log_series(const double* y, std::int64_t nh, double* zlog) {
  // Mean squares are kept in zlog until the floor is known.
  const int threads = nh >= parallel_pairs ? thread_limit() : 1;
  if (threads <= 1) {
    floored_logs(0.5 * mean_squares(y, 0, nh, zlog), 0, nh, zlog);
    return;
  }
  // Each thread's minimum goes to its own slot; after the barrier every thread reduces the slots
  // to the same floor.
  HeapArray<double> block_min(threads);
  if (!block_min.ok()) {
    floored_logs(0.5 * mean_squares(y, 0, nh, zlog), 0, nh, zlog);
    return;
  }
  double* mins = block_min.data();
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
    const int t = region_thread(), count = region_threads();
    const Block block = static_block(nh, t, count);
    mins[t] = mean_squares(y, block.begin, block.end, zlog);
#ifdef _OPENMP
#pragma omp barrier
#endif
    double pmin = 1e30;
    for (int k = 0; k < count; ++k)
      if (mins[k] < pmin) pmin = mins[k];
    floored_logs(0.5 * pmin, block.begin, block.end, zlog);
  }
}

void meanvar(const double* z, std::int64_t c0, double* mean, double* var) {
  const double count = static_cast<double>(c0 > 0 ? c0 : 0);
  double sum = 0.0;
  for (std::int64_t i = 0; i < c0; ++i) sum += z[i];
  const double mu = sum / count;
  double ss = 0.0;
  for (std::int64_t i = 0; i < c0; ++i) {
    const double d = z[i] - mu;
    ss += d * d;
  }
  *mean = mu;
  *var = ss / count;
}

void tvvtrend(int m, double* F, double* G, double* H) {
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(m) * m; ++k) F[k] = 0.0;
  for (int i = 0; i < m; ++i) G[i] = H[i] = 0.0;
  G[0] = 1.0;
  H[0] = 1.0;
  // First row: the coefficients of the differencing; below it the shift of the predecessors.
  switch (m) {
    case 1:
      at(F, m, 0, 0) = 1.0;
      break;
    case 2:
      at(F, m, 0, 0) = 2.0;
      at(F, m, 0, 1) = -1.0;
      at(F, m, 1, 0) = 1.0;
      break;
    case 3:
      at(F, m, 0, 0) = 3.0;
      at(F, m, 0, 1) = -3.0;
      at(F, m, 0, 2) = 1.0;
      at(F, m, 1, 0) = 1.0;
      at(F, m, 2, 1) = 1.0;
      break;
    default:
      break;
  }
}

void tvvinit(int m, double mean, double var, double* x, double* V) {
  for (int j = 0; j < m; ++j) {
    x[j] = mean;
    for (int i = 0; i < m; ++i) at(V, m, i, j) = i == j ? var : 0.0;
  }
}

double candidate_tau2(int j, int m, int igrid, double tau0, double dtau) {
  if (igrid != 0) return static_cast<double>(j - 9) * dtau + tau0;
  return std::ldexp(1.0, m == 1 ? -j : -(j + 5));
}

namespace {

// Per-thread model and filter work of the search: F, V, F V, P (m x m each) and G, H, x and the
// four filter vectors (m each). Slots are a whole number of cache lines long, so neighbouring
// threads share at most the line at a boundary.
struct ModelSlot {
  double* F;
  double* G;
  double* H;
  double* x;
  double* V;
  FilterWork filter;
};

// Doubles per slot for m >= 1, 4 m^2 + 7 m rounded up to a multiple of 8; -1 when that exceeds
// the signed 64-bit range. For m < 2^31 the count is below 2^64, so unsigned arithmetic holds it.
std::int64_t slot_stride(int m) {
  const std::uint64_t order = static_cast<std::uint64_t>(m);
  const std::uint64_t total = (4 * order * order + 7 * order + 7) / 8 * 8;
  return total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? -1
             : static_cast<std::int64_t>(total);
}

ModelSlot model_slot(double* base, int m) {
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  ModelSlot s;
  s.F = base;
  s.V = s.F + msq;
  s.filter.fv = s.V + msq;
  s.filter.p = s.filter.fv + msq;
  s.G = s.filter.p + msq;
  s.H = s.G + m;
  s.x = s.H + m;
  s.filter.xp1 = s.x + m;
  s.filter.gq = s.filter.xp1 + m;
  s.filter.ph = s.filter.gq + m;
  s.filter.gain = s.filter.ph + m;
  return s;
}

// Runs the filter for one candidate on the thread's own slot.
void evaluate_candidate(const double* zlog, std::int64_t nh, int m, double mean, double var,
                        double tau2, const ModelSlot& slot, double* loglik, double* sigma2) {
  tvvtrend(m, slot.F, slot.G, slot.H);
  tvvinit(m, mean, var, slot.x, slot.V);
  tvvfilt(zlog, nh, m, slot.F, slot.G, slot.H, tau2, log_exponential_variance, slot.x, slot.V,
          false, -observation_limit, observation_limit, StateSeries{}, slot.filter, loglik,
          sigma2);
}

// Arrays that the calling thread fills after the search. Fresh heap memory is mapped on first
// write, page by page, and those faults are a large part of the serial time; threads that have
// fewer candidates than others touch one element per page of these arrays instead of waiting.
struct StoredArrays {
  static constexpr int count = 6;
  double* base[count];
  std::int64_t size[count];
};

// Doubles per touched step: one write per 4096 bytes reaches every page of that size or larger.
constexpr std::int64_t page_doubles = 512;

// Writes 0 to one element per page of each array, this thread's share being part `part` of
// `parts`; the values are overwritten later, so only the mapping matters.
void touch_pages(const StoredArrays& arrays, int part, int parts) {
  for (int a = 0; a < StoredArrays::count; ++a) {
    const std::int64_t size = arrays.size[a];
    if (size <= 0) continue;
    volatile double* base = arrays.base[a];
    const std::int64_t pages = (size + page_doubles - 1) / page_doubles;
    const Block block = static_block(pages, part, parts);
    for (std::int64_t k = block.begin; k < block.end; ++k) base[k * page_doubles] = 0.0;
    if (block.end == pages) base[size - 1] = 0.0;
  }
}

// The parallel search over the 19 candidates, static partition in thread order. Each thread
// works on its own slot of `slots`; the best record is updated under the critical section
// shared with the AR model's search. With several threads, those with the shorter blocks (all of
// them when the blocks are equal) then share the page touching of `stored`.
void tvvsrch(const double* zlog, std::int64_t nh, int m, double mean, double var, int igrid,
             double tau0, double dtau, double* slots, std::int64_t stride, int nslots,
             const StoredArrays& stored, BestCandidate& best) {
#ifdef _OPENMP
#pragma omp parallel num_threads(nslots)
#endif
  {
    const int t = region_thread(), threads = region_threads();
    const Block block = static_block(candidate_count, t, threads);
    const ModelSlot slot = model_slot(slots + t * stride, m);
    for (std::int64_t c = block.begin; c < block.end; ++c) {
      const int j = static_cast<int>(c) + 1;
      const double tau2 = candidate_tau2(j, m, igrid, tau0, dtau);
      double loglik = 0.0, sigma2 = 0.0;
      evaluate_candidate(zlog, nh, m, mean, var, tau2, slot, &loglik, &sigma2);
      best.offer(loglik, static_cast<int>(c), tau2, sigma2);
    }
    if (threads > 1) {
      const int longer = candidate_count % threads;
      if (t >= longer) touch_pages(stored, t - longer, threads - longer);
    }
  }
}

// The outputs of pairs [begin, end) from the smoothed trend (the first state component) and its
// variance (the (1,1) element); s is the final run's mean squared standardised innovation. Each
// value is the expression of its own output, and the square roots shared by the three bands and
// by the two values of a pair are taken once.
void write_outputs(const double* y, std::int64_t pairs, int m, const double* xss,
                   const double* vss, const double* zlog, double s, std::int64_t begin,
                   std::int64_t end, double* varest, double* ystd, double* bands,
                   double* resid) {
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  for (std::int64_t i = begin; i < end; ++i) {
    const double trend = xss[i * m];
    const double sd = std::sqrt(vss[i * msq] * s);
    for (int k = -1; k <= 1; ++k) at(bands, pairs, i, k + 1) = k * sd + trend;
    resid[i] = zlog[i] - trend;
    varest[i] = std::exp(trend + euler_gamma);
    const double root = std::sqrt(varest[i]);
    ystd[2 * i] = y[2 * i] / root;
    ystd[2 * i + 1] = y[2 * i + 1] / root;
  }
}

}  // namespace
}  // namespace quavlen::tvvar

// .Fortran("tvvaromp", y, n, m, tau0, igrid, dtau, varest, ystd, zlog, nh, bands, resid, tau2,
//          sigma2, loglik, aic, PACKAGE = "Quavlen")
//
//   y       double[n]      in   the series
//   n       int            in   length of y
//   m       int            in   trend order (state dimension), 1, 2 or 3; F is zero for m >= 4
//   tau0    double         in   centre (candidate 9) of the linear grid, used when igrid != 0
//   igrid   int            in   0: candidates 2^-j (m = 1) or 2^-(j+5) (m >= 2), j = 1..19;
//                               otherwise the linear grid (j - 9) dtau + tau0
//   dtau    double         in   step of the linear grid, used when igrid != 0
//   varest  double[nh]     out  estimated variance of each pair, exp(trend + 0.57721)
//   ystd    double[n]      out  y divided by the estimated standard deviation of its pair; the
//                               unpaired last value of an odd n uses the last pair (NaN if none)
//   zlog    double[nh]     out  log mean squares of the pairs, the series the model is fitted to
//   nh      int            out  number of pairs, n / 2
//   bands   double[nh, 3]  out  smoothed trend minus one sd, the trend, plus one sd
//   resid   double[nh]     out  zlog minus the smoothed trend
//   tau2    double         in/out  selected system noise variance (unchanged if none accepted)
//   sigma2  double         in/out  mean squared standardised innovation of the selection
//                               (unchanged if none accepted)
//   loglik  double         out  maximum log-likelihood, -1e30 when no candidate is accepted
//   aic     double         out  -2 loglik + 2 (m + 2)
//
// With no pair (n = 0 or 1) nothing is smoothed, the arrays without elements are left alone and
// ystd(1) is NaN for n = 1. For m < 1 or n < 0, and when scratch memory cannot be had, loglik and
// aic are NaN and nothing else is written.
extern "C" void tvvaromp(const double* y, const int* n, const int* m, const double* tau0,
                         const int* igrid, const double* dtau, double* varest, double* ystd,
                         double* zlog, int* nh, double* bands, double* resid, double* tau2,
                         double* sigma2, double* loglik, double* aic) {
  using namespace quavlen;
  using namespace quavlen::tvvar;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  const int length = *n, order = *m;
  if (order < 1 || length < 0) {
    *loglik = not_a_number;
    *aic = not_a_number;
    return;
  }
  const std::int64_t pairs = length / 2;
  const std::int64_t window = length / 20;

  const int nslots = thread_limit() > 0 ? thread_limit() : 1;
  const std::int64_t stride = slot_stride(order);
  HeapArray<double> slots;
  if (stride > 0) slots = HeapArray<double>(nslots, stride);
  HeapArray<double> xps(order, pairs), xfs(order, pairs), xss(order, pairs);
  HeapArray<double> vps(order, order, pairs), vfs(order, order, pairs), vss(order, order, pairs);
  HeapArray<double> smoother_work(order, 4 * static_cast<std::int64_t>(order) + 1);
  if (!slots.ok() || !xps.ok() || !xfs.ok() || !xss.ok() || !vps.ok() || !vfs.ok() ||
      !vss.ok() || !smoother_work.ok()) {
    *loglik = not_a_number;
    *aic = not_a_number;
    return;
  }

  *nh = static_cast<int>(pairs);
  pair_log_series(y, pairs, zlog);
  double mean = 0.0, var = 0.0;
  meanvar(zlog, window, &mean, &var);

  const std::int64_t msq = static_cast<std::int64_t>(order) * order;
  const std::int64_t mean_size = order * pairs, covariance_size = msq * pairs;
  const StoredArrays stored{
      {xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(), vss.data()},
      {mean_size, mean_size, covariance_size, covariance_size, mean_size, covariance_size}};
  BestCandidate best;
  best.tau2 = *tau2;
  best.sigma2 = *sigma2;
  tvvsrch(zlog, pairs, order, mean, var, *igrid, *tau0, *dtau, slots.data(), stride, nslots,
          stored, best);
  *loglik = best.loglik;
  *tau2 = best.tau2;
  *sigma2 = best.sigma2;
  *aic = static_cast<double>(2 * static_cast<std::int64_t>(order) + 4) - 2.0 * best.loglik;

  // Final run with the selected variance, storing every time point, then the smoother.
  const ModelSlot model = model_slot(slots.data(), order);
  tvvtrend(order, model.F, model.G, model.H);
  tvvinit(order, mean, var, model.x, model.V);
  const StateSeries series{xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(), vss.data()};
  double final_loglik = 0.0, s = 0.0;
  tvvfilt(zlog, pairs, order, model.F, model.G, model.H, best.tau2, log_exponential_variance,
          model.x, model.V, true, -observation_limit, observation_limit, series, model.filter,
          &final_loglik, &s);
  double* sw = smoother_work.data();
  tvvsmth(model.F, order, pairs, series,
          SmootherWork{sw, sw + msq, sw + 2 * msq, sw + 3 * msq, sw + 4 * msq});

  const int threads = pairs >= parallel_pairs ? nslots : 1;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
    const Block block = static_block(pairs, region_thread(), region_threads());
    write_outputs(y, pairs, order, xss.data(), vss.data(), zlog, s, block.begin, block.end,
                  varest, ystd, bands, resid);
  }
  if (length % 2 != 0)
    ystd[length - 1] =
        pairs > 0 ? y[length - 1] / std::sqrt(varest[pairs - 1]) : not_a_number;
}
