#ifndef QUAVLEN_PARTICLE_TEAM_CAP_H
#define QUAVLEN_PARTICLE_TEAM_CAP_H

// The team-size controller of a particle filter's regions.

#include <algorithm>
#include <cmath>

#include "core/core.h"

namespace quavlen::particle {

// The most threads the regions of the next step may have, adapted to how long the steps take.
// When other processes keep the cores busy, a region waits at every barrier for its threads that
// are not scheduled, and a step on many threads can cost several times a step on one. Every
// result is the same for every number of threads, so the filter may change the team from step to
// step.
//
// The cap starts at the CPUs that other processes leave free (available_cpus), within the limit,
// and from time to time tries another team: fewer threads (the free CPUs when fewer are free than
// the cap, otherwise about half the cap), or more (twice the cap within the limit and the free
// CPUs; none while no CPU is free beyond the cap). A trial is judged by the median of kTrialSteps
// steps against the median of the recent kWindow steps at the cap, so that neither a few stalled
// steps nor a few lucky ones decide: a busy machine makes the step times of a large team
// heavy-tailed, most steps stalled and some at full speed, or the reverse. The trial ends as soon
// as most of its steps are on one side of the bar, since the median is then known. Fewer threads
// are taken unless they cost a twentieth more (where every team stalls alike, the cap comes down
// to the one thread that does not), more only when they save a tenth.
//
// Trials back off exponentially. A trial of fewer threads comes kFirstGap steps after a move, and
// twice as many steps later after each one that did not pay, up to kLongestGap; four times sooner
// while a quarter fewer CPUs are free than the cap. A first trial step more than kFarSlower times
// the cap's median loses the trial at once. A team that lost (its trial did not pay, or the cap
// moved down from it) is tried again only after kFirstGap << (its losses - 1) steps, up to
// kLongestGap. On an idle machine the trials then cost about one slower step in kLongestGap. What
// was learnt is forgotten when the machine changes: when the median of the last kWindow steps moves
// from the median the cap was judged on by more than a factor kShift (load came: a trial of fewer
// threads follows; load went: a trial of more), or when two more CPUs are free than at the last
// lost trial.
class TeamCap {
 public:
  using Probe = int (*)();  // the free CPUs now, 0 when not known

  // Starts at the free CPUs within `limit`, and asks available_cpus before a trial of more.
  explicit TeamCap(int limit)
      : TeamCap(limit, starting_team(limit, available_cpus()), &available_cpus) {}
  // Starts at `start` (within 1 and `limit`); `probe` (may be null) tells the free CPUs.
  TeamCap(int limit, int start, Probe probe)
      : limit_(limit < 1 ? 1 : limit),
        cap_(start < 1 ? 1 : start > limit_ ? limit_ : start),
        probe_(probe),
        free_(probe != nullptr ? probe() : 0) {}

  int cap() const { return trial_ > 0 ? trial_ : cap_; }

  // Records the wall time of a step run with cap(). A time that is not a finite non-negative
  // number is ignored.
  void record(double seconds) {
    if (limit_ <= 1 || !(seconds >= 0.0) || !std::isfinite(seconds)) return;
    if (trial_ > 0) {
      trial_times_[trial_steps_++] = seconds;
      // The median of kTrialSteps steps is under the bar exactly when most of them are, so the
      // trial is decided as soon as most are under it or most are not.
      passed_ += trial_ < cap_ ? seconds <= bar_ : seconds < bar_;
      // A first step far slower than the cap's loses at once: a trial on an idle machine (half
      // the team, twice the time) or on a full one (a team that stalls) costs one step, and a
      // step that stalled by chance only delays the next trial.
      const bool far_slower = trial_steps_ == 1 && seconds > kFarSlower * held_;
      if (far_slower || 2 * passed_ > kTrialSteps || 2 * (trial_steps_ - passed_) > kTrialSteps)
        judge_trial();
      return;
    }
    window_[window_next_] = seconds;
    window_next_ = (window_next_ + 1) % kWindow;
    if (window_count_ < kWindow) ++window_count_;
    ++since_;
    if (window_count_ < kTrialSteps) return;
    if (reference_ == 0.0) reference_ = window_median();
    // A change of the machine shows in the median of the whole window, which a few outlying
    // steps do not move: at least kWindow / 2 + 1 steps must have changed.
    const double now = window_count_ == kWindow ? window_median() : reference_;
    if (now > kShift * reference_ || kShift * now < reference_) {
      // The machine changed: the other teams' records no longer hold. A fresh window of steps at
      // the cap is judged first, so that outlying steps that happened to move the median do not
      // decide a trial; then fewer threads are tried first when the steps grew slower (load
      // came), more when they grew faster (load went).
      const bool slower = now > reference_;
      // Slower soon after a move up: the trial that led there was lucky, and the team is judged
      // again as a loser would be, with its losses kept.
      if (!(slower && rising_ && since_ <= kWindow)) forget_losses();
      window_count_ = 0;
      window_next_ = 0;
      reference_ = 0.0;
      since_ = 0;
      down_gap_ = slower ? kTrialSteps : kFirstGap;
      rising_ = !slower;
      return;
    }
    // The free CPUs are asked once every kTrialSteps steps at most.
    if (since_ % kTrialSteps == 0 && probe_ != nullptr) free_ = probe_();
    if (rising_ && try_up()) return;
    if (try_down()) return;
    if (!rising_) try_up();
  }

 private:
  static constexpr int kTrialSteps = 5;    // steps of a trial, judged by their median
  static constexpr int kWindow = 9;        // recent steps at the cap, a trial's yardstick
  static constexpr int kLongestGap = 512;  // the most steps at the cap between two trials
  static constexpr double kShift = 2.0;    // a change of step time taken for a changed machine
  static constexpr int kLosers = 16;       // teams whose losses are kept
  static constexpr int kFirstGap = 16;     // steps at a new cap before a trial of fewer threads
  static constexpr double kFarSlower = 1.5;  // a first trial step that loses the trial at once

  static int starting_team(int limit, int free) { return free > 0 && free < limit ? free : limit; }

  int half() const { return (cap_ + 1) / 2; }
  // The team of a trial above the cap: twice the cap within the limit and the free CPUs; the cap
  // itself when no CPU is free beyond it. Forgets the losses when two more CPUs are free than at
  // the last lost trial.
  int room_above() {
    int more = cap_ * 2 < limit_ ? cap_ * 2 : limit_;
    const int free = free_;
    if (free > 0) {
      if (free_at_loss_ > 0 && free >= free_at_loss_ + 2) forget_losses();
      if (free <= cap_) return cap_;
      if (free < more) more = free;
    }
    return more;
  }
  bool try_up() {
    if (cap_ >= limit_ || since_ < kTrialSteps || since_ % kTrialSteps != 0) return false;
    const int more = room_above();
    if (more <= cap_ || since_ < gap_before(more)) return false;
    start_trial(more);
    return true;
  }
  // A trial of fewer threads: of the free CPUs, and four times sooner, when a quarter fewer are
  // free than the cap; otherwise of the half team. (Free CPUs do not make the trials rarer: a
  // team that fits on them may still stall, behind processes that wake up between two readings.)
  bool try_down() {
    if (cap_ <= 1) return false;
    // A reading a little below the cap is within its noise: crowded means a quarter fewer.
    const bool crowded = free_ > 0 && free_ < cap_ - cap_ / 4;
    const int gap = crowded ? down_gap_ / 4 : down_gap_;
    if (since_ < (gap < kTrialSteps ? kTrialSteps : gap > kLongestGap ? kLongestGap : gap))
      return false;
    start_trial(crowded ? free_ : half());
    return true;
  }

  void start_trial(int team) {
    held_ = window_median();
    bar_ = team < cap_ ? 1.05 * held_ : 0.9 * held_;
    trial_ = team;
    trial_steps_ = 0;
    passed_ = 0;
  }

  void judge_trial() {
    const int team = trial_;
    const int steps = trial_steps_;
    trial_ = 0;
    since_ = 0;
    const double tried = median(trial_times_, steps);
    const double held = held_;
    const bool fewer = team < cap_;
    if (2 * passed_ > kTrialSteps) {
      if (fewer) {
        lose(cap_);
        down_gap_ = kTrialSteps;
      } else {
        win(team);
        down_gap_ = kFirstGap;
      }
      rising_ = !fewer;
      cap_ = team;
      // The trial's steps are the first of the new cap's window.
      std::copy(trial_times_, trial_times_ + steps, window_);
      window_count_ = steps;
      window_next_ = steps;
      reference_ = tried;
      return;
    }
    rising_ = false;
    if (fewer) {
      down_gap_ = down_gap_ * 2 < kLongestGap ? down_gap_ * 2 : kLongestGap;
    } else {
      lose(team);
      free_at_loss_ = free_;
    }
    reference_ = held;
  }

  // Losses of a team: steps at the cap before it is tried again.
  int gap_before(int team) const {
    for (int k = 0; k < losers_; ++k)
      if (loser_[k] == team) {
        const int shift = losses_[k] < 6 ? losses_[k] - 1 : 5;
        const int gap = shift < 0 ? kTrialSteps : kFirstGap << shift;
        return gap < kLongestGap ? gap : kLongestGap;
      }
    return kTrialSteps;
  }
  void lose(int team) {
    for (int k = 0; k < losers_; ++k)
      if (loser_[k] == team) {
        if (losses_[k] < 30) ++losses_[k];
        return;
      }
    if (losers_ == kLosers) {  // the oldest record gives way
      std::copy(loser_ + 1, loser_ + kLosers, loser_);
      std::copy(losses_ + 1, losses_ + kLosers, losses_);
      --losers_;
    }
    loser_[losers_] = team;
    losses_[losers_] = 1;
    ++losers_;
  }
  void win(int team) {
    for (int k = 0; k < losers_; ++k)
      if (loser_[k] == team) losses_[k] = 0;
  }
  void forget_losses() {
    losers_ = 0;
    free_at_loss_ = 0;
  }

  static double median(const double* values, int count) {
    double sorted[kWindow];
    for (int k = 0; k < count; ++k) {  // insertion sort: at most kWindow values
      int j = k;
      for (; j > 0 && sorted[j - 1] > values[k]; --j) sorted[j] = sorted[j - 1];
      sorted[j] = values[k];
    }
    return count % 2 != 0 ? sorted[count / 2] : 0.5 * (sorted[count / 2 - 1] + sorted[count / 2]);
  }
  double window_median() const { return median(window_, window_count_); }
  const int limit_;
  int cap_;
  const Probe probe_;
  int free_;                          // the free CPUs when last asked, 0 when not known
  int trial_ = 0;                     // the team on trial, 0 when none
  int trial_steps_ = 0;               // steps of the trial so far
  int passed_ = 0;                    // those under the bar
  double held_ = 0.0;                 // the median of the window when the trial started
  double bar_ = 0.0;                  // the step time a trial's median must stay under
  double trial_times_[kTrialSteps] = {};
  double window_[kWindow] = {};       // the recent steps at the cap, a ring
  int window_count_ = 0;
  int window_next_ = 0;
  double reference_ = 0.0;            // the median the cap was last judged on
  int since_ = 0;                     // steps at the cap since the last trial or move
  int down_gap_ = kFirstGap;          // steps at the cap before the next trial of fewer threads
  bool rising_ = false;               // the last move was up: the next trial goes up first
  int loser_[kLosers] = {};           // teams that lost, and how often
  int losses_[kLosers] = {};
  int losers_ = 0;
  int free_at_loss_ = 0;              // the free CPUs at the last lost trial above the cap
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TEAM_CAP_H
