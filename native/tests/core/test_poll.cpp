#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/core.h"
#include "core/poll.h"
#include "core/poll_hook.h"

namespace {

// A thread whose share ends early must still hand it back, or the calling thread waits for it
// forever; the calling thread, done first, keeps polling until the others have handed theirs back,
// and the arrivals add up over the regions of one call.
TEST(SharedPoller, ShareHandsBackOnEveryPathWhileTheCallerPolls) {
  poll_test::PollHookScope never(0);
  quavlen::SharedPoller poller(4.0);
  for (int region = 0; region < 2; ++region) {
    std::atomic<int> granted{1};
    const int before = poll_test::record.calls;
    quavlen::run_team(4, [&](int thread, int threads) {
      quavlen::SharedPoller::Share share(poller, thread, threads);
      if (thread == 0) granted = threads;
      if (thread % 2 == 0) return;  // the caller and thread 2 have nothing to do
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      poller.add(1);
    });
    if (granted < 2) GTEST_SKIP() << "the run time granted one thread";
    EXPECT_GT(poll_test::record.calls, before) << "region " << region;
  }
  EXPECT_FALSE(poller.stopped());
  EXPECT_FALSE(poll_test::record.wrong_thread);
  EXPECT_FALSE(poll_test::record.out_of_range);
  EXPECT_FALSE(poll_test::record.decreasing);
}

}  // namespace
