// Estimation of the time-varying AR model: block markers, the parallel grid search for the
// system-noise variance ratio, the final storing filter pass, the smoother over blocks and the
// per-block coefficients.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/core.h"
#include "init/routines.h"
#include "tvar/tvar.h"

namespace quavlen::tvar {

int candidate_count(int igrid) { return igrid != 0 ? 19 : 9; }

// Linear grid: eight steps below tau0 and ten above it. Power grid: 10^i is exact in binary for
// the exponents used, so its reciprocal is the double nearest to 10^-i.
double candidate(int i, int igrid, int m, double tau0, double dtau) {
  if (igrid != 0) return tau0 + static_cast<double>(i - 9) * dtau;
  const int exponent = m == 2 ? i + 1 : i;
  double power = 1.0;
  for (int e = 0; e < exponent; ++e) power *= 10.0;
  return 1.0 / power;
}

// Position v marks block v div nspan (truncating); blocks outside 1..nb are ignored.
void markblocks(int nmark, const int* mark, int nspan, int nb, int* iflag) {
  for (int b = 0; b < nb; ++b) iflag[b] = 0;
  for (int i = 0; i < nmark; ++i) {
    const int block = mark[i] / nspan;
    if (block >= 1 && block <= nb) iflag[block - 1] = 1;
  }
}

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

struct Model {
  const double* y;
  int n, k, m, nspan, nb, b0, K;
  const int* iflag;
};

// A freshly allocated array that the final fit will fill. Writing it once, a zero every 512
// doubles (4 KiB), takes its page faults; the values are overwritten before they are read.
struct Region {
  double* data;
  std::int64_t count;
};
constexpr std::int64_t page_doubles = 512;

// This thread's share of the first touch: the same static share of every region.
void first_touch(const Region* regions, int nregions) {
  for (int r = 0; r < nregions; ++r) {
    const std::int64_t pages = (regions[r].count + page_doubles - 1) / page_doubles;
    const Block mine = static_block(pages, region_thread(), region_threads());
    double* a = regions[r].data;
    for (std::int64_t p = mine.begin; p < mine.end; ++p) a[p * page_doubles] = 0.0;
  }
}

// The search: one filter pass per candidate, the candidates divided statically among the
// threads, each thread with its own work arrays. Returns false when a thread could not allocate
// them (the record is then incomplete and must not be used). After its candidates each thread
// also takes its share of the first touch of the per-block arrays, so their page faults do not
// fall on the calling thread alone.
bool tvarsrch(const Model& md, int igrid, const double* tau0, const double* dtau,
              BestCandidate& best, const Region* regions, int nregions) {
  const int ncand = candidate_count(igrid);
  const double base = igrid != 0 ? *tau0 : 0.0;
  const double step = igrid != 0 ? *dtau : 0.0;
  int failed = 0;
#pragma omp parallel num_threads(thread_limit())
  {
    FilterWork own(md.K);
    if (!own.ok()) {
#pragma omp atomic write
      failed = 1;
    } else {
      const Block mine = static_block(ncand, region_thread(), region_threads());
      for (std::int64_t i = mine.begin; i < mine.end; ++i) {
        const int index = static_cast<int>(i);
        const double c = candidate(index + 1, igrid, md.m, base, step);
        double loglik = 0.0, sigma2 = 0.0;
        tvarinit(md.k, md.m, md.K, own.x.data(), own.V.data());
        tvarfilt(md.y, own.x.data(), own.V.data(), c, md.k, md.m, md.n, md.nspan, md.K, 0,
                 md.iflag, missing_low, missing_high, own.XP.data(), own.VP.data(),
                 own.VH.data(), own.G.data(), nullptr, nullptr, nullptr, nullptr, &loglik,
                 &sigma2);
        best.offer(loglik, index, c, sigma2);
      }
    }
    first_touch(regions, nregions);
  }
  return failed == 0;
}

// Waits a moment in a polling loop: a pause for the first polls, then a short sleep, so that
// waiting threads do not take processor time from the filter pass they wait for.
void poll_pause(int& polls) {
  if (polls < 256) {
    ++polls;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Forming the gains alongside the final pass pays only when they are a noticeable amount of
// work, about K^3 products per block; below this many the calling thread forms them itself.
constexpr double alongside_gain_work = 4194304.0;

// The final storing filter pass from the initial state, publishing its progress when progress
// is not null. Returns the number of completed blocks, 0 when not even block b0 was completed.
int final_pass(const Model& md, double tau2, FilterWork& fw, BlockMoments& bm,
               Progress* progress, double* loglik, double* sigma2) {
  tvarinit(md.k, md.m, md.K, fw.x.data(), fw.V.data());
  const int reached = tvarfilt(md.y, fw.x.data(), fw.V.data(), tau2, md.k, md.m, md.n,
                               md.nspan, md.K, 1, md.iflag, missing_low, missing_high,
                               fw.XP.data(), fw.VP.data(), fw.VH.data(), fw.G.data(),
                               bm.vfs.data(), bm.vps.data(), bm.xfs.data(), bm.xps.data(),
                               loglik, sigma2, progress);
  // After a stop the filter has left the blocks before b0 unfilled; with at least one complete
  // block they take its copy, as after a completed pass.
  const int smoothed = reached >= md.b0 ? reached : 0;
  if (smoothed > 0 && reached < md.nb)
    copyfirstblock(md.b0, md.K, bm.xps.data(), bm.xfs.data(), bm.vps.data(), bm.vfs.data());
  return smoothed;
}

// The final storing filter pass and the smoother gains of blocks 1 ... (completed blocks) - 1,
// in one parallel region. The calling thread (thread 0) runs the pass, which publishes each
// block as soon as its predicted moments are stored; the gain of block b needs vfs(b) and
// vps(b + 1), so it can be formed once block b + 1 is published, while the pass goes on. The
// other threads form the gains of blocks b0 + 1, b0 + 2, ... in turn (block b0 + t + i (T - 1)
// on thread t), each gain whole on one thread and written over vfs(b) only, so neither the
// split nor the timing changes a bit. The blocks 1 ... b0 wait for the pass to finish (it copies
// block b0 into the blocks before it) and fall to the calling thread, which also forms every
// gain when the region has one thread or a thread lacked work memory; when the gains are too
// little work to share, it runs pass and gains alone without a region. Returns the number of
// completed blocks (0 when not even block b0 was completed).
int final_fit(const Model& md, double tau2, FilterWork& fw, BlockMoments& bm,
              const double* ftab, const int* iord, SmootherWork& serial, double* loglik,
              double* sigma2) {
  constexpr int running = -2;
  // Publishing a block costs the pass a cache miss while other threads poll, so it publishes
  // about every 2048 products of the covariance update (K^2 per observation, nspan per block).
  Progress published;
  const std::int64_t per_observation = std::max<std::int64_t>(1, std::int64_t{md.K} * md.K);
  published.every =
      static_cast<int>(std::max<std::int64_t>(1, 2048 / per_observation / md.nspan));
  std::atomic<int> last_gain{running};
  int failed = 0, smoothed = 0;
  const int K = md.K;
  if (static_cast<double>(md.nb) * K * K * K < alongside_gain_work) {
    smoothed = final_pass(md, tau2, fw, bm, nullptr, loglik, sigma2);
    if (smoothed > 1)
      tvargain(ftab, iord, md.m, md.k, 1, smoothed - 1, K, bm.vfs.data(), bm.vps.data(),
               bm.known.data(), serial.P.data(), serial.D.data(), serial.start.data());
    return smoothed;
  }
#pragma omp parallel num_threads(thread_limit())
  {
    const int t = region_thread(), T = region_threads();
    HeapArray<double> P, D;
    HeapArray<int> start;
    if (t > 0) {
      P = HeapArray<double>(K, K);
      D = HeapArray<double>(K, K);
      start = HeapArray<int>(md.k);
      if (!P.ok() || !D.ok() || !start.ok()) {
#pragma omp atomic write
        failed = 1;
      }
    }
#pragma omp barrier
    int any_failed;
#pragma omp atomic read
    any_failed = failed;
    const bool helpers = any_failed == 0 && T > 1;
    if (t == 0) {
      smoothed = final_pass(md, tau2, fw, bm, &published, loglik, sigma2);
      const int last = smoothed - 1;
      last_gain.store(last, std::memory_order_release);
      const int mine = helpers ? std::min(md.b0, last) : last;
      if (mine >= 1)
        tvargain(ftab, iord, md.m, md.k, 1, mine, K, bm.vfs.data(), bm.vps.data(),
                 bm.known.data(), serial.P.data(), serial.D.data(), serial.start.data());
    } else if (helpers) {
      for (std::int64_t b = std::int64_t{md.b0} + t; b < md.nb; b += T - 1) {
        int polls = 0, last = running;
        while (published.block.load(std::memory_order_acquire) <= b) {
          last = last_gain.load(std::memory_order_acquire);
          if (last != running) break;
          poll_pause(polls);
        }
        if (last != running && b > last) break;
        const int block = static_cast<int>(b);
        tvargain(ftab, iord, md.m, md.k, block, block, K, bm.vfs.data(), bm.vps.data(),
                 bm.known.data(), P.data(), D.data(), start.data());
      }
    }
  }
  return smoothed;
}

// Coefficients of blocks 1 ... nblocks, the blocks divided statically among the threads when
// the conversions (about k^2 products per block) are enough work to share.
void block_coefficients(const double* xss, int nblocks, int K, int k, int m, double* arcoef,
                        double* parcor) {
  if (static_cast<double>(nblocks) * k * k < 262144.0) {
    tvarcoef(xss, nblocks, K, k, m, arcoef, parcor);
    return;
  }
#pragma omp parallel num_threads(thread_limit())
  {
    const Block mine = static_block(nblocks, region_thread(), region_threads());
    if (mine.end > mine.begin)
      tvarcoef(xss + mine.begin * K, static_cast<int>(mine.end - mine.begin), K, k, m,
               arcoef + mine.begin * k, parcor + mine.begin * k);
  }
}

void fill_nan(double* a, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) a[i] = quiet_nan;
}

}  // namespace
}  // namespace quavlen::tvar

// R: .Fortran("tvaromp", y, n, k, m, nspan, igrid, nmark, mark, tau0, dtau, tau2 = tau2,
//             sigma2 = 0, loglik = 0, aic = 0, arcoef = matrix(0, k, nb),
//             parcor = matrix(0, k, nb), PACKAGE = "Quavlen"), with nb = n %/% nspan.
//
// Fits y(t) = sum_l a_l(b) y(t - l) + e(t), the coefficients constant within blocks of nspan
// observations and following a trend of order m from block to block with system-noise variance
// tau2 * sigma2; tau2 is chosen on a grid by maximum likelihood.
//
//  1 y       double[n]     in   the series; values outside (-1e30, 1e30) or NaN are missing
//  2 n       int           in   number of observations
//  3 k       int           in   AR order (>= 0)
//  4 m       int           in   trend order of the coefficients, 1 or 2
//  5 nspan   int           in   block length (>= 1); the last n mod nspan observations are unused
//  6 igrid   int           in   0: tau2 in 10^-1 ... 10^-9 (m = 1) or 10^-2 ... 10^-10 (m = 2);
//                               otherwise tau0 + (i - 9) dtau, i = 1 ... 19
//  7 nmark   int           in   number of marked positions (<= 0: none)
//  8 mark    int[nmark]    in   positions v; block v %/% nspan restarts with diffuse variances
//  9 tau0    double        in   base of the linear grid
// 10 dtau    double        in   step of the linear grid
// 11 tau2    double        in/out  the selected ratio; kept (and used) when no candidate fits
// 12 sigma2  double        out  observation-noise variance of the final fit
// 13 loglik  double        out  log-likelihood of the final fit (-1e30 when it failed)
// 14 aic     double        out  -2 (best log-likelihood of the search) + 2 (k + 2)
// 15 arcoef  double[k, nb] out  smoothed AR coefficients of each block, PARCOR within +-0.95
// 16 parcor  double[k, nb] out  the limited PARCOR coefficients of each block
//
// Out of domain (nspan < 1, k < 0, m not 1 or 2, fewer blocks than k div nspan + 1) or when
// scratch memory cannot be had: sigma2, loglik and aic become NaN and nothing else is written.
// When the final fit itself fails (no candidate fitted and the caller's tau2 fails as well), the
// blocks it completed are smoothed among themselves and the later blocks get NaN coefficients.
extern "C" void tvaromp(const double* y, const int* n, const int* k, const int* m,
                        const int* nspan, const int* igrid, const int* nmark, const int* mark,
                        const double* tau0, const double* dtau, double* tau2, double* sigma2,
                        double* loglik, double* aic, double* arcoef, double* parcor) {
  using namespace quavlen;
  using namespace quavlen::tvar;
  auto reject = [&]() {
    *sigma2 = quiet_nan;
    *loglik = quiet_nan;
    *aic = quiet_nan;
  };

  const int order = *k, trend = *m, span = *nspan;
  if (span < 1 || order < 0 || (trend != 1 && trend != 2)) return reject();
  const int nb = *n / span;
  if (nb <= order / span) return reject();  // fewer blocks than b0 = k div nspan + 1
  const int b0 = order / span + 1;
  const std::int64_t state = std::int64_t{order} * trend;
  if (state > std::numeric_limits<int>::max()) return reject();
  const int K = static_cast<int>(state);

  HeapArray<int> iflag(nb), iord(order);
  HeapArray<double> ftab(trend, order);
  FilterWork fw(K);
  BlockMoments bm(K, nb);
  SmootherWork sw(K, order);
  if (!iflag.ok() || !iord.ok() || !ftab.ok() || !fw.ok() || !bm.ok() || !sw.ok())
    return reject();

  markblocks(*nmark, mark, span, nb, iflag.data());
  trendtab(order, trend, ftab.data(), iord.data());

  const Model md{y, *n, order, trend, span, nb, b0, K, iflag.data()};
  const std::int64_t KK = std::int64_t{K} * K;
  const Region fresh[] = {{bm.vps.data(), KK * nb}, {bm.vfs.data(), KK * nb},
                          {bm.xps.data(), state * nb}, {bm.xfs.data(), state * nb},
                          {bm.xss.data(), state * nb}};
  BestCandidate best;
  if (!tvarsrch(md, *igrid, tau0, dtau, best, fresh, 5)) return reject();
  if (best.index >= 0) *tau2 = best.tau2;
  *aic = static_cast<double>(2 * std::int64_t{order} + 4) - 2.0 * best.loglik;

  const int smoothed = final_fit(md, *tau2, fw, bm, ftab.data(), iord.data(), sw, loglik, sigma2);
  if (smoothed > 0) {
    tvarsmean(1, smoothed, K, bm.vfs.data(), bm.known.data(), bm.xfs.data(), bm.xps.data(),
              bm.xss.data(), sw.w.data());
    block_coefficients(bm.xss.data(), smoothed, K, order, trend, arcoef, parcor);
  }
  const std::int64_t done = std::int64_t{smoothed} * order;
  const std::int64_t total = std::int64_t{nb} * order;
  fill_nan(arcoef + done, total - done);
  fill_nan(parcor + done, total - done);
}
