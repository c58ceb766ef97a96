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
#include <thread>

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
  // Whether a hook was installed when the poller was made.
  bool armed() const { return hook_ != nullptr; }

 private:
  PollHook hook_;
  double total_;
  std::chrono::nanoseconds interval_;
  Clock::time_point last_;
  bool stopped_ = false;
};

// A poller shared by the threads of one call's parallel regions. Any thread reports the units it
// has finished (add) and asks whether to stop (stop_requested); only the thread that created it
// (the calling thread) passes the question on to its Poller, and a stop it learns of is published
// to the others through a relaxed flag, which each reads at its next check: a stop needs no
// ordering, every thread merely ends its share early and the region's own join follows. A thread
// that finishes its share while others still work calls wait_for(team) to keep polling until
// all have arrived (each calls arrive() once); without a hook nobody waits or polls.
class SharedPoller {
 public:
  explicit SharedPoller(double total) : poller_(total), caller_(std::this_thread::get_id()) {}
  SharedPoller(const SharedPoller&) = delete;
  SharedPoller& operator=(const SharedPoller&) = delete;

  bool armed() const { return poller_.armed(); }
  void add(std::int64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  bool stop_requested() {
    if (std::this_thread::get_id() == caller_ && !stopped_.load(std::memory_order_relaxed) &&
        poller_.poll(static_cast<double>(done_.load(std::memory_order_relaxed))))
      stopped_.store(true, std::memory_order_relaxed);
    return stopped_.load(std::memory_order_relaxed);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // In every region that polls: each thread but the caller arrives once its share is done, and
  // the caller, done with its own share, calls wait_for(team) and polls until the team of `team`
  // threads has arrived. Arrivals are counted over the whole call (regions follow one another).
  // A region hands its shares back through Share (below), which does the one or the other.
  void arrive() { arrived_.fetch_add(1, std::memory_order_acq_rel); }
  void wait_for(int team) {
    expected_ += team - 1;
    if (!armed()) return;
    int spins = 0;
    while (arrived_.load(std::memory_order_acquire) < expected_) {
      stop_requested();
      if (++spins < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Thread `thread`'s share of a region of `team` threads (thread 0 the caller), handed back when
  // the Share goes out of scope, on every path out of the share: thread 0 waits for the team
  // (polling), every other thread arrives. Declare it first in the region's body:
  //   run_team(team, [&](int thread, int threads) {
  //     SharedPoller::Share share(poller, thread, threads);
  //     ...
  class Share {
   public:
    Share(SharedPoller& poller, int thread, int team)
        : poller_(poller), thread_(thread), team_(team) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      if (thread_ == 0)
        poller_.wait_for(team_);
      else
        poller_.arrive();
    }

   private:
    SharedPoller& poller_;
    int thread_, team_;
  };

 private:
  Poller poller_;
  std::thread::id caller_;
  std::atomic<std::int64_t> done_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> arrived_{0};
  std::int64_t expected_ = 0;  // the caller's own count
};

}  // namespace quavlen

#endif  // QUAVLEN_CORE_POLL_H
