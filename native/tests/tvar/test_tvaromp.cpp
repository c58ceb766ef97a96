// The registered estimation routine of the time-varying AR model: grids, block markers, the
// parallel search, the final fit and the reaction to arguments outside the model's domain.

#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/poll_hook.h"
#include "init/routines.h"
#include "tvar/tvar.h"
#include "tvar_fixtures.h"
#include "tvar_reference.h"

namespace {

struct Args {
  std::vector<double> y;
  int n = 0, k = 2, m = 1, nspan = 1, igrid = 0;
  std::vector<int> mark;
  int nmark = 0;
  double tau0 = 0.0, dtau = 0.0, tau2 = 0.5;
};

struct Fit {
  double tau2, sigma2, loglik, aic;
  std::vector<double> arcoef, parcor;
};

constexpr double untouched = -123.0;

// Calls tvaromp with `extra` spare columns after the k x nb result arrays.
Fit call(const Args& a, int extra_cols = 0) {
  const int nb = a.nspan >= 1 && a.n >= 0 ? a.n / a.nspan : 0;
  const std::size_t cells = static_cast<std::size_t>(a.k > 0 ? a.k : 1) * (nb + extra_cols) + 1;
  Fit f{a.tau2, untouched, untouched, untouched, std::vector<double>(cells, untouched),
        std::vector<double>(cells, untouched)};
  const int* mark = a.mark.empty() ? nullptr : a.mark.data();
  tvaromp(a.y.data(), &a.n, &a.k, &a.m, &a.nspan, &a.igrid, &a.nmark, mark, &a.tau0, &a.dtau,
          &f.tau2, &f.sigma2, &f.loglik, &f.aic, f.arcoef.data(), f.parcor.data());
  return f;
}

bool same_bits(const Fit& a, const Fit& b) {
  auto eq = [](double u, double v) { return std::memcmp(&u, &v, sizeof u) == 0; };
  return eq(a.tau2, b.tau2) && eq(a.sigma2, b.sigma2) && eq(a.loglik, b.loglik) &&
         eq(a.aic, b.aic) && a.arcoef.size() == b.arcoef.size() &&
         std::memcmp(a.arcoef.data(), b.arcoef.data(), a.arcoef.size() * sizeof(double)) == 0 &&
         std::memcmp(a.parcor.data(), b.parcor.data(), a.parcor.size() * sizeof(double)) == 0;
}

Args ar2_args(int n, int nspan, int m, std::uint64_t seed) {
  Args a;
  a.y = tvar_test::ar_series({0.6, -0.3}, n, seed);
  a.n = n;
  a.k = 2;
  a.m = m;
  a.nspan = nspan;
  return a;
}

// Restores the thread count of later tests whatever a test sets.
class TvarompThreads : public testing::Test {
 protected:
  void SetUp() override { saved_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = 1;
};

TEST(TvarGrid, CandidateValues) {
  using quavlen::tvar::candidate;
  EXPECT_EQ(quavlen::tvar::candidate_count(0), 9);
  EXPECT_EQ(quavlen::tvar::candidate_count(1), 19);
  EXPECT_EQ(quavlen::tvar::candidate_count(-3), 19);
  const double powers[] = {0.1, 0.01, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10};
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(candidate(i, 0, 1, 7.0, 7.0), powers[i - 1]) << i;
    EXPECT_EQ(candidate(i, 0, 2, 7.0, 7.0), powers[i]) << i;
  }
  // tau0 = 1, dtau = 0.1: 0.2, 0.3, ..., 2.0, eight steps below the base and ten above.
  for (int i = 1; i <= 19; ++i)
    EXPECT_NEAR(candidate(i, 1, 1, 1.0, 0.1), 0.1 * (i + 1), 1e-15) << i;
  EXPECT_EQ(candidate(9, 1, 2, 1.0, 0.1), 1.0);
}

// The textbook-or-stable rule, decision by decision. The NaN tau2 (no covariance model) must
// keep the textbook value without a check; m = 1 is checked only after a d < 1; the agreement is
// relative to 1 + |stable| and never lets one NaN pass.
TEST(TvarArithmeticRule, CandidateDecisions) {
  namespace tv = quavlen::tvar;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Check {
    int m;
    double tau2;
    int rounding;
    bool needs, ranked;
  };
  const Check checks[] = {{1, 1e-3, 0, false, false}, {1, 1e-3, 1, true, false},
                          {2, 1e-3, 0, true, true},   {2, 0.0, 0, true, true},
                          {1, -1.0, 1, false, false}, {2, -1.0, 1, false, false},
                          {2, nan, 1, false, false}};
  for (const Check& c : checks) {
    EXPECT_EQ(tv::needs_stable_check(c.m, c.tau2, c.rounding), c.needs) << c.m << " " << c.tau2;
    EXPECT_EQ(tv::ranked_stable(c.m, c.tau2), c.ranked) << c.m << " " << c.tau2;
  }
  struct Verdict {
    int rounding;
    double textbook, stable;
    bool stands;
  };
  const Verdict verdicts[] = {{0, -1000.0 - 1e-6, -1000.0, true},   // 1e-9 (1 + 1000) allows 1e-6
                              {0, -1000.0 - 2e-6, -1000.0, false},  // ... but not twice that
                              {0, 5e-10, 0.0, true},                // absolute near zero
                              {1, -1000.0, -1000.0, false},         // a d < 1 rules it out
                              {0, nan, nan, true},
                              {0, nan, -1000.0, false},
                              {0, -1000.0, nan, false}};
  for (const Verdict& v : verdicts)
    EXPECT_EQ(tv::textbook_stands(v.rounding, v.textbook, v.stable), v.stands)
        << v.rounding << " " << v.textbook << " " << v.stable;
}

// The final fit's plan for each thing the search may have learned of the chosen tau2.
TEST(TvarArithmeticRule, FinalPlan) {
  namespace tv = quavlen::tvar;
  using Step = tv::FinalStep;
  struct Case {
    int m;
    double tau2;
    bool stable, ranked;
    std::vector<Step> steps;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // random walk: textbook, unconfirmed; after a d < 1: stable only
      {1, 1e-3, false, false, {Step::textbook_fit}},
      {1, 1e-3, true, false, {Step::stable_fit}},
      // ranked: the stable fit with the side pass, whose verdict decides the textbook fit
      {2, 1e-3, false, true,
       {Step::confirmation_with_side_pass, Step::textbook_fit_if_side_pass_stands}},
      // settled textbook: confirmed by a stable fit; settled stable: the stable fit alone
      {2, 1e-3, false, false, {Step::confirmation, Step::textbook_fit}},
      {2, 1e-3, true, false, {Step::stable_fit}},
      // no covariance model: textbook alone
      {2, -1.0, false, false, {Step::textbook_fit}},
      {2, nan, false, false, {Step::textbook_fit}},
  };
  for (const Case& c : cases) {
    const tv::FinalPlan plan = tv::final_plan(c.m, c.tau2, c.stable, c.ranked);
    EXPECT_EQ(std::vector<Step>(plan.steps, plan.steps + plan.count), c.steps)
        << c.m << " " << c.tau2 << " " << c.stable << c.ranked;
  }
}

TEST(TvarMarks, PositionsMapToBlocksAndOutOfRangeIsIgnored) {
  const int nspan = 10, nb = 5;
  struct Case {
    int position, block;  // block 0: no block marked
  };
  const Case cases[] = {{10, 1}, {19, 1}, {20, 2}, {59, 5}, {9, 0}, {0, 0},
                        {-5, 0}, {-10, 0}, {-25, 0}, {60, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
  for (const Case& c : cases) {
    int iflag[nb];
    for (int& f : iflag) f = 7;
    quavlen::tvar::markblocks(1, &c.position, nspan, nb, iflag);
    for (int b = 1; b <= nb; ++b) EXPECT_EQ(iflag[b - 1], b == c.block ? 1 : 0) << c.position;
  }
  int iflag[nb];
  const int positions[] = {20, 40};
  quavlen::tvar::markblocks(-2, positions, nspan, nb, iflag);
  for (int f : iflag) EXPECT_EQ(f, 0);
}

// A mark on a block the filter does not reach, or outside 1..nb, changes nothing; a mark on a
// later block does.
TEST(Tvaromp, MarksBeforeTheFirstFilteredBlockOrOutOfRangeChangeNothing) {
  Args a = ar2_args(200, 1, 1, 11);  // b0 = 3
  const Fit plain = call(a);
  for (std::vector<int> marks : {std::vector<int>{1}, {2}, {0, -4, 201, 5000}}) {
    a.mark = marks;
    a.nmark = static_cast<int>(marks.size());
    EXPECT_TRUE(same_bits(call(a), plain)) << marks[0];
  }
  a.mark = {100};
  a.nmark = -1;  // a negative count marks nothing
  EXPECT_TRUE(same_bits(call(a), plain));
  a.nmark = 1;
  EXPECT_FALSE(same_bits(call(a), plain));
}

// Every output depends on the arguments only, not on the number of threads; on exact ties the
// lowest candidate wins. With k = 0 tau2 does not enter the model, so all candidates tie.
TEST_F(TvarompThreads, ResultsDoNotDependOnTheThreadCount) {
  std::vector<Args> cases;
  cases.push_back(ar2_args(300, 5, 2, 12));
  cases.back().mark = {150};
  cases.back().nmark = 1;
  cases.push_back(ar2_args(300, 1, 1, 13));
  cases.back().igrid = 1;
  cases.back().tau0 = 1e-3;
  cases.back().dtau = 1e-4;
  Args white = ar2_args(100, 3, 1, 14);
  white.k = 0;
  cases.push_back(white);
  white.igrid = 1;
  white.tau0 = 0.5;
  white.dtau = 0.01;
  cases.push_back(white);
  // Blocks before the first filtered one (b0 = 3), and a final fit that stops part-way: the
  // smoother gains formed alongside the final pass must not depend on who formed them.
  cases.push_back(ar2_args(400, 2, 2, 19));
  cases.back().k = 5;
  cases.back().mark = {101};
  cases.back().nmark = 1;
  Args stop = ar2_args(400, 10, 1, 18);
  stop.k = 1;
  stop.igrid = 1;
  stop.tau0 = stop.tau2 = -0.02;
  stop.y = tvar_test::ar_series({0.5}, 400, 18);
  ASSERT_EQ(call(stop).loglik, -1e30);
  cases.push_back(stop);
  // A state of 24 over 400 blocks: enough gain work that the other threads form the gains
  // while the final pass runs, once for a pass that completes and once for one that stops.
  Args wide = ar2_args(400, 1, 2, 20);
  wide.k = 12;
  cases.push_back(wide);
  wide.igrid = 1;
  wide.tau0 = wide.tau2 = -0.02;
  const Fit stopped = call(wide);
  ASSERT_EQ(stopped.loglik, -1e30);
  ASSERT_TRUE(std::isfinite(stopped.arcoef[0]));
  ASSERT_TRUE(std::isnan(stopped.arcoef[12 * 399]));
  cases.push_back(wide);
  // Order 2 at scale 300: the stable search and fit, the stable gains formed alongside the pass.
  Args scaled = ar2_args(4000, 2, 2, 21);
  scaled.k = 8;
  scaled.y = tvar_test::scaled_series(4000, 8, 300.0, 21);
  cases.push_back(scaled);
  for (const Args& a : cases) {
    omp_set_num_threads(1);
    const Fit one = call(a);
    for (int threads : {2, 3, 4, 7, 19, 32}) {
      omp_set_num_threads(threads);
      EXPECT_TRUE(same_bits(call(a), one)) << "threads=" << threads << " k=" << a.k;
    }
  }
  omp_set_num_threads(8);
  EXPECT_EQ(call(cases[2]).tau2, 0.1);
  EXPECT_EQ(call(cases[3]).tau2, 0.5 - 8 * 0.01);
}

// The selected tau2 is a grid value, the final run repeats the best candidate's run, so the AIC
// is -2 loglik + 2 (k + 2); trailing observations outside every block change nothing.
TEST(Tvaromp, SelectsFromTheGridAndReportsAicOfTheBest) {
  Args a = ar2_args(205, 10, 1, 15);
  const Fit f = call(a);
  bool on_grid = false;
  for (int i = 1; i <= 9; ++i) on_grid |= f.tau2 == quavlen::tvar::candidate(i, 0, 1, 0, 0);
  EXPECT_TRUE(on_grid) << f.tau2;
  EXPECT_EQ(f.aic, 8.0 - 2.0 * f.loglik);
  for (int b = 0; b < 20; ++b) EXPECT_LE(std::fabs(f.parcor[b * 2]), 0.95);
  EXPECT_EQ(f.arcoef[40], untouched);  // nb = 20 columns only
  for (int t = 200; t < 205; ++t) a.y[t] = 1e6 * (t - 201);
  EXPECT_TRUE(same_bits(call(a), f));
}

// A long stationary AR(2) series: every block's smoothed coefficients are near the true ones.
TEST(Tvaromp, RecoversConstantCoefficients) {
  for (int m : {1, 2}) {
    const Fit f = call(ar2_args(4000, 20, m, 16));
    // A second-order trend extrapolates a local slope, so its end blocks wander further.
    const double tolerance = m == 1 ? 0.06 : 0.12;
    for (int b = 0; b < 200; ++b) {
      EXPECT_NEAR(f.arcoef[2 * b], 0.6, tolerance) << "m=" << m << " b=" << b;
      EXPECT_NEAR(f.arcoef[2 * b + 1], -0.3, tolerance) << "m=" << m << " b=" << b;
    }
    EXPECT_NEAR(f.sigma2, 1.0, 0.1);
  }
}

// k = 0: white noise; sigma2 is the mean square of the observations in blocks 1..nb.
TEST(Tvaromp, WhiteNoiseModel) {
  Args a;
  a.y = {1.0, -2.0, std::nan(""), 3.0, 0.5, 1e30, 10.0};
  a.n = 7;
  a.k = 0;
  a.nspan = 2;
  const Fit f = call(a);
  EXPECT_DOUBLE_EQ(f.sigma2, (1.0 + 4.0 + 9.0 + 0.25) / 4.0);
  EXPECT_EQ(f.tau2, 0.1);
  EXPECT_EQ(f.aic, 4.0 - 2.0 * f.loglik);
}

// Outside the domain, or without memory: NaN in sigma2, loglik and aic; tau2 and the result
// arrays untouched.
TEST(Tvaromp, OutOfDomainArgumentsWriteNaNAndNothingElse) {
  struct Case {
    const char* what;
    int n, k, m, nspan;
  };
  const Case cases[] = {
      {"nspan = 0", 50, 2, 1, 0},         {"nspan < 0", 50, 2, 1, -3},
      {"k < 0", 50, -1, 1, 1},            {"m = 0", 50, 2, 0, 1},
      {"m = 3", 50, 2, 3, 1},             {"m < 0", 50, 2, -2, 1},
      {"n < 0", -10, 2, 1, 1},            {"n = 0", 0, 0, 1, 1},
      {"nb < b0", 5, 5, 1, 1},            {"nb < b0, long blocks", 19, 10, 2, 10},
      {"k = INT_MAX", 100, INT_MAX, 1, 1},
      {"K x K x nb too large", 2000000, 60000, 2, 1},
  };
  const std::vector<double> y = tvar_test::ar_series({0.5}, 2000000, 17);
  for (const Case& c : cases) {
    Args a;
    a.y = y;
    a.n = c.n;
    a.k = c.k;
    a.m = c.m;
    a.nspan = c.nspan;
    a.mark = {3};
    a.nmark = 1;
    std::vector<double> ar(16, untouched), pc(16, untouched);
    double tau2 = 0.25, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
    tvaromp(a.y.data(), &a.n, &a.k, &a.m, &a.nspan, &a.igrid, &a.nmark, a.mark.data(), &a.tau0,
            &a.dtau, &tau2, &sigma2, &loglik, &aic, ar.data(), pc.data());
    EXPECT_TRUE(std::isnan(sigma2)) << c.what;
    EXPECT_TRUE(std::isnan(loglik)) << c.what;
    EXPECT_TRUE(std::isnan(aic)) << c.what;
    EXPECT_EQ(tau2, 0.25) << c.what;
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(ar[i], untouched) << c.what;
      EXPECT_EQ(pc[i], untouched) << c.what;
    }
  }
}

// No candidate fits and the caller's tau2 fails too: tau2 stays, aic = 2k + 4 + 2e30, the final
// run's -1e30 is reported, the blocks it completed are smoothed among themselves and the
// others get NaN coefficients.
TEST(Tvaromp, FailedFinalFitGivesNaNForUnreachedBlocks) {
  Args a;
  a.y = tvar_test::ar_series({0.5}, 400, 18);
  a.n = 400;
  a.k = 1;
  a.nspan = 10;
  a.igrid = 1;
  a.tau0 = -0.02;
  a.dtau = 0.0;
  a.tau2 = -0.02;
  const Fit f = call(a);
  const tvar_test::Pass p = tvar_test::run_pass(a.y, 1, 1, 10, -0.02);
  ASSERT_EQ(p.loglik, -1e30);
  const int reached = p.reached;
  ASSERT_GE(reached, 2);
  ASSERT_LT(reached, 40);
  EXPECT_EQ(f.tau2, -0.02);
  EXPECT_EQ(f.loglik, -1e30);
  EXPECT_EQ(f.aic, 6.0 + 2e30);
  for (int b = 1; b <= 40; ++b) {
    if (b <= reached) {
      EXPECT_TRUE(std::isfinite(f.arcoef[b - 1])) << b;
      EXPECT_TRUE(std::isfinite(f.parcor[b - 1])) << b;
    } else {
      EXPECT_TRUE(std::isnan(f.arcoef[b - 1])) << b;
      EXPECT_TRUE(std::isnan(f.parcor[b - 1])) << b;
    }
  }
  EXPECT_EQ(f.arcoef[40], untouched);
  // The last completed block is smoothed over nothing later: its coefficient is the filtered one.
  EXPECT_EQ(f.arcoef[reached - 1],
            std::fmin(std::fmax(p.xfs[reached - 1], -0.95), 0.95));

  // Stopping in the first filtered block leaves nothing to smooth.
  a.tau0 = a.tau2 = -200.0;
  const Fit g = call(a);
  EXPECT_EQ(g.loglik, -1e30);
  for (int b = 0; b < 40; ++b) EXPECT_TRUE(std::isnan(g.arcoef[b])) << b;
}

// Both sides of the rule that decides between the textbook and the stable arithmetic, against
// the textbook estimation composed from the library's textbook steps and against the long
// double Joseph-form reference. Where the textbook arithmetic is accurate (short series; trend
// order 1 at any scale) the routine returns its bits. Where it is not, the routine returns the
// stable results: trend order 2 whose filter is accurate but whose smoother drifts, and trend
// order 2 at large scale, whose textbook filter gives wrong likelihoods, a spurious -1e30 and
// coefficients off by more than 1. Every case meets the contract: log-likelihood within 1e-8
// (relative) of the reference for every candidate and the final fit, the reference's best
// tau2, and coefficients within 1e-5 on the blocks whose reference PARCOR all lie below 0.9.
TEST(Tvaromp, TextbookBitsWhereAccurateStableResultsElsewhere) {
  struct Case {
    const char* what;
    int n, k, m, nspan;
    double sd;
    bool textbook_bits;
  };
  const Case cases[] = {
      {"short, order 2", 300, 2, 2, 5, 1.0, true},
      {"order 1, scale 1000", 10000, 16, 1, 20, 1000.0, true},
      {"order 2, smoother drifts", 20000, 2, 2, 20, 3.0, false},
      {"order 2, scale 300", 10000, 16, 2, 20, 300.0, false},
      {"order 2, scale 1000, spurious -1e30", 4000, 4, 2, 1, 1000.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Args a;
    a.y = tvar_test::scaled_series(c.n, c.k, c.sd, 5);
    a.n = c.n;
    a.k = c.k;
    a.m = c.m;
    a.nspan = c.nspan;
    const Fit f = call(a);
    const tvar_test::Estimate t = tvar_test::textbook_estimate(a.y, c.k, c.m, c.nspan);
    const Fit textbook{t.tau2, t.sigma2, t.loglik, t.aic, t.arcoef, t.parcor};
    const int K = c.k * c.m, nb = c.n / c.nspan;
    Fit head = f;  // the k x nb columns only
    head.arcoef.resize(t.arcoef.size());
    head.parcor.resize(t.parcor.size());
    EXPECT_EQ(same_bits(head, textbook), c.textbook_bits);

    const tvar_test::StableEstimate r = tvar_test::stable_estimate(a.y, c.k, c.m, c.nspan);
    EXPECT_EQ(f.tau2, r.tau2);
    EXPECT_NEAR(f.loglik, r.fit.loglik, 1e-8 * std::fabs(r.fit.loglik));
    std::vector<double> ar(t.arcoef.size()), pc(ar.size());
    quavlen::tvar::tvarcoef(r.fit.xss.data(), nb, K, c.k, c.m, ar.data(), pc.data());
    double worst = 0.0, worst_textbook = 0.0;
    int compared = 0;
    for (int b = 0; b < nb; ++b) {
      bool inside = true;
      for (int l = 0; l < c.k; ++l) inside &= std::fabs(pc[b * c.k + l]) < 0.9;
      if (!inside) continue;
      ++compared;
      for (int l = 0; l < c.k; ++l) {
        worst = std::fmax(worst, std::fabs(f.arcoef[b * c.k + l] - ar[b * c.k + l]));
        worst_textbook =
            std::fmax(worst_textbook, std::fabs(t.arcoef[b * c.k + l] - ar[b * c.k + l]));
      }
    }
    EXPECT_GT(compared, nb / 2);
    EXPECT_LT(worst, 1e-5);
    if (!c.textbook_bits) {
      EXPECT_GT(worst_textbook, 1e-5);  // the fault the rule catches
    }

    // Every candidate alone (a linear grid of step 0) reports its log-likelihood as the final
    // fit's: never -1e30, always the reference's.
    a.igrid = 1;
    a.dtau = 0.0;
    for (int i = 0; i < 9; ++i) {
      a.tau0 = quavlen::tvar::candidate(i + 1, 0, c.m, 0.0, 0.0);
      const double loglik = call(a).loglik;
      EXPECT_NEAR(loglik, r.loglik[i], 1e-8 * std::fabs(r.loglik[i])) << "tau2=" << a.tau0;
    }
  }
}

}  // namespace

// A stop asked by the poll hook, at its first call (in the search) or at its second (later in
// the call), leaves the outputs of a call out of domain: NaN in sigma2, loglik and aic, the
// caller's tau2 and nothing else written, on one thread and several, and the hook is not called
// again. A hook that never asks for a stop is shown the progress on the calling thread and
// changes no bit.
TEST_F(TvarompThreads, StopAskedByThePollHook) {
  Args a;
  a.k = 8;
  a.m = 2;
  a.nspan = 20;
  // The hook is called at most every 20 ms: the series is made longer until a run on four
  // threads is polled four times on this machine (the test needs two; the rest is a margin for
  // the variation between runs).
  omp_set_num_threads(4);
  for (int n = 60000, calls = 0; calls < 4 && n <= 60000 * 32; n *= 2) {
    a.n = n;
    a.y = tvar_test::ar_series({0.4, -0.2, 0.1, 0.05, 0.0, 0.0, 0.0, 0.05}, a.n, 91);
    calls = poll_test::unstopped_calls([&] { call(a); });
  }
  omp_set_num_threads(1);
  const Fit plain = call(a);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    const int calls = poll_test::unstopped_calls([&] {
      EXPECT_TRUE(same_bits(call(a), plain));
    });
    ASSERT_GE(calls, 2) << "the fixture runs for too short a time to be polled twice";
    // The second call, not a later one: how many calls a run sees depends on the machine's load.
    for (int stop_at : {1, 2}) {
      SCOPED_TRACE(stop_at);
      poll_test::PollHookScope stop(stop_at);
      const Fit f = call(a);
      EXPECT_EQ(poll_test::record.calls, stop_at);
      EXPECT_TRUE(std::isnan(f.sigma2) && std::isnan(f.loglik) && std::isnan(f.aic));
      EXPECT_EQ(f.tau2, a.tau2);
      for (std::size_t i = 0; i < f.arcoef.size(); ++i) {
        ASSERT_EQ(f.arcoef[i], untouched) << i;
        ASSERT_EQ(f.parcor[i], untouched) << i;
      }
    }
  }
}
