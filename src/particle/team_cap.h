#ifndef QUAVLEN_PARTICLE_TEAM_CAP_H
#define QUAVLEN_PARTICLE_TEAM_CAP_H

// The team-size controller of a particle filter's regions.

namespace quavlen::particle {

// The most threads the regions of the next step may have, adapted to how long the steps take.
// When other processes keep the cores busy, a region waits at every barrier for its threads that
// are not scheduled, and a step on many threads can cost several times a step on one. Every
// result is the same for every number of threads, so the filter may change it from step to step:
// after an epoch of steps at the current cap it tries half the cap, and if that does not pay
// twice the cap, for kTrials steps each. It moves down to the half cap unless its mean step time
// exceeds the epoch's mean by a tenth, and up to the double cap when its mean beats the epoch's by
// a tenth. Means, not the fastest steps, because a busy machine makes most steps of a large team
// stall while a few still run at full speed. An epoch is kTrials steps after a
// move and doubles, up to kLongestEpoch, after trials that did not pay; on an idle machine the
// trials then cost about kTrials slower steps in kLongestEpoch.
class TeamCap {
 public:
  explicit TeamCap(int limit) : limit_(limit), cap_(limit) {}
  int cap() const { return trial_ > 0 ? trial_ : cap_; }
  // Records the wall time of a step run with cap().
  void record(double seconds) {
    if (limit_ <= 1) return;
    total_ += seconds;
    ++steps_;
    if (trial_ == 0) {
      if (steps_ >= epoch_) {
        epoch_mean_ = total_ / steps_;
        start_trial(cap_ / 2 >= 1 ? cap_ / 2 : twice());
      }
      return;
    }
    if (steps_ < kTrials) return;
    // Fewer threads are taken unless they cost a tenth more, more threads only when they save a
    // tenth: where every team stalls alike, the cap comes down to the one thread that does not.
    const double mean = total_ / steps_;
    if (trial_ < cap_ ? mean < 1.1 * epoch_mean_ : mean < 0.9 * epoch_mean_) {
      cap_ = trial_;
      epoch_ = kTrials;
      end_trial();
    } else if (trial_ < cap_ && twice() > cap_) {
      start_trial(twice());
    } else {
      epoch_ = epoch_ * 2 < kLongestEpoch ? epoch_ * 2 : kLongestEpoch;
      end_trial();
    }
  }

 private:
  static constexpr int kTrials = 2;
  static constexpr int kLongestEpoch = 64;
  int twice() const { return cap_ * 2 < limit_ ? cap_ * 2 : limit_; }
  void start_trial(int cap) {
    if (cap == cap_) {  // nothing to try: one thread and no room above
      end_trial();
      return;
    }
    trial_ = cap;
    steps_ = 0;
    total_ = 0.0;
  }
  void end_trial() {
    trial_ = 0;
    steps_ = 0;
    total_ = 0.0;
  }
  const int limit_;
  int cap_;
  int trial_ = 0;         // the cap on trial, 0 when none
  int steps_ = 0;         // steps of the epoch or of the trial so far
  int epoch_ = kTrials;   // steps of an epoch
  double total_ = 0.0;    // their total time
  double epoch_mean_ = 0.0;  // the mean step time of the last epoch
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TEAM_CAP_H
