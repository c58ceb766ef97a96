// TeamCap fed synthetic step times: each environment gives the time of a step from the team that
// ran it, with heavy-tailed noise, and the cap must settle on the team that is fastest there and
// stay on it apart from its trials.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "particle/team_cap.h"

namespace {

using quavlen::particle::TeamCap;

// The time of step `step` on `team` threads, before noise.
using Environment = std::function<double(int team, int step)>;

// The cap at every step of a run of `steps`, the noise multiplying each time by 1 + |Cauchy(0,
// 0.05)| and, in one step of twenty, by 20 more (a step descheduled for a while).
std::vector<int> caps_over(TeamCap cap, int steps, const Environment& environment,
                           std::uint64_t seed = 7) {
  std::mt19937_64 generator(seed);
  std::cauchy_distribution<double> spread(0.0, 0.05);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<int> caps;
  for (int s = 0; s < steps; ++s) {
    const int team = cap.cap();
    caps.push_back(team);
    double seconds = environment(team, s) * (1.0 + std::fabs(spread(generator)));
    if (uniform(generator) < 0.05) seconds *= 20.0;
    cap.record(seconds);
  }
  return caps;
}

// The share of the steps [from, to) run on `team` threads.
double share_on(const std::vector<int>& caps, int team, int from, int to) {
  int on = 0;
  for (int s = from; s < to; ++s) on += caps[s] == team;
  return static_cast<double>(on) / (to - from);
}

// Changes of the cap between steps [from, to), trials included.
int changes(const std::vector<int>& caps, int from, int to) {
  int n = 0;
  for (int s = from + 1; s < to; ++s) n += caps[s] != caps[s - 1];
  return n;
}

const Environment idle = [](int team, int) { return 1e-3 / team; };
// Teams above four wait at their barriers for threads that are not scheduled.
const Environment stalls_above_four = [](int team, int) { return team > 4 ? 1e-2 : 1e-3 / team; };
// Every team of two or more stalls alike; one thread does not.
const Environment every_team_stalls = [](int team, int) { return team > 1 ? 1e-2 : 2e-3; };
// Teams of two or more run two steps of three stalled and the third faster than one thread.
const Environment lucky_steps = [](int team, int step) {
  if (team == 1) return 1e-3;
  return step % 3 == 0 ? 3e-4 : 5e-3;
};

int no_free_cpu_known() { return 0; }

}  // namespace

TEST(TeamCap, SettlesOnTheFastestTeamAndStaysThere) {
  struct Case {
    const char* name;
    int limit, start;
    Environment environment;
    int best;
  };
  const Case cases[] = {
      {"idle", 15, 15, idle, 15},
      {"idle, started low", 15, 3, idle, 15},
      {"stalls above four", 15, 15, stalls_above_four, 4},
      {"every team stalls", 15, 15, every_team_stalls, 1},
      {"lucky steps on two or more", 8, 1, lucky_steps, 1},
      {"lucky steps, started high", 8, 8, lucky_steps, 1},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      const std::vector<int> caps =
          caps_over(TeamCap(c.limit, c.start, no_free_cpu_known), 2000, c.environment, seed);
      const std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
      EXPECT_EQ(caps.back(), c.best) << where;
      // Settled within the first 200 steps, the trials after that cost little and the cap does
      // not swing: the trials grow rarer.
      EXPECT_GE(share_on(caps, c.best, 200, 2000), 0.95) << where;
      EXPECT_LE(changes(caps, 1000, 2000), 20) << where;
    }
  }
}

// A load that comes at step 600 and goes at step 1400: on an idle machine all fifteen threads
// pay, under the load teams above two stall. With the free CPUs known the cap follows within a
// few trials both ways; without them the load is noticed by the step times, and its end by the
// trials, which have backed off meanwhile, so the cap returns to the limit later.
TEST(TeamCap, FollowsALoadThatComesAndGoes) {
  static int free_cpus = 15;
  const auto load_between = [](int from, int to) {
    return [from, to](int team, int step) {
      const bool loaded = step >= from && step < to;
      free_cpus = loaded ? 2 : 15;
      return loaded && team > 2 ? 1e-2 : 1e-3 / team;
    };
  };
  const Environment environment = load_between(600, 1400);
  const std::vector<int> told =
      caps_over(TeamCap(15, 15, [] { return free_cpus; }), 2000, environment);
  EXPECT_GE(share_on(told, 15, 100, 600), 0.95);
  EXPECT_GE(share_on(told, 2, 700, 1400), 0.9);
  EXPECT_GE(share_on(told, 15, 1500, 2000), 0.9);

  const std::vector<int> untold =
      caps_over(TeamCap(15, 15, no_free_cpu_known), 2600, environment);
  EXPECT_GE(share_on(untold, 2, 700, 1400), 0.9);
  EXPECT_GE(share_on(untold, 15, 2000, 2600), 0.9);
}

// The free CPUs bound the start and the trials above the cap: with five free the cap never
// tries more, even though more threads would pay (the run time would not get the cores).
TEST(TeamCap, TriesNoTeamAboveTheFreeCpus) {
  const std::vector<int> caps = caps_over(TeamCap(15, 5, [] { return 5; }), 1000, idle);
  EXPECT_EQ(caps.front(), 5);
  for (int team : caps) EXPECT_LE(team, 5);
  EXPECT_GE(share_on(caps, 5, 0, 1000), 0.95);
}

// One thread, and times that are no step times, leave the cap alone.
TEST(TeamCap, OneThreadAndUnusableTimes) {
  TeamCap one(1, 1, nullptr);
  for (int s = 0; s < 100; ++s) one.record(1e-3);
  EXPECT_EQ(one.cap(), 1);
  TeamCap cap(8, 8, nullptr);
  for (int s = 0; s < 100; ++s) {
    cap.record(s % 2 == 0 ? std::nan("") : -1.0);
    cap.record(INFINITY);
  }
  EXPECT_EQ(cap.cap(), 8);
  EXPECT_EQ(TeamCap(8, 20, nullptr).cap(), 8);
  EXPECT_EQ(TeamCap(8, 0, nullptr).cap(), 1);
}
