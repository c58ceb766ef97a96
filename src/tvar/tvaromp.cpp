// Estimation of the time-varying AR model: block markers, the parallel grid search for the
// system-noise variance ratio, the final storing filter pass, the smoother over blocks and the
// per-block coefficients.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/constants.h"
#include "core/core.h"
#include "init/routines.h"
#include "tvar/tvar.h"

namespace quavlen::tvar {

int candidate_count(int igrid) { return igrid != 0 ? max_candidates : 9; }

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

// The model of one estimation: the view every pass reads, the number of blocks nb = n div nspan
// and the first filtered block b0 = k div nspan + 1, and the call's poller, through which every
// pass reports its blocks and learns of a stop.
struct Model : ModelView {
  int nb, b0;
  SharedPoller* poller;
};

// Which arithmetic a fit returns (see Arithmetic in tvar.h). Exact arithmetic guarantees, for
// tau2 >= 0, an innovation variance d = 1 + H VP H' >= 1 at every observation and exactly
// symmetric covariances. The textbook formulas keep neither under rounding, and with the
// second-order trend (whose state holds two nearly equal coefficients, so that its covariances
// are nearly singular) the drift grows over long or large-scale series into wrong likelihoods,
// spurious failures (-1e30), wrong choices of tau2 and smoothed coefficients off by tens. The
// rule:
// - tau2 < 0 or NaN (no covariance model): textbook.
// - m = 1: textbook unless its pass met d < 1; then the stable pass. The random walk keeps the
//   textbook arithmetic accurate at every size and scale measured (n up to 1e5, k up to 16,
//   data sd up to 1000).
// - m = 2: the textbook value of a candidate stands only when its pass met no d < 1 and it
//   agrees with the stable value to loglik_agreement. The test of d alone does not suffice:
//   passes whose likelihood is off by 0.3 % meet no d < 1. The search ranks the candidates by
//   their stable values and takes the textbook pass only for the best and for any candidate
//   within near_tie of it (so that the choice is the textbook one wherever the textbook values
//   stand); the best one's textbook pass is the final fit's.
// - m = 2, final fit of a candidate that kept its textbook value: a complete stable fit (pass,
//   gains solved with a Cholesky factor, means) confirms it, and the textbook results stand
//   only when the two sets of smoothed means agree to mean_agreement at every block and
//   component. The smoother amplifies the textbook pass's covariance errors over thousands of
//   backward steps even where the likelihood is right, and a stable smoother on those
//   covariances is not enough (6e-5 off where the stable fit is 1e-12 off).
// Where the textbook result stands it is returned bit for bit. The tolerances leave a margin of
// ten below the accuracy promised against a stable reference (1e-8 relative on the
// log-likelihood, 1e-5 on the coefficients), which the stable evaluation meets by far (1e-12,
// 1e-7 measured against a long double Joseph-form reference).
constexpr double loglik_agreement = 1e-9;
constexpr double mean_agreement = 1e-6;
// Candidates whose stable values lie this close to the best (relative) get the full rule.
constexpr double near_tie = 4.0 * loglik_agreement;

// |textbook - stable| <= tolerance (1 + |stable|); two NaN agree, one NaN does not.
bool agree(double textbook, double stable, double tolerance) {
  if (std::isnan(textbook) || std::isnan(stable))
    return std::isnan(textbook) && std::isnan(stable);
  return std::fabs(textbook - stable) <= tolerance * (1.0 + std::fabs(stable));
}

// One non-storing pass for candidate c with the given arithmetic, from the initial state.
double candidate_pass(const Model& md, double c, Arithmetic arithmetic, PassWork& w,
                      double* sigma2, int* rounding) {
  double loglik = 0.0;
  tvarinit(md.k, md.m, md.K, w.x.data(), w.V.data());
  tvarfilt(md, c, -missing_limit, missing_limit, w, nullptr, &loglik, sigma2,
           PassControl{arithmetic, BlockProgress{}, rounding, md.poller});
  return loglik;
}

}  // namespace

bool needs_stable_check(int m, double tau2, int rounding) {
  return tau2 >= 0.0 && !(m == 1 && rounding == 0);
}

bool textbook_stands(int rounding, double textbook, double stable) {
  return rounding == 0 && agree(textbook, stable, loglik_agreement);
}

bool ranked_stable(int m, double tau2) { return m == 2 && tau2 >= 0.0; }

FinalPlan final_plan(int m, double tau2, bool stable, bool ranked) {
  FinalPlan plan;
  auto then = [&plan](FinalStep step) { plan.steps[plan.count++] = step; };
  if (m == 2 && tau2 >= 0.0 && ranked) {
    then(FinalStep::confirmation_with_side_pass);
    then(FinalStep::textbook_fit_if_side_pass_stands);
  } else if (m == 2 && tau2 >= 0.0 && !stable) {
    then(FinalStep::confirmation);
    then(FinalStep::textbook_fit);
  } else {
    then(stable || ranked ? FinalStep::stable_fit : FinalStep::textbook_fit);
  }
  return plan;
}

namespace {

// The log-likelihood and variance estimate of candidate c by the rule above; *stable tells
// which arithmetic gave them. For m = 2 the stable value may be given (stable_value not null,
// with its variance estimate) instead of being computed again.
double evaluate(const Model& md, double c, PassWork& w, double* sigma2, bool* stable,
                const double* stable_value = nullptr, double stable_sigma2 = 0.0) {
  int rounding = 0;
  const double textbook = candidate_pass(md, c, Arithmetic::textbook, w, sigma2, &rounding);
  *stable = false;
  if (!needs_stable_check(md.m, c, rounding)) return textbook;
  double confirmed;
  if (stable_value != nullptr) {
    confirmed = *stable_value;
  } else {
    confirmed = candidate_pass(md, c, Arithmetic::stable, w, &stable_sigma2, nullptr);
  }
  if (textbook_stands(rounding, textbook, confirmed)) return textbook;
  *stable = true;
  *sigma2 = stable_sigma2;
  return confirmed;
}

// What the search knows of each candidate: its value, variance estimate and arithmetic (stable
// when the rule chose the stable value), and whether the value is the stable one still
// awaiting the textbook comparison (ranked; stable is then false).
struct Candidates {
  double loglik[max_candidates], sigma2[max_candidates], tau2[max_candidates];
  bool stable[max_candidates], ranked[max_candidates];
};

// The search: one evaluation per candidate (for m = 2 and tau2 >= 0 the stable pass alone),
// the candidates divided statically among the threads, each thread with its own work arrays.
// After its candidates each thread calls spare(t, T), work of the caller's for threads that
// would otherwise wait at the join (a thread with fewer candidates, or none, starts it early).
// Returns false when a thread could not allocate its arrays (the record is then incomplete and
// must not be used). After a stop the threads leave their remaining candidates and the spare
// work; the calling thread polls on while the others finish (the record is then incomplete as
// well).
template <class Spare>
bool tvarsrch(const Model& md, int igrid, const double* tau0, const double* dtau,
              BestCandidate& best, Candidates& cand, Spare&& spare) {
  const int ncand = candidate_count(igrid);
  const double base = igrid != 0 ? *tau0 : 0.0;
  const double step = igrid != 0 ? *dtau : 0.0;
  std::atomic<int> failed{0};
  run_team(team_size(ncand, 1, thread_limit()), [&](int t, int T) {
    SharedPoller::Share share(*md.poller, t, T);
    PassWork own(md.K);
    if (!own.ok()) {
      failed.store(1);
      spare(t, T);
      return;
    }
    const Block mine = static_block(ncand, t, T);
    for (std::int64_t i = mine.begin; i < mine.end && !md.poller->stop_requested(); ++i) {
      const double c = candidate(static_cast<int>(i) + 1, igrid, md.m, base, step);
      cand.tau2[i] = c;
      cand.ranked[i] = ranked_stable(md.m, c);
      if (cand.ranked[i]) {
        cand.stable[i] = false;  // undecided until the textbook comparison
        cand.loglik[i] =
            candidate_pass(md, c, Arithmetic::stable, own, &cand.sigma2[i], nullptr);
      } else {
        cand.loglik[i] = evaluate(md, c, own, &cand.sigma2[i], &cand.stable[i]);
      }
      best.offer(cand.loglik[i], static_cast<int>(i), c, cand.sigma2[i]);
    }
    if (!md.poller->stopped()) spare(t, T);
  });
  return failed.load() == 0;
}

// After the search, when the best candidate was ranked by its stable value and other ranked
// candidates lie within near_tie of it: the full rule for all of them (on the calling thread),
// and the best among all candidates again. The others lie further below than an agreeing
// textbook value can move them, so the choice is the one the textbook values would make
// wherever they stand.
void settle_near_ties(const Model& md, int ncand, Candidates& cand, BestCandidate& best,
                      PassWork& w) {
  if (best.index < 0 || !cand.ranked[best.index]) return;
  const double floor = best.loglik - near_tie * (1.0 + std::fabs(best.loglik));
  bool near[max_candidates] = {};
  int count = 0;
  for (int i = 0; i < ncand; ++i) {
    near[i] = cand.ranked[i] && cand.loglik[i] >= floor;
    count += near[i];
  }
  if (count < 2) return;
  BestCandidate settled;
  for (int i = 0; i < ncand; ++i) {
    if (near[i]) {
      // An equal candidate settled before (a linear grid of step 0) has the same results.
      int same = -1;
      for (int j = 0; j < i && same < 0; ++j)
        if (near[j] && cand.tau2[j] == cand.tau2[i]) same = j;
      if (same >= 0) {
        cand.loglik[i] = cand.loglik[same];
        cand.sigma2[i] = cand.sigma2[same];
        cand.stable[i] = cand.stable[same];
      } else {
        const double stable_value = cand.loglik[i];
        cand.loglik[i] = evaluate(md, cand.tau2[i], w, &cand.sigma2[i], &cand.stable[i],
                                  &stable_value, cand.sigma2[i]);
      }
      cand.ranked[i] = false;
    }
    settled.offer(cand.loglik[i], i, cand.tau2[i], cand.sigma2[i]);
  }
  best = settled;
}

// The final storing filter pass from the initial state, announcing its stored blocks through
// `progress`; *rounding as in tvarfilt. Returns the number of completed blocks, 0 when not even
// block b0 was completed.
int final_pass(const Model& md, double tau2, Arithmetic arithmetic, PassWork& fw,
               BlockMoments& bm, BlockProgress progress, double* loglik, double* sigma2,
               int* rounding) {
  tvarinit(md.k, md.m, md.K, fw.x.data(), fw.V.data());
  const int reached = tvarfilt(md, tau2, -missing_limit, missing_limit, fw, &bm, loglik,
                               sigma2, PassControl{arithmetic, progress, rounding, md.poller});
  // After a stop the filter has left the blocks before b0 unfilled; with at least one complete
  // block they take its copy, as after a completed pass.
  const int smoothed = reached >= md.b0 ? reached : 0;
  if (smoothed > 0 && reached < md.nb)
    copyfirstblock(md.b0, md.K, bm.xps.data(), bm.xfs.data(), bm.vps.data(), bm.vfs.data());
  return smoothed;
}

// Side work: a callable that may run on a spare thread alongside the final pass (no_side_work
// when there is none), the textbook pass that decides whether a candidate ranked by its stable
// value keeps its textbook value.
inline void no_side_work() {}

// Forming the gains alongside the final pass pays only when they are a noticeable amount of
// work, about K^3 products per block; below this many the calling thread forms them itself.
constexpr double alongside_gain_work = 4194304.0;

// The final pass with the smoother gains formed alongside it by the other threads of one
// region: the one place where the estimation schedules work across the phases.
//
// The calling thread (thread 0) runs the pass, which publishes every `every`-th stored block in
// `published` (release order, see BlockProgress); publishing costs the pass a cache miss
// while other threads poll, so it publishes about every 2048 products of the covariance update.
// The gain of block b needs vfs(b) and vps(b + 1), so it can be formed once block b + 1 is
// published. The other threads form the gains of blocks b0 + 1, b0 + 2, ... in turn (block
// b0 + t + i (T - 1) on thread t), each gain whole on one thread and written over its own
// block's arrays only, so neither the split nor the timing changes a bit. Waiting threads pause
// for the first polls and then sleep in short steps, so that they take no processor time from
// the pass. The blocks 1 ... b0 wait for the pass to finish (it copies block b0 into the blocks
// before it) and fall to the calling thread, which also forms every gain when the region has one
// thread or a thread lacked work memory.
class GainPipeline {
 public:
  GainPipeline(const Model& md, Arithmetic which, const double* ftab, const int* iord)
      : md_(md), which_(which), ftab_(ftab), iord_(iord) {
    const std::int64_t per_observation = std::max<std::int64_t>(1, std::int64_t{md.K} * md.K);
    every_ = static_cast<int>(std::max<std::int64_t>(1, 2048 / per_observation / md.nspan));
  }

  // Runs the pass and the gains of blocks 1 ... (completed blocks) - 1; returns the number of
  // completed blocks (0 when not even block b0 was completed). The side work runs
  // on the last thread before it turns to the gains, or on the calling thread before the pass
  // when the region has one thread.
  template <class Side>
  int run(double tau2, Arithmetic arithmetic, PassWork& fw, BlockMoments& bm, GainWork& own,
          double* loglik, double* sigma2, int* rounding, const Side& side) {
    std::atomic<int> failed{0};
    int smoothed = 0;
    run_team(thread_limit(), [&](int t, int T) {
      GainWork helper_work(t > 0 ? md_.K : 0, t > 0 ? md_.k : 0);
      if (t > 0 && !helper_work.ok()) failed.store(1);
      QUAVLEN_OMP(barrier)
      const bool helpers = failed.load() == 0 && T > 1;
      if (t == 0) {
        if (T == 1) side();
        smoothed = final_pass(md_, tau2, arithmetic, fw, bm, BlockProgress{&published_, every_},
                              loglik, sigma2, rounding);
        const int last = smoothed - 1;
        last_gain_.store(last, std::memory_order_release);
        const int mine = helpers ? std::min(md_.b0, last) : last;
        if (mine >= 1) gains(1, mine, bm, own);
      } else {
        if (t == T - 1) side();
        if (!helpers) return;
        for (std::int64_t b = std::int64_t{md_.b0} + t; b < md_.nb; b += T - 1) {
          int polls = 0, last = running;
          while (published_.load(std::memory_order_acquire) <= b) {
            last = last_gain_.load(std::memory_order_acquire);
            if (last != running) break;
            pause(polls);
          }
          if (last != running && b > last) break;
          gains(static_cast<int>(b), static_cast<int>(b), bm, helper_work);
        }
      }
    });
    return smoothed;
  }

 private:
  static constexpr int running = -2;

  void gains(int first, int last, BlockMoments& bm, GainWork& work) {
    tvargains(which_, ftab_, iord_, md_.m, md_.k, first, last, md_.K, bm.vfs.data(),
              bm.vps.data(), bm.known.data(), work);
  }

  static void pause(int& polls) {
    if (polls < 256) {
      ++polls;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  const Model& md_;
  Arithmetic which_;
  const double* ftab_;
  const int* iord_;
  int every_ = 1;
  std::atomic<int> published_{0};
  std::atomic<int> last_gain_{running};
};

// The final storing pass and the smoother gains of blocks 1 ... (completed blocks) - 1, both in
// the one arithmetic: through the pipeline when the gains are enough work to share, else on the
// calling thread alone. The side work runs alongside in the pipeline, else first.
template <class Side>
int storing_pass_with_gains(const Model& md, double tau2, Arithmetic arithmetic, PassWork& fw,
              BlockMoments& bm, const double* ftab, const int* iord, GainWork& own,
              double* loglik, double* sigma2, int* rounding, const Side& side) {
  const int K = md.K;
  if (static_cast<double>(md.nb) * K * K * K >= alongside_gain_work && thread_limit() > 1) {
    GainPipeline pipeline(md, arithmetic, ftab, iord);
    return pipeline.run(tau2, arithmetic, fw, bm, own, loglik, sigma2, rounding, side);
  }
  side();
  const int smoothed = final_pass(md, tau2, arithmetic, fw, bm, BlockProgress{}, loglik, sigma2,
                                  rounding);
  if (smoothed > 1)
    tvargains(arithmetic, ftab, iord, md.m, md.k, 1, smoothed - 1, K, bm.vfs.data(),
              bm.vps.data(), bm.known.data(), own);
  return smoothed;
}

// Filter pass, gains and smoothed means with one arithmetic: the textbook gains (over vfs)
// after a textbook pass, the stable gains (over vps, shifted by one block) after a stable one.
// The means of blocks 1 ... smoothed go to `means`; the side work runs as in storing_pass_with_gains.
struct FinalFit {
  int smoothed = 0, rounding = 0;
  double loglik = 0.0, sigma2 = 0.0;
};

template <class Side>
FinalFit fit_and_smooth(const Model& md, double tau2, Arithmetic arithmetic, PassWork& fw,
                        BlockMoments& bm, const double* ftab, const int* iord, GainWork& gw,
                        double* means, double* sweep, const Side& side) {
  const bool stable = arithmetic == Arithmetic::stable;
  FinalFit f;
  f.smoothed = storing_pass_with_gains(md, tau2, arithmetic, fw, bm, ftab, iord, gw, &f.loglik, &f.sigma2,
                         &f.rounding, side);
  if (f.smoothed > 0) {
    const double* gains = stable ? bm.stable_gains(md.K) : bm.textbook_gains();
    tvarsmean(1, f.smoothed, md.K, gains, bm.known.data(), bm.xfs.data(), bm.xps.data(), means,
              sweep);
  }
  return f;
}

// Whether the textbook smoothed means agree with the stable ones at every block and component.
bool means_agree(const double* textbook, const double* stable, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (!agree(textbook[i], stable[i], mean_agreement)) return false;
  return true;
}

// Coefficients of blocks 1 ... nblocks, the blocks divided statically among the threads when
// the conversions (about k^2 products per block) are enough work to share.
void block_coefficients(const double* xss, int nblocks, int K, int k, int m, double* arcoef,
                        double* parcor) {
  const std::int64_t per_block = std::max<std::int64_t>(1, std::int64_t{k} * k);
  const int team = team_size(std::int64_t{nblocks} * per_block, 131072, thread_limit());
  run_team(team, [&](int t, int T) {
    const Block mine = static_block(nblocks, t, T);
    if (mine.end > mine.begin)
      tvarcoef(xss + mine.begin * K, static_cast<int>(mine.end - mine.begin), K, k, m,
               arcoef + mine.begin * k, parcor + mine.begin * k);
  });
}

void fill_nan(double* a, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) a[i] = quiet_nan;
}

// The arrays of one estimation, owned: the block markers, the transition table, the final
// pass's work, the per-block moments, the calling thread's gain work, the side pass's work and
// the mean sweep's vector.
struct EstimationWork {
  HeapArray<int> iflag, iord;
  HeapArray<double> ftab;
  PassWork fw;
  BlockMoments bm;
  GainWork gw;
  PassWork sw;
  HeapArray<double> sweep;
  EstimationWork(int k, int m, int K, int nb)
      : iflag(nb), iord(k), ftab(m, k), fw(K), bm(K, nb), gw(K, k), sw(K), sweep(K) {}
  bool ok() const {
    return iflag.ok() && iord.ok() && ftab.ok() && fw.ok() && bm.ok() && gw.ok() && sw.ok() &&
           sweep.ok();
  }
};

enum class Outcome { done, failed, stopped };

// What the search chose: the best candidate and whether its value is the stable one (stable) or
// the stable one still awaiting the textbook comparison (ranked).
struct Selection {
  BestCandidate best;
  bool stable = false, ranked = false;
};

// The search and the settling of near ties; *tau2 becomes the best candidate, or stays the
// caller's value (judged by the same rule) when no candidate fits. failed: a thread lacked work
// memory; stopped: the poll hook asked for a stop.
Outcome select_tau2(const Model& md, int igrid, const double* tau0, const double* dtau,
                    EstimationWork& ew, double* tau2, Selection& sel) {
  Candidates cand{};
  // First touch of the per-block arrays: for long series with short blocks the K^2 arrays run to
  // hundreds of megabytes, whose page faults would otherwise all fall on the calling thread
  // inside the final pass. The search's threads take them as spare work, those with fewer
  // candidates while the others still filter.
  BlockMoments& bm = ew.bm;
  const std::int64_t mean_blocks = std::int64_t{md.K} * md.nb;
  const std::int64_t msq_blocks = mean_blocks * md.K;
  auto prefault_final = [&](int t, int T) {
    prefault_pages({{bm.vps.data(), msq_blocks}, {bm.vfs.data(), msq_blocks},
                    {bm.xps.data(), mean_blocks}, {bm.xfs.data(), mean_blocks},
                    {bm.xss.data(), mean_blocks}, {bm.xst.data(), mean_blocks}},
                   t, T);
  };
  if (!tvarsrch(md, igrid, tau0, dtau, sel.best, cand, prefault_final)) return Outcome::failed;
  if (md.poller->stopped()) return Outcome::stopped;
  settle_near_ties(md, candidate_count(igrid), cand, sel.best, ew.fw);
  if (md.poller->stopped()) return Outcome::stopped;
  if (sel.best.index >= 0) {
    *tau2 = sel.best.tau2;
    sel.stable = cand.stable[sel.best.index];
    sel.ranked = cand.ranked[sel.best.index];
  } else {
    double unused = 0.0;
    evaluate(md, *tau2, ew.fw, &unused, &sel.stable);
  }
  return Outcome::done;
}

// The final fit of tau2 by the steps of `plan` (see FinalStep). With m = 2 and a covariance
// model a textbook fit is confirmed by a stable one: the smoother's damage over thousands of
// backward steps shows in the means even where the filter's likelihood is accurate, and it comes
// from the textbook filter's covariances, so the stable fit reruns the pass as well. The textbook
// results stand only when the two sets of means agree to mean_agreement; otherwise every result
// of the final fit is the stable one. The stable fit's means go to xst, the fit's to xss; both
// fits use the same per-block arrays in turn. *aic_loglik enters holding the searched value and
// leaves holding the value the AIC is formed from.
FinalFit fit_by_plan(const Model& md, const FinalPlan& plan, double tau2, EstimationWork& ew,
                     double* aic_loglik) {
  BlockMoments& bm = ew.bm;
  auto fit_with = [&](Arithmetic arithmetic, double* means, const auto& side) {
    return fit_and_smooth(md, tau2, arithmetic, ew.fw, bm, ew.ftab.data(), ew.iord.data(),
                          ew.gw, means, ew.sweep.data(), side);
  };
  double side_loglik = 0.0, side_sigma2 = 0.0;
  int side_rounding = 0;
  // On its own work arrays, alongside the confirmation.
  const auto textbook_pass = [&]() {
    side_loglik = candidate_pass(md, tau2, Arithmetic::textbook, ew.sw, &side_sigma2,
                                 &side_rounding);
  };
  FinalFit fit, confirmed;
  bool confirming = false, side_stands = false, textbook_stood = false;
  for (int i = 0; i < plan.count; ++i) {
    switch (plan.steps[i]) {
      case FinalStep::confirmation:
        confirmed = fit_with(Arithmetic::stable, bm.xst.data(), no_side_work);
        confirming = true;
        break;
      case FinalStep::confirmation_with_side_pass:
        confirmed = fit_with(Arithmetic::stable, bm.xst.data(), textbook_pass);
        confirming = true;
        side_stands = textbook_stands(side_rounding, side_loglik, *aic_loglik);
        if (side_stands) *aic_loglik = side_loglik;  // as the search would have had it
        break;
      case FinalStep::textbook_fit_if_side_pass_stands:
        if (!side_stands) break;
        [[fallthrough]];
      case FinalStep::textbook_fit:
        fit = fit_with(Arithmetic::textbook, bm.xss.data(), no_side_work);
        textbook_stood =
            !confirming ||
            (confirmed.smoothed == fit.smoothed &&
             means_agree(bm.xss.data(), bm.xst.data(), std::int64_t{md.K} * confirmed.smoothed));
        break;
      case FinalStep::stable_fit:
        fit = fit_with(Arithmetic::stable, bm.xss.data(), no_side_work);
        break;
    }
  }
  if (confirming && !textbook_stood) {
    fit = confirmed;
    const std::int64_t count = std::int64_t{md.K} * confirmed.smoothed;
    std::copy(bm.xst.data(), bm.xst.data() + count, bm.xss.data());
  }
  return fit;
}

// A request's bytes as storage() reports them: Inf when the dimensions overflow (request 0).
double counted(double bytes) {
  return bytes == 0 ? std::numeric_limits<double>::infinity() : bytes;
}

}  // namespace

bool tvaromp_storage(int n, int k, int m, int nspan, int igrid, int nthreads,
                     TvarStorage* storage) {
  if (nspan < 1 || k < 0 || (m != 1 && m != 2) || nthreads < 1) return false;
  const int nb = n / nspan;
  if (nb <= k / nspan) return false;
  const std::int64_t state = std::int64_t{k} * m;
  if (state > std::numeric_limits<int>::max()) return false;
  const std::int64_t K = state;
  // The arrays of tvaromp itself (iflag, iord, ftab, fw, bm, gw, sw, sweep), each thread's pass
  // of the search (tvarsrch) and the helpers' gain work of the pipeline (storing_pass_with_gains).
  const int searching = team_size(candidate_count(igrid), 1, nthreads);
  const bool alongside =
      static_cast<double>(nb) * K * K * K >= alongside_gain_work && nthreads > 1;
  const double pass = counted(PassWork::storage(K)), gain = counted(GainWork::storage(K, k));
  storage->blocks = counted(BlockMoments::storage(K, nb)) +
                    counted(HeapArray<int>::request_bytes(nb, 1, 1));
  storage->passes = pass * (2 + searching);
  storage->gains = gain * (1 + (alongside ? nthreads - 1 : 0)) +
                   counted(HeapArray<double>::request_bytes(K, 1, 1)) +
                   counted(HeapArray<int>::request_bytes(k, 1, 1)) +
                   counted(HeapArray<double>::request_bytes(m, k, 1));
  return true;
}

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
// Out of domain (nspan < 1, k < 0, m not 1 or 2, fewer blocks than k div nspan + 1), when
// scratch memory cannot be had, or when the poll hook asked for a stop: sigma2, loglik and aic
// become NaN and nothing else is written.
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
  const std::int64_t state = std::int64_t{order} * trend;
  if (state > std::numeric_limits<int>::max()) return reject();
  const int K = static_cast<int>(state);

  EstimationWork ew(order, trend, K, nb);
  if (!ew.ok()) return reject();
  markblocks(*nmark, mark, span, nb, ew.iflag.data());
  trendtab(order, trend, ew.ftab.data(), ew.iord.data());

  // Progress in blocks filtered: the search's passes, and about three passes of the final fit.
  SharedPoller poller(static_cast<double>(nb) * (candidate_count(*igrid) + 3));
  const Model md{{y, *n, order, trend, span, K, ew.iflag.data()}, nb, order / span + 1, &poller};
  const double given_tau2 = *tau2;
  // A stop leaves the outputs as a call out of domain does (the caller's tau2 included).
  auto abandon = [&]() {
    *tau2 = given_tau2;
    reject();
  };
  Selection sel;
  const Outcome selected = select_tau2(md, *igrid, tau0, dtau, ew, tau2, sel);
  if (selected == Outcome::failed) return reject();
  if (selected == Outcome::stopped) return abandon();

  double aic_loglik = sel.best.loglik;
  const FinalFit fit =
      fit_by_plan(md, final_plan(trend, *tau2, sel.stable, sel.ranked), *tau2, ew, &aic_loglik);
  if (poller.stopped()) return abandon();
  *aic = static_cast<double>(2 * std::int64_t{order} + 4) - 2.0 * aic_loglik;
  *loglik = fit.loglik;
  *sigma2 = fit.sigma2;
  const int smoothed = fit.smoothed;
  if (smoothed > 0)
    block_coefficients(ew.bm.xss.data(), smoothed, K, order, trend, arcoef, parcor);
  const std::int64_t done = std::int64_t{smoothed} * order;
  const std::int64_t total = std::int64_t{nb} * order;
  fill_nan(arcoef + done, total - done);
  fill_nan(parcor + done, total - done);
}
