#ifndef QUAVLEN_CORE_POLL_H
#define QUAVLEN_CORE_POLL_H

// Interrupts and progress of long calls. The library knows nothing of the environment that
// embeds it: that environment may install one hook, which the routines call on the calling thread
// between units of their work (steps of a filter, candidates of a search, blocks of a final run).
// The hook learns how many units are done and how many there are in all, and answers whether the
// call should stop. Without a hook a call runs to its end, as it always has.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quavlen {

// done and total are counts of units (total >= 1); the hook returns true when the call is to be
// abandoned. It is called only from the thread that entered the routine, never from a worker.
using PollHook = bool (*)(double done, double total);

// Installs `hook` (nullptr removes it) for every later call; the previous hook is returned.
PollHook set_poll_hook(PollHook hook);
PollHook poll_hook();

// One call's poller. poll() is cheap enough to be called after every unit however small: it reads
// the clock and passes the call to the hook only when `interval` has gone by since the last time
// (and not at all without a hook). Once the hook has asked for a stop, stopped() stays true and
// the hook is not called again. Use it on the calling thread only; a parallel region that polls
// lets its thread 0 poll and shares the answer through the region's own barrier.
class Poller {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultInterval{20};

  explicit Poller(double total, std::chrono::nanoseconds interval = kDefaultInterval)
      : hook_(poll_hook()), total_(total < 1 ? 1 : total), interval_(interval),
        last_(Clock::now()) {}

  // True when the call should stop now.
  bool poll(double done) {
    if (hook_ == nullptr || stopped_) return stopped_;
    const Clock::time_point now = Clock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    stopped_ = hook_(done, total_);
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  PollHook hook_;
  double total_;
  std::chrono::nanoseconds interval_;
  Clock::time_point last_;
  bool stopped_ = false;
};

}  // namespace quavlen

#endif  // QUAVLEN_CORE_POLL_H
