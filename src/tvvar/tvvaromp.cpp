// Time-varying variance estimation: the log series of pair mean squares, a trend model fitted
// to it with the system noise variance chosen by maximum likelihood among 19 candidates searched
// in parallel, and the smoothed trend turned into the variance series and its by-products.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/constants.h"
#include "core/core.h"
#include "core/poll.h"
#include "init/routines.h"
#include "tvvar/tvvar.h"

namespace quavlen::tvvar {

namespace {

// Grains: the least work a thread of a region gets, about a millisecond of it, so that a region
// pays for waking its threads even when other processes keep the cores busy; below two grains a
// region stays on the calling thread. Pairs per thread of the element-wise passes (log series,
// outputs):
constexpr std::int64_t pair_grain = 1 << 16;

// The minimum of the positive mean squares before any is seen; with no positive pair it stays,
// and the floor becomes half of it.
constexpr double no_positive_pair = 1e30;

// Smallest positive mean square of pairs [begin, end), which are also written to zlog;
// no_positive_pair when there is none. A minimum is exact in any order, so blocks can be
// searched separately.
double mean_squares(const double* y, std::int64_t begin, std::int64_t end, double* zlog) {
  double pmin = no_positive_pair;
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
  // zlog holds the mean squares until the floor is known.
  const int team = team_size(nh, pair_grain, thread_limit());
  HeapArray<double> block_min(team);
  if (team <= 1 || !block_min.ok()) {
    floored_logs(0.5 * mean_squares(y, 0, nh, zlog), 0, nh, zlog);
    return;
  }
  // Each thread's minimum goes to its own slot; after the barrier every thread reduces the slots
  // to the same floor.
  double* mins = block_min.data();
  run_team(team, [&](int thread, int threads) {
    const Block block = static_block(nh, thread, threads);
    mins[thread] = mean_squares(y, block.begin, block.end, zlog);
    QUAVLEN_OMP(barrier)
    double pmin = no_positive_pair;
    for (int k = 0; k < threads; ++k)
      if (mins[k] < pmin) pmin = mins[k];
    floored_logs(0.5 * pmin, block.begin, block.end, zlog);
  });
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

void tvvinit(int m, double mean, double var, double* x, double* V) {
  for (int j = 0; j < m; ++j) {
    x[j] = mean;
    for (int i = 0; i < m; ++i) V[colmajor(i, j, m)] = i == j ? var : 0.0;
  }
}

double candidate(int i, int igrid, int m, double tau0, double dtau) {
  if (igrid != 0) return static_cast<double>(i - 9) * dtau + tau0;
  return std::ldexp(1.0, m == 1 ? -i : -(i + 5));
}

namespace {

// The search's model of the log series zlog(1..nh): the trend model in F, G, H and the fixed
// observation noise; every value inside (-missing_limit, missing_limit) is an observation.
ModelView log_series_model(const double* zlog, std::int64_t nh, int m, const double* F,
                           const double* G, const double* H) {
  return ModelView{zlog, nh, -missing_limit, missing_limit, F, G, H, m,
                   log_exponential_variance};
}

// Per-thread model and filter work of the search: F, V, F V, P (m x m each) and G, H, x and the
// four filter vectors (m each). Slots are a whole number of cache lines long, so neighbouring
// threads share at most the line at a boundary.
struct SlotView {
  double* F;
  double* G;
  double* H;
  double* x;
  double* V;
  FilterView filter;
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

SlotView model_slot(double* base, int m) {
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  SlotView s;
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

// Time points filtered per thread of the search (19 candidates of nh points each) and of the
// final run: a time point of order 1 costs least (its covariance soon stops changing), one of
// order 3 most (its covariance never repeats bit for bit), so the final run's grain shrinks with
// the order.
constexpr std::int64_t search_grain = 1 << 16;
std::int64_t final_grain(int m) {
  return m == 1 ? std::int64_t{1} << 19 : m == 2 ? 1 << 16 : 1 << 15;
}

// Threads for the search: no more than the work pays for, each with at least as many candidates
// as its filters advance together, and among the team sizes that give the same largest number of
// candidates per thread (the time of the search) the smallest.
int search_team(std::int64_t nh, int m, int limit) {
  const int team = team_size(max_candidates * nh, search_grain, limit);
  int per_thread = (max_candidates + team - 1) / team;
  if (per_thread < candidates_together(m)) per_thread = candidates_together(m);
  return (max_candidates + per_thread - 1) / per_thread;
}

// States of every candidate's filter at the starts of the final run's blocks: candidate c's
// states at `states` + c * per_candidate, in the layout of CheckpointView.
struct CandidateStates {
  std::int64_t every = 0;  // block length; 0: no blocks, the final run goes in one piece
  std::int64_t blocks = 0;
  std::int64_t per_candidate = 0;
  double* states = nullptr;

  CheckpointView of(int candidate) const {
    return every > 0 ? CheckpointView{every, states + candidate * per_candidate} : CheckpointView{};
  }
};

// The parallel search over the 19 candidates, static partition in thread order. Each thread
// runs the filters of its block of candidates together from the initial state x0, V0, on its
// own slot of `slots`; the best record keeps the lowest of exactly tied candidates. Between the
// groups of candidates that advance together each thread checks the poller; after a stop the
// remaining candidates are left out (the record is then incomplete) and the calling thread polls
// on while the others finish.
void tvvsrch(const double* zlog, std::int64_t nh, int m, const double* x0, const double* V0,
             int igrid, double tau0, double dtau, double* slots, std::int64_t stride, int team,
             const CandidateStates& saved, BestCandidate& best, SharedPoller& poller) {
  run_team(team, [&](int thread, int threads) {
    SharedPoller::Share share(poller, thread, threads);
    const Block block = static_block(candidate_count(igrid), thread, threads);
    const int first = static_cast<int>(block.begin), count = static_cast<int>(block.end) - first;
    if (count <= 0) return;
    const SlotView slot = model_slot(slots + thread * stride, m);
    tvvtrend(m, slot.F, slot.G, slot.H);
    double tau2[max_candidates], loglik[max_candidates], sigma2[max_candidates];
    CheckpointView states[max_candidates];
    for (int k = 0; k < count; ++k) {
      tau2[k] = candidate(first + k + 1, igrid, m, tau0, dtau);
      states[k] = saved.of(first + k);
    }
    // Each candidate's run is the same whichever others advance with it.
    const int together = candidates_together(m);
    for (int k = 0; k < count && !poller.stop_requested(); k += together) {
      const int group = count - k < together ? count - k : together;
      tvvfilt_candidates(log_series_model(zlog, nh, m, slot.F, slot.G, slot.H), x0, V0,
                         CandidateRuns{group, tau2 + k, loglik + k, sigma2 + k, states + k},
                         RunWork{slot.filter, slot.x, slot.V});
      for (int j = k; j < k + group; ++j) best.offer(loglik[j], first + j, tau2[j], sigma2[j]);
      poller.add(group * nh);
    }
  });
}

// The final run of the selected candidate with storing, in blocks on several threads: each block
// starts from the state that the candidate's search run saved at its first time point, so every
// stored value is the one the run in one piece gives. (That run's sigma2 is the one the search
// recorded.) The first write of each block also maps its pages of the stored arrays on the
// thread that owns the block.
void final_run_in_blocks(const double* zlog, std::int64_t nh, int m, double tau2,
                         const double* states, const CandidateStates& layout, double* slots,
                         std::int64_t stride, int team, const SeriesView& stored,
                         SharedPoller& poller) {
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  run_team(team, [&](int thread, int threads) {
    SharedPoller::Share share(poller, thread, threads);
    const SlotView slot = model_slot(slots + thread * stride, m);
    tvvtrend(m, slot.F, slot.G, slot.H);
    const Block mine = static_block(layout.blocks, thread, threads);
    for (std::int64_t k = mine.begin; k < mine.end && !poller.stop_requested(); ++k) {
      const std::int64_t begin = k * layout.every;
      const std::int64_t end = begin + layout.every < nh ? begin + layout.every : nh;
      const double* state = states + k * (m + msq);
      for (int i = 0; i < m; ++i) slot.x[i] = state[i];
      for (std::int64_t i = 0; i < msq; ++i) slot.V[i] = state[m + i];
      const SeriesView part{slice(stored.xps, m, begin), slice(stored.xfs, m, begin),
                             slice(stored.vps, msq, begin), slice(stored.vfs, msq, begin),
                             nullptr, nullptr};
      double loglik = 0.0, sigma2 = 0.0;
      tvvfilt(log_series_model(zlog + begin, end - begin, m, slot.F, slot.G, slot.H), tau2,
              slot.x, slot.V, &part, slot.filter, &loglik, &sigma2);
      poller.add(end - begin);
    }
  });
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
    for (int k = -1; k <= 1; ++k) bands[colmajor(i, k + 1, pairs)] = k * sd + trend;
    resid[i] = zlog[i] - trend;
    varest[i] = std::exp(trend + euler_gamma);
    const double root = std::sqrt(varest[i]);
    ystd[2 * i] = y[2 * i] / root;
    ystd[2 * i + 1] = y[2 * i + 1] / root;
  }
}


// The arrays of one estimation, owned: the per-thread slots of the search and the blocked final
// run, the stored and smoothed moments, the smoother's work, the initial state x0 and V0 and,
// with a team for the final run, every candidate's state at the block starts (saved; without
// the memory for those the run goes in one piece and saved stays empty).
struct EstimationWork {
  HeapArray<double> slots, xps, xfs, xss, vps, vfs, vss, smoother, initial, saved_states;
  HeapArray<int> smoother_pivot;
  CandidateStates saved;

  EstimationWork(int order, std::int64_t pairs, int nslots, std::int64_t stride, int blocked)
      : xps(order, pairs), xfs(order, pairs), xss(order, pairs), vps(order, order, pairs),
        vfs(order, order, pairs), vss(order, order, pairs),
        smoother(order, 4 * static_cast<std::int64_t>(order) + 1),
        initial(order, static_cast<std::int64_t>(order) + 1), smoother_pivot(order) {
    if (stride > 0) slots = HeapArray<double>(nslots, stride);
    if (blocked > 1) {
      const std::int64_t msq = static_cast<std::int64_t>(order) * order;
      const std::int64_t blocks = saved_blocks(pairs, blocked);
      saved_states = HeapArray<double>(max_candidates, blocks, order + msq);
      if (saved_states.ok())
        saved = CandidateStates{(pairs + blocked - 1) / blocked, blocks, blocks * (order + msq),
                                saved_states.data()};
    }
  }
  // The blocks of the final run whose starts the candidates' states are saved at.
  static std::int64_t saved_blocks(std::int64_t pairs, int blocked) {
    const std::int64_t every = (pairs + blocked - 1) / blocked;
    return (pairs + every - 1) / every;
  }
  // The bytes the constructor asks of the heap, by group: the stored and smoothed moments of
  // every pair (series) and the rest (work), from the same dimensions; Inf when a request's size
  // overflows.
  static void storage(int order, std::int64_t pairs, int nslots, std::int64_t stride,
                      int blocked, double* series, double* work) {
    const auto bytes = [](std::uint64_t b) {
      return b == 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(b);
    };
    using D = HeapArray<double>;
    const std::int64_t msq = static_cast<std::int64_t>(order) * order;
    *series = 3 * bytes(D::request_bytes(order, pairs, 1)) +
              3 * bytes(D::request_bytes(order, order, pairs));
    *work = bytes(D::request_bytes(order, 4 * static_cast<std::int64_t>(order) + 1, 1)) +
            bytes(D::request_bytes(order, static_cast<std::int64_t>(order) + 1, 1)) +
            bytes(HeapArray<int>::request_bytes(order, 1, 1)) +
            (stride > 0 ? bytes(D::request_bytes(nslots, stride, 1)) : 0.0) +
            (blocked > 1 ? bytes(D::request_bytes(max_candidates, saved_blocks(pairs, blocked),
                                                  order + msq))
                         : 0.0);
  }
  bool ok() const {
    return slots.ok() && xps.ok() && xfs.ok() && xss.ok() && vps.ok() && vfs.ok() && vss.ok() &&
           smoother.ok() && initial.ok() && smoother_pivot.ok();
  }
  SeriesView series() {
    return SeriesView{xps.data(), xfs.data(), vps.data(), vfs.data(), xss.data(), vss.data()};
  }
};

// The final run with the selected variance, storing every time point, then the smoother: in
// blocks from the saved states when the search saved them and accepted a candidate, otherwise
// in one piece from the initial state (mean, var) with the best record's tau2 (the caller's when
// no candidate was accepted). Returns false after a stop; *s receives the run's sigma2.
bool final_run_and_smooth(const double* zlog, std::int64_t pairs, int order, double mean, double var,
               const BestCandidate& best, int blocked, int limit, std::int64_t stride,
               EstimationWork& ew, SharedPoller& poller, double* s) {
  const std::int64_t msq = static_cast<std::int64_t>(order) * order;
  const SeriesView series = ew.series();
  // The calling thread's slot of the search serves the final run in one piece and holds the F
  // the smoother reads.
  const SlotView model = model_slot(ew.slots.data(), order);
  tvvtrend(order, model.F, model.G, model.H);
  const std::int64_t mean_size = order * pairs, covariance_size = msq * pairs;
  const bool in_blocks = ew.saved.every > 0 && best.index >= 0;
  // A single thread fills the arrays that no block of the final run writes: a team maps their
  // pages first.
  if (in_blocks)
    prefault({{series.xss, mean_size}, {series.vss, covariance_size}}, limit);
  else
    prefault({{series.xps, mean_size}, {series.xfs, mean_size}, {series.vps, covariance_size},
              {series.vfs, covariance_size}, {series.xss, mean_size},
              {series.vss, covariance_size}},
             limit);
  if (in_blocks) {
    final_run_in_blocks(zlog, pairs, order, best.tau2, ew.saved.of(best.index).states, ew.saved,
                        ew.slots.data(), stride, blocked, series, poller);
    *s = best.sigma2;
  } else {
    tvvinit(order, mean, var, model.x, model.V);
    double final_loglik = 0.0;
    tvvfilt(log_series_model(zlog, pairs, order, model.F, model.G, model.H), best.tau2, model.x,
            model.V, &series, model.filter, &final_loglik, s);
    poller.add(pairs);
  }
  if (poller.stop_requested()) return false;
  double* sw = ew.smoother.data();
  tvvsmth(model.F, order, pairs, series,
          SmootherView{sw, sw + msq, sw + 2 * msq, sw + 3 * msq, sw + 4 * msq,
                       ew.smoother_pivot.data()});
  poller.add(pairs);
  return !poller.stop_requested();
}

}  // namespace

bool tvvaromp_storage(int n, int m, int nthreads, TvvarStorage* storage) {
  if (m < 1 || n < 0 || nthreads < 1) return false;
  const std::int64_t pairs = n / 2;
  // As tvvaromp sizes its work: the search's and the final run's teams share the slots.
  const int searching = search_team(pairs, m, nthreads);
  const int blocked = team_size(pairs, final_grain(m), nthreads);
  const int nslots = searching > blocked ? searching : blocked;
  EstimationWork::storage(m, pairs, nslots, slot_stride(m), blocked, &storage->series,
                          &storage->work);
  // pair_log_series: one minimum per thread of its team.
  const std::uint64_t minima =
      HeapArray<double>::request_bytes(team_size(pairs, pair_grain, nthreads), 1, 1);
  storage->work += static_cast<double>(minima);
  return true;
}

namespace {

// The log series zlog(1..n / 2) of y(1..n) and the initial state of every run, from the mean and
// variance of the first n / 20 values of the log series: x0 (order values), V0 (order x order),
// and *mean, *var themselves.
void log_series_and_start(const double* y, int n, int order, double* zlog, double* x0,
                          double* V0, double* mean, double* var) {
  pair_log_series(y, n / 2, zlog);
  meanvar(zlog, n / 20, mean, var);
  tvvinit(order, *mean, *var, x0, V0);
}

// The work of the threads of tvvfits together is kept below this many doubles: fewer threads
// share the fits of a long series with a high order.
constexpr double fits_work_doubles = 134217728.0;

// One thread's arrays for tvvfits: the stored and smoothed moments, the model slot (model, state
// and filter scratch) and the smoother's scratch.
struct FitWork {
  HeapArray<double> xps, xfs, xss, vps, vfs, vss, slot, smoother;
  HeapArray<int> pivot;
  bool slot_sized;
  FitWork(int m, std::int64_t nh)
      : xps(m, nh), xfs(m, nh), xss(m, nh), vps(m, m, nh), vfs(m, m, nh), vss(m, m, nh),
        slot(slot_stride(m)), smoother(m, 4 * std::int64_t{m} + 1), pivot(m),
        slot_sized(slot_stride(m) > 0) {}
  bool ok() const {
    return slot_sized && xps.ok() && xfs.ok() && xss.ok() && vps.ok() && vfs.ok() && vss.ok() &&
           slot.ok() && smoother.ok() && pivot.ok();
  }
  static double doubles(int m, std::int64_t nh) {
    const double msq = static_cast<double>(m) * m;
    return 3.0 * (m + msq) * static_cast<double>(nh) + 8.0 * msq + 12.0 * m;
  }
};

// The fit of variance tau2 from the initial state x0, V0, as tvvaromp makes it for a grid whose
// candidates are all tau2: the filter run in one piece (which stores what the run in blocks
// stores), the smoother, and the trend and trend plus one sd of write_outputs.
void fit_one(const double* zlog, std::int64_t nh, int m, const double* x0, const double* V0,
             double tau2, FitWork& w, double* loglik, double* sigma2, double* aic,
             double* trend, double* upper) {
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  const SlotView s = model_slot(w.slot.data(), m);
  tvvtrend(m, s.F, s.G, s.H);
  for (int i = 0; i < m; ++i) s.x[i] = x0[i];
  for (std::int64_t i = 0; i < msq; ++i) s.V[i] = V0[i];
  const SeriesView series{w.xps.data(), w.xfs.data(), w.vps.data(),
                          w.vfs.data(), w.xss.data(), w.vss.data()};
  double run_loglik = 0.0, run_sigma2 = 0.0;
  tvvfilt(log_series_model(zlog, nh, m, s.F, s.G, s.H), tau2, s.x, s.V, &series, s.filter,
          &run_loglik, &run_sigma2);
  // As the search's best record takes a candidate.
  const bool accepted = run_loglik > failed_loglik;
  *loglik = accepted ? run_loglik : failed_loglik;
  *aic = static_cast<double>(2 * static_cast<std::int64_t>(m) + 4) - 2.0 * *loglik;
  if (!accepted) {
    *sigma2 = quiet_nan;
    for (std::int64_t i = 0; i < nh; ++i) trend[i] = upper[i] = *sigma2;
    return;
  }
  *sigma2 = run_sigma2;
  double* sw = w.smoother.data();
  tvvsmth(s.F, m, nh, series,
          SmootherView{sw, sw + msq, sw + 2 * msq, sw + 3 * msq, sw + 4 * msq, w.pivot.data()});
  for (std::int64_t i = 0; i < nh; ++i) {
    const double t = w.xss.data()[i * m];
    const double sd = std::sqrt(w.vss.data()[i * msq] * run_sigma2);
    trend[i] = t;
    upper[i] = 1.0 * sd + t;
  }
}

}  // namespace

bool tvvfits(const double* y, int n, int m, int count, const double* tau2, double* loglik,
             double* sigma2, double* aic, double* trend, double* upper, bool* stopped) {
  *stopped = false;
  const std::int64_t nh = n / 2;
  HeapArray<double> zlog(nh), initial(m, std::int64_t{m} + 1);
  if (!zlog.ok() || !initial.ok()) return false;
  double* x0 = initial.data();
  double* V0 = x0 + m;
  double mean = 0.0, var = 0.0;
  log_series_and_start(y, n, m, zlog.data(), x0, V0, &mean, &var);

  // Progress in time points: a filter run and a smoother sweep per fit.
  SharedPoller poller(2.0 * static_cast<double>(count) * static_cast<double>(nh));
  const double by_memory = std::floor(fits_work_doubles / FitWork::doubles(m, nh));
  int team = team_size(std::int64_t{count} * nh, search_grain, thread_limit());
  if (team > count) team = count;
  if (team > by_memory) team = by_memory < 1.0 ? 1 : static_cast<int>(by_memory);
  std::atomic<int> next{0}, working{0};
  run_team(team, [&](int thread, int threads) {
    SharedPoller::Share share(poller, thread, threads);
    FitWork w(m, nh);
    if (!w.ok()) return;
    working.fetch_add(1);
    for (int c = next.fetch_add(1); c < count && !poller.stop_requested();
         c = next.fetch_add(1)) {
      fit_one(zlog.data(), nh, m, x0, V0, tau2[c], w, &loglik[c], &sigma2[c], &aic[c],
              trend + c * nh, upper + c * nh);
      poller.add(2 * nh);
    }
  });
  *stopped = poller.stopped();
  return working.load() > 0 && !*stopped;
}

namespace {

// Term (i, j) of the mixture: the matrix R multiplies by the weights.
inline double mixture_term(const double* trend, const double* upper, const double* centre,
                           std::int64_t nh, const int* columns, std::int64_t i, int j) {
  const std::int64_t at = colmajor(i, columns[j], nh);
  const double se = upper[at] - trend[at];
  const double off = trend[at] - centre[i];
  return se * se + off * off;
}

}  // namespace

void mixture_sums(const double* trend, const double* upper, const double* centre,
                  std::int64_t nh, const int* columns, int k, const double* w, double* sum) {
  run_team(team_size(nh * k, pair_grain, thread_limit()), [&](int thread, int threads) {
    const Block block = static_block(nh, thread, threads);
    for (std::int64_t i = block.begin; i < block.end; ++i) {
      double s = 0.0;
      for (int j = 0; j < k; ++j)
        s = s + w[j] * mixture_term(trend, upper, centre, nh, columns, i, j);
      sum[i] = s;
    }
  });
}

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
// aic are NaN and nothing else is written. When the poll hook asks for a stop, loglik and aic are
// NaN as well; nh and zlog may have been written, nothing else.
extern "C" void tvvaromp(const double* y, const int* n, const int* m, const double* tau0,
                         const int* igrid, const double* dtau, double* varest, double* ystd,
                         double* zlog, int* nh, double* bands, double* resid, double* tau2,
                         double* sigma2, double* loglik, double* aic) {
  using namespace quavlen;
  using namespace quavlen::tvvar;
  auto reject = [&]() {
    *loglik = quiet_nan;
    *aic = quiet_nan;
  };
  const int length = *n, order = *m;
  if (order < 1 || length < 0) return reject();
  const std::int64_t pairs = length / 2;

  const int limit = thread_limit();
  const int searching = search_team(pairs, order, limit);
  const int blocked = team_size(pairs, final_grain(order), limit);
  const int nslots = searching > blocked ? searching : blocked;
  const std::int64_t stride = slot_stride(order);
  EstimationWork ew(order, pairs, nslots, stride, blocked);
  if (!ew.ok()) return reject();

  *nh = static_cast<int>(pairs);
  // The initial state, shared by every candidate's run.
  double* x0 = ew.initial.data();
  double* V0 = x0 + order;
  double mean = 0.0, var = 0.0;
  log_series_and_start(y, length, order, zlog, x0, V0, &mean, &var);

  // Progress in time points filtered: 19 candidates, the final run and the smoother.
  SharedPoller poller(static_cast<double>(candidate_count(*igrid) + 2) *
                      static_cast<double>(pairs));
  const double given_tau2 = *tau2, given_sigma2 = *sigma2;
  auto abandon = [&]() {
    *tau2 = given_tau2;
    *sigma2 = given_sigma2;
    reject();
  };
  BestCandidate best;
  best.tau2 = *tau2;
  best.sigma2 = *sigma2;
  tvvsrch(zlog, pairs, order, x0, V0, *igrid, *tau0, *dtau, ew.slots.data(), stride, searching,
          ew.saved, best, poller);
  if (poller.stopped()) return abandon();
  *loglik = best.loglik;
  *tau2 = best.tau2;
  *sigma2 = best.sigma2;
  *aic = static_cast<double>(2 * static_cast<std::int64_t>(order) + 4) - 2.0 * best.loglik;

  double s = 0.0;
  if (!final_run_and_smooth(zlog, pairs, order, mean, var, best, blocked, limit, stride, ew, poller, &s))
    return abandon();

  run_team(team_size(pairs, pair_grain, limit), [&](int thread, int threads) {
    const Block block = static_block(pairs, thread, threads);
    write_outputs(y, pairs, order, ew.xss.data(), ew.vss.data(), zlog, s, block.begin, block.end,
                  varest, ystd, bands, resid);
  });
  if (length % 2 != 0)
    ystd[length - 1] =
        pairs > 0 ? y[length - 1] / std::sqrt(varest[pairs - 1]) : quiet_nan;
}
