#ifndef QUAVLEN_NATIVE_TESTS_CORE_POLL_HOOK_H
#define QUAVLEN_NATIVE_TESTS_CORE_POLL_HOOK_H

// A poll hook for the routines' tests: it counts its calls, checks what it is shown (on the
// calling thread, done within 0 ... total and never decreasing) and asks for a stop at call
// `stop_at` (0: never). Installed for the lifetime of a PollHookScope.

#include <thread>

#include <gtest/gtest.h>

#include "core/poll.h"

namespace poll_test {

struct HookRecord {
  int calls = 0;
  int stop_at = 0;
  double last_done = 0.0;
  bool wrong_thread = false, out_of_range = false, decreasing = false;
  std::thread::id caller;
};

inline HookRecord record;

inline bool recording_hook(double done, double total) {
  HookRecord& r = record;
  ++r.calls;
  if (std::this_thread::get_id() != r.caller) r.wrong_thread = true;
  if (!(done >= 0.0 && done <= total)) r.out_of_range = true;
  if (done < r.last_done) r.decreasing = true;
  r.last_done = done;
  return r.stop_at > 0 && r.calls >= r.stop_at;
}

class PollHookScope {
 public:
  explicit PollHookScope(int stop_at) {
    record = HookRecord{};
    record.stop_at = stop_at;
    record.caller = std::this_thread::get_id();
    quavlen::set_poll_hook(&recording_hook);
  }
  ~PollHookScope() { quavlen::set_poll_hook(nullptr); }
  PollHookScope(const PollHookScope&) = delete;
  PollHookScope& operator=(const PollHookScope&) = delete;
};

// Runs `run` under a hook that never asks for a stop, checks what the hook was shown and returns
// how many times it was called.
template <class Run>
int unstopped_calls(Run&& run) {
  PollHookScope never(0);
  run();
  EXPECT_FALSE(record.wrong_thread);
  EXPECT_FALSE(record.out_of_range);
  EXPECT_FALSE(record.decreasing);
  return record.calls;
}

}  // namespace poll_test

#endif  // QUAVLEN_NATIVE_TESTS_CORE_POLL_HOOK_H
