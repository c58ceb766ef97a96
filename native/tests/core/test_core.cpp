#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"

namespace {

using quavlen::Block;
using quavlen::HeapArray;
using quavlen::static_block;

struct PartitionCase {
  std::int64_t n;
  int threads;
  std::vector<Block> blocks;  // 0-based [begin, end) per thread
};

TEST(StaticBlock, SplitsIterationsIntoContiguousBlocksInThreadOrder) {
  const PartitionCase cases[] = {
      {19, 4, {{0, 5}, {5, 10}, {10, 15}, {15, 19}}},
      {9, 4, {{0, 3}, {3, 5}, {5, 7}, {7, 9}}},
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},  // fewer iterations than threads
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {5, 1, {{0, 5}}},
  };
  for (const PartitionCase& c : cases) {
    for (int t = 0; t < c.threads; ++t) {
      const Block b = static_block(c.n, t, c.threads);
      const std::int64_t len = b.end - b.begin;
      EXPECT_EQ(len, c.blocks[t].end - c.blocks[t].begin) << "n=" << c.n << " t=" << t;
      if (len > 0) {
        EXPECT_EQ(b.begin, c.blocks[t].begin) << "n=" << c.n << " t=" << t;
        EXPECT_EQ(b.end, c.blocks[t].end) << "n=" << c.n << " t=" << t;
      }
    }
  }
}

TEST(StaticBlock, LargeCountsDoNotOverflow) {
  const std::int64_t n = (std::int64_t{1} << 40) + 3;
  const Block last = static_block(n, 6, 7);
  EXPECT_EQ(last.end, n);
  EXPECT_GT(last.begin, std::int64_t{1} << 39);
}

TEST(HeapArray, RequestSizesAndFailures) {
  // Zero and negative dimensions become a one-byte request, so the array is still usable as a
  // pointer; a product that overflows 64 bits fails instead of wrapping to a small request.
  EXPECT_EQ(HeapArray<double>::request_bytes(0, 1, 1), 1u);
  EXPECT_EQ(HeapArray<double>::request_bytes(-4, 7, 1), 1u);
  EXPECT_EQ(HeapArray<double>::request_bytes(3, 5, 2), 240u);
  EXPECT_EQ(HeapArray<int>::request_bytes(3, 5, 1), 60u);
  const std::int64_t big = std::numeric_limits<std::int32_t>::max();
  // Beyond 2^31 elements the count stays exact; beyond 2^64 bytes the request fails.
  EXPECT_EQ(HeapArray<double>::request_bytes(big, 1000001, 1),
            static_cast<std::uint64_t>(big) * 1000001u * 8u);
  EXPECT_EQ(HeapArray<double>::request_bytes(big, big + 1, 1), 0u);

  HeapArray<double> empty(0);
  EXPECT_TRUE(empty.ok());
  HeapArray<double> overflowing(big, big, big);
  EXPECT_FALSE(overflowing.ok());
  EXPECT_EQ(overflowing.data(), nullptr);
  // More than any address space holds: the heap refuses it.
  HeapArray<double> huge(big, 1000001);
  EXPECT_FALSE(huge.ok());
}

}  // namespace

namespace {

TEST(ThreadSetting, AcceptsOnlyPositiveIntegers) {
  // -1: set but ignored (the R layer warns about it); 0: unset.
  const struct {
    const char* text;
    int value;
  } cases[] = {{nullptr, 0}, {"", -1},  {"0", -1},    {"-3", -1},  {"abc", -1},
               {"4x", -1},   {"2.5", -1}, {"4\n", -1}, {"\n4", -1}, {"+", -1},
               {"3", 3},     {" 7", 7},  {"7 ", 7},    {"\t+2", 2}, {"007", 7},
               {"99999999999999999999", INT_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(quavlen::parse_thread_count(c.text), c.value) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(quavlen::thread_setting(c.text), c.value > 0 ? c.value : 0);
  }
}

// A cgroup file system laid out under a temporary directory.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quavlen-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  void write(const std::string& path, const std::string& text) {
    const std::string full = root_ + path;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    FILE* f = std::fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  int cpus() { return quavlen::cgroup_quota_cpus((root_ + "/self").c_str(), root_.c_str()); }
  std::string root_;
};

TEST_F(CgroupTree, Version2TakesTheSmallestQuotaUpToTheRoot) {
  write("/self", "0::/user.slice/job\n");
  EXPECT_EQ(cpus(), 0);  // no cpu.max anywhere
  write("/user.slice/job/cpu.max", "max 100000\n");
  EXPECT_EQ(cpus(), 0);
  write("/user.slice/cpu.max", "250000 100000\n");  // 2.5 CPUs: 3 threads
  EXPECT_EQ(cpus(), 3);
  write("/user.slice/job/cpu.max", "50000 100000\n");  // half a CPU: one thread
  EXPECT_EQ(cpus(), 1);
  write("/self", "garbage\n");
  EXPECT_EQ(cpus(), 0);
}

TEST_F(CgroupTree, Version1ReadsTheCfsQuota) {
  write("/self", "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n");
  write("/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  write("/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cpus(), 0);
  write("/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n");
  EXPECT_EQ(cpus(), 4);
  EXPECT_EQ(quavlen::cgroup_quota_cpus("/nonexistent/cgroup", root_.c_str()), 0);
}

// Sets QUAVLEN_NUM_THREADS for the duration of a test and restores it afterwards.
class ThreadVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QUAVLEN_NUM_THREADS");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    saved_max_ = omp_get_max_threads();
  }
  void TearDown() override {
    if (had_)
      setenv("QUAVLEN_NUM_THREADS", saved_.c_str(), 1);
    else
      unsetenv("QUAVLEN_NUM_THREADS");
    omp_set_num_threads(saved_max_);
  }
  bool had_ = false;
  std::string saved_;
  int saved_max_ = 1;
};

TEST_F(ThreadVariable, TheSmallestBoundBindsAndIsNamed) {
#ifndef _OPENMP
  GTEST_SKIP() << "without OpenMP every call runs on one thread";
#endif
  omp_set_num_threads(6);
  unsetenv("QUAVLEN_NUM_THREADS");
  const quavlen::ThreadReport plain = quavlen::thread_report();
  // Whatever else bounds this process (its CPUs, a quota), 6 is the most.
  ASSERT_LE(plain.limit, 6);
  ASSERT_GE(plain.limit, 1);
  EXPECT_EQ(plain.bound[static_cast<int>(quavlen::ThreadBound::openmp)], 6);
  EXPECT_EQ(plain.malformed_variable, nullptr);
  const auto limit_with = [&](int bound) { return bound < plain.limit ? bound : plain.limit; };

  setenv("QUAVLEN_NUM_THREADS", "1", 1);  // read at every call
  quavlen::ThreadReport r = quavlen::thread_report();
  EXPECT_EQ(r.limit, 1);
  EXPECT_EQ(r.binding, quavlen::ThreadBound::variable);
  setenv("QUAVLEN_NUM_THREADS", "12", 1);  // never above the other bounds
  EXPECT_EQ(quavlen::thread_limit(), plain.limit);
  for (const char* ignored : {"", "0", "-1", "many", "2\n"}) {
    setenv("QUAVLEN_NUM_THREADS", ignored, 1);
    r = quavlen::thread_report();
    EXPECT_EQ(r.limit, plain.limit) << ignored;
    EXPECT_EQ(r.bound[static_cast<int>(quavlen::ThreadBound::variable)], 0);
    if (ignored[0] != '\0') {
      EXPECT_STREQ(r.malformed_variable, ignored);
    } else {
      EXPECT_EQ(r.malformed_variable, nullptr);
    }
  }
  unsetenv("QUAVLEN_NUM_THREADS");

  // The library's own setting and a worker's cores; ties name the first bound in the order.
  EXPECT_EQ(quavlen::set_thread_setting(1), 0);
  r = quavlen::thread_report();
  EXPECT_EQ(r.limit, 1);
  EXPECT_EQ(r.binding, quavlen::ThreadBound::setting);
  EXPECT_EQ(quavlen::set_worker_cores(1), 0);
  EXPECT_EQ(quavlen::thread_report().binding, quavlen::ThreadBound::setting);
  EXPECT_EQ(quavlen::set_thread_setting(0), 1);
  r = quavlen::thread_report();
  EXPECT_EQ(r.binding, quavlen::ThreadBound::worker);
  EXPECT_EQ(r.limit, 1);
  EXPECT_EQ(quavlen::set_worker_cores(-5), 1);  // removed
  EXPECT_EQ(quavlen::thread_limit(), plain.limit);
  quavlen::set_thread_setting(2);
  EXPECT_EQ(quavlen::thread_limit(), limit_with(2));
  quavlen::set_thread_setting(0);

  // Inside a Slurm job its allocation bounds the call; outside one it is not read.
  setenv("SLURM_CPUS_PER_TASK", "1", 1);
  EXPECT_EQ(quavlen::thread_limit(), plain.limit);
  setenv("SLURM_JOB_ID", "17", 1);
  r = quavlen::thread_report();
  EXPECT_EQ(r.limit, 1);
  EXPECT_EQ(r.binding, quavlen::ThreadBound::slurm);
  setenv("SLURM_CPUS_PER_TASK", "two", 1);
  r = quavlen::thread_report();
  EXPECT_EQ(r.limit, plain.limit);
  EXPECT_STREQ(r.malformed_slurm, "two");
  unsetenv("SLURM_CPUS_PER_TASK");
  unsetenv("SLURM_JOB_ID");
}

#if defined(__linux__)
TEST_F(ThreadVariable, FollowsTheAffinityMaskAtEveryCall) {
#ifndef _OPENMP
  GTEST_SKIP() << "without OpenMP every call runs on one thread";
#endif
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one CPU only";
  omp_set_num_threads(CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const quavlen::ThreadReport r = quavlen::thread_report();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(r.limit, 1);
  EXPECT_EQ(r.binding, quavlen::ThreadBound::affinity);
}
#endif

TEST_F(ThreadVariable, AForkedChildRunsOnOneThread) {
  omp_set_num_threads(4);
  unsetenv("QUAVLEN_NUM_THREADS");
  // A region with several threads first, so that the run time holds a thread pool at the fork.
  int seen = 0;
  quavlen::run_team(4, [&](int t, int) {
    if (t == 0) seen = 1;
  });
  ASSERT_EQ(seen, 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int sum = 0;
    quavlen::run_team(quavlen::team_size(1 << 20, 1, quavlen::thread_limit()),
                      [&](int, int n) { sum += n; });
    _exit(quavlen::thread_limit() == 1 && sum == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ctrl-C must reach the thread that called the library: R holds it off there by blocking it
// while a message to a worker is under way, and a pool thread that took it meanwhile would run a
// handler of R's that jumps into the calling thread's frames.
TEST(RunTeam, PoolThreadsBlockInterruptsAndTheCallerDoesNot) {
  const int team = 4;
  std::vector<int> blocked(team, -1);
  for (int round = 0; round < 2; ++round) {  // the first region and a region reusing the pool
    quavlen::run_team(team, [&](int t, int n) {
      if (n != team) return;
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      blocked[t] = sigismember(&now, SIGINT);
    });
    if (blocked[1] == -1) GTEST_SKIP() << "the run time granted fewer threads";
    EXPECT_EQ(blocked[0], 0) << "round " << round;
    for (int t = 1; t < team; ++t) EXPECT_EQ(blocked[t], 1) << "thread " << t;
  }
  sigset_t caller;
  pthread_sigmask(SIG_BLOCK, nullptr, &caller);
  EXPECT_EQ(sigismember(&caller, SIGINT), 0);
}

// The CPUs other processes leave free, from two readings of the machine's counters. A machine of
// four CPUs over 100 ticks a CPU (400 in all): what was idle plus what this process used is left.
TEST(FreeCpus, CountsIdleTicksAndTheProcessOwnTime) {
  const char* const before_text = "cpu  1000 0 200 5000 10 0 5 0 0 0\n"
                                  "cpu0 250 0 50 1250 3 0 1 0 0 0\ncpu1 1 0 0 1 0 0 0 0 0 0\n"
                                  "cpu2 1 0 0 1 0 0 0 0 0 0\ncpu3 1 0 0 1 0 0 0 0 0 0\n"
                                  "intr 1 2 3\n";
  const quavlen::CpuSample before = quavlen::parse_proc_stat(before_text, 10.0);
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.cpus, 4);
  EXPECT_EQ(before.idle, 5010.0);
  EXPECT_EQ(before.busy, 1205.0);
  struct Case {
    double busy, idle;  // ticks of the interval
    double own;         // this process's CPU seconds in it (100 ticks a second)
    int left;
  };
  const Case cases[] = {
      {0, 400, 0.0, 4},      // idle
      {400, 0, 0.0, 1},      // every CPU busy with others: still one
      {200, 200, 0.0, 2},    // two busy
      {300, 100, 2.0, 3},    // three busy, two of them this process
      {400, 0, 4.0, 4},      // all busy, all of it this process
      {230, 170, 0.0, 1},    // 1.7 CPUs idle: one
      {170, 230, 0.0, 2},    // 2.3: two
      {125, 275, 0.0, 2},    // 2.75: two (a count is rounded up only from within 0.2)
      {80, 320, 0.0, 3},     // 3.2: three
      {25, 375, 0.0, 3},     // 3.75: three
      {100, 300, 5.0, 4},    // more own time than ticks (a coarse clock): at most the CPUs
  };
  for (const Case& c : cases) {
    quavlen::CpuSample after = before;
    after.busy += c.busy;
    after.idle += c.idle;
    after.own += c.own;
    EXPECT_EQ(quavlen::cpus_left_between(before, after, 100.0), c.left)
        << c.busy << " busy, " << c.idle << " idle, " << c.own << " s own";
  }
  quavlen::CpuSample later = before;
  later.idle += 384;
  later.busy += 16;
  EXPECT_EQ(quavlen::cpus_left_between(before, later, 100.0), 4);  // 3.84: four
  // Nothing to go by: no interval, a different machine, or text that is not /proc/stat.
  EXPECT_EQ(quavlen::cpus_left_between(before, before, 100.0), 0);
  quavlen::CpuSample other = later;
  other.cpus = 8;
  EXPECT_EQ(quavlen::cpus_left_between(before, other, 100.0), 0);
  for (const char* text : {"", "intr 1 2\n", "cpu  1 2\ncpu0 1 2 3 4\n", "cpu  1 2 3 4\n"})
    EXPECT_FALSE(quavlen::parse_proc_stat(text, 0.0).ok) << text;
  EXPECT_FALSE(quavlen::parse_proc_stat(nullptr, 0.0).ok);
  EXPECT_EQ(quavlen::cpus_left_between(quavlen::CpuSample{}, later, 100.0), 0);
}

TEST(FreeCpus, FromTheRunningTasksTheReaderIsNotCounted) {
  struct Case {
    const char* loadavg;
    int cpus, left;
  };
  const Case cases[] = {
      {"0.10 0.20 0.30 1/300 1234\n", 15, 15},  // the reader alone
      {"5.00 5.00 5.00 6/300 1234\n", 15, 10},
      {"30.0 30.0 30.0 40/300 1234\n", 15, 1},
      {"0.10 0.20 0.30 0/300 1234\n", 15, 15},
      {"0.10 0.20 0.30\n", 15, 0},  // no running count
      {"", 15, 0},
      {"0.10 0.20 0.30 1/300 1234\n", 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quavlen::cpus_left_by_running(c.loadavg, c.cpus), c.left) << c.loadavg;
  EXPECT_EQ(quavlen::cpus_left_by_running(nullptr, 4), 0);
}

// On this machine the reading is a count of its CPUs, or nothing when the variable turns it off;
// a region then gets the team asked for.
TEST(FreeCpus, ReadsThisMachineUnlessTurnedOff) {
  const char* saved = std::getenv("QUAVLEN_FOLLOW_LOAD");
  const std::string kept = saved != nullptr ? saved : "";
  unsetenv("QUAVLEN_FOLLOW_LOAD");
  const int free = quavlen::available_cpus();
#if defined(__linux__)
  EXPECT_GE(free, 1);
  EXPECT_LE(free, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
#endif
  EXPECT_LE(quavlen::team_on_free_cpus(1000), free > 0 ? free : 1000);
  // Threads that ask at once, across several readings (one every 50 ms at most), each get a
  // count or the cached one.
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  std::vector<std::thread> askers;
  std::vector<int> worst(4, 0);
  for (int a = 0; a < 4; ++a)
    askers.emplace_back([&worst, a, cpus] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(160);
      while (std::chrono::steady_clock::now() < until) {
        const int got = quavlen::available_cpus();
        if (got < 0 || got > cpus) worst[a] = got;
      }
    });
  for (std::thread& t : askers) t.join();
  for (int w : worst) EXPECT_EQ(w, 0);
  setenv("QUAVLEN_FOLLOW_LOAD", "0", 1);
  EXPECT_EQ(quavlen::available_cpus(), 0);
  EXPECT_EQ(quavlen::team_on_free_cpus(1000), 1000);
  int granted = 0;
  const int threads = omp_get_max_threads();
  omp_set_num_threads(3);
  quavlen::run_team(3, [&](int t, int n) {
    if (t == 0) granted = n;
  });
  omp_set_num_threads(threads);
#ifdef _OPENMP
  EXPECT_EQ(granted, 3);
#else
  EXPECT_EQ(granted, 1);
#endif
  if (saved != nullptr)
    setenv("QUAVLEN_FOLLOW_LOAD", kept.c_str(), 1);
  else
    unsetenv("QUAVLEN_FOLLOW_LOAD");
}

TEST(TeamSize, GivesEachThreadAtLeastOneGrain) {
  EXPECT_EQ(quavlen::team_size(100, 64, 8), 1);  // below two grains
  EXPECT_EQ(quavlen::team_size(128, 64, 8), 2);
  EXPECT_EQ(quavlen::team_size(1000, 64, 8), 8);
  EXPECT_EQ(quavlen::team_size(1000, 64, 1), 1);
  EXPECT_EQ(quavlen::team_size(1000, 0, 8), 1);
  EXPECT_EQ(quavlen::team_size(-5, 1, 8), 1);
}

}  // namespace

namespace {

TEST(BestCandidate, KeepsTheGreatestAndTheLowestIndexAmongEqualValues) {
  quavlen::BestCandidate best;
  best.offer(std::numeric_limits<double>::quiet_NaN(), 0, 1.0, 1.0);
  best.offer(-1e30, 1, 2.0, 2.0);  // must beat the initial value
  EXPECT_EQ(best.index, -1);
  best.offer(-5.0, 4, 0.4, 4.0);
  best.offer(-5.0, 6, 0.6, 6.0);  // equal, higher index: stays
  EXPECT_EQ(best.index, 4);
  best.offer(-5.0, 2, 0.2, 2.0);  // equal, lower index: replaces
  EXPECT_EQ(best.index, 2);
  EXPECT_EQ(best.tau2, 0.2);
  EXPECT_EQ(best.sigma2, 2.0);
  best.offer(-0.0, 8, 0.8, 8.0);
  best.offer(0.0, 7, 0.7, 7.0);  // -0 == +0: an exact tie
  EXPECT_EQ(best.index, 7);
}

}  // namespace
