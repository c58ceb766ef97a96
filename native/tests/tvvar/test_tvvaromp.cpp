#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/poll_hook.h"
#include "init/routines.h"
#include "tvvar/fixtures.h"
#include "tvvar/tvvar.h"

namespace {

namespace tv = quavlen::tvvar;
using tvvar_fixtures::drifting_series;
using tvvar_fixtures::FilterRun;
using tvvar_fixtures::same_bits;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
constexpr double untouched = -7.0;

// One call of the registered routine with every output preset to a sentinel.
struct Call {
  std::vector<double> y;
  int n, m, igrid = 0;
  double tau0 = 0.0, dtau = 0.0;
  std::vector<double> varest, ystd, zlog, bands, resid;
  int nh = -7;
  double tau2 = untouched, sigma2 = untouched, loglik = untouched, aic = untouched;

  Call(std::vector<double> series, int order) : y(std::move(series)), n(int(y.size())), m(order) {}

  // Output sizes follow y; n may have been changed to an out-of-domain value.
  Call& run(bool pass_y = true) {
    const std::size_t pairs = y.size() / 2;
    varest.assign(pairs, untouched);
    ystd.assign(y.size(), untouched);
    zlog.assign(pairs, untouched);
    bands.assign(3 * pairs, untouched);
    resid.assign(pairs, untouched);
    // Arrays without elements are passed as null so that any access faults.
    auto ptr = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    tvvaromp(pass_y ? ptr(y) : nullptr, &n, &m, &tau0, &igrid, &dtau, ptr(varest), ptr(ystd),
             ptr(zlog), &nh, ptr(bands), ptr(resid), &tau2, &sigma2, &loglik, &aic);
    return *this;
  }
  double band(int i, int column) const { return bands[i + column * zlog.size()]; }
};

std::vector<double> series_bits(const Call& c) {
  std::vector<double> all = c.varest;
  for (const auto* v : {&c.ystd, &c.zlog, &c.bands, &c.resid})
    all.insert(all.end(), v->begin(), v->end());
  all.insert(all.end(), {double(c.nh), c.tau2, c.sigma2, c.loglik, c.aic});
  return all;
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "at " << i;
}

// Restores the thread count that a test changes.
class ThreadCount : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = omp_get_max_threads(); }
  void TearDown() override { omp_set_num_threads(saved_); }

 private:
  int saved_ = 1;
};

TEST(TvvLogSeries, FloorOfHalfTheSmallestPositiveMeanSquare) {
  struct Case {
    const char* name;
    std::vector<double> y;
    std::vector<double> zlog;
  };
  const std::vector<Case> cases = {
      {"a zero pair gets the log of the floor", {1, 1, 2, 0, 0, 0},
       {0.0, 0.6931471805599453, -0.6931471805599453}},
      {"all zeros: floor 5e29", {0, 0, 0, 0}, {68.38440560926142, 68.38440560926142}},
      {"NaN pair gets the log of the floor", {2, 2, nan, 1}, {std::log(4.0), std::log(2.0)}},
      {"infinite value gives +Inf and leaves the floor", {inf, 1, 0, 2}, {inf, std::log(2.0)}},
      {"a mean square at the floor is floored", {2, 0, 1, 1, 0, 0},
       {std::log(2.0), 0.0, -std::log(2.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> z(c.zlog.size(), untouched);
    tv::pair_log_series(c.y.data(), static_cast<std::int64_t>(z.size()), z.data());
    for (std::size_t i = 0; i < z.size(); ++i) EXPECT_DOUBLE_EQ(z[i], c.zlog[i]) << i;
  }
}

TEST(TvvLogSeries, WindowMeanAndVarianceUseTheDivisorC0) {
  const double z[] = {1.0, 2.0, 6.0, 100.0};
  double mean = 0.0, var = 0.0;
  tv::meanvar(z, 3, &mean, &var);
  EXPECT_EQ(mean, 3.0);
  EXPECT_EQ(var, 14.0 / 3.0);
  tv::meanvar(z, 0, &mean, &var);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(var));
}

TEST(TvvLogSeries, CandidateGrids) {
  struct Case {
    int j, m, igrid;
    double tau0, dtau, expected;
  };
  const Case cases[] = {
      {1, 1, 0, 9.0, 9.0, 0.5},          {19, 1, 0, 9.0, 9.0, 1.9073486328125e-06},
      {1, 2, 0, 0.0, 0.0, 0.015625},     {19, 2, 0, 0.0, 0.0, 5.960464477539063e-08},
      {19, 3, 0, 0.0, 0.0, 5.960464477539063e-08},
      {9, 1, 1, 0.3, 0.05, 0.3},         {1, 1, -2, 0.5, 0.25, -1.5},
      {19, 2, 1, 0.5, 0.25, 3.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tv::candidate(c.j, c.igrid, c.m, c.tau0, c.dtau), c.expected)
        << "j " << c.j << " m " << c.m << " igrid " << c.igrid;
}

// The search keeps the best of the 19 candidates (checked against separate filter runs) and the
// outputs derive from the smoothed trend; the unpaired last value of an odd series takes no part
// in the fit and is standardised with the last pair.
TEST(Tvvaromp, SelectsTheBestCandidateAndDerivesTheOutputs) {
  for (int m : {1, 2, 3}) {
    SCOPED_TRACE(m);
    const std::vector<double> y41 = drifting_series(41, 12345 + m);
    const std::vector<double> y40(y41.begin(), y41.end() - 1);
    Call even(y40, m), odd(y41, m);
    even.run();
    odd.run();
    ASSERT_EQ(even.nh, 20);

    // The window is c0 = 2 pairs; each candidate filtered on its own.
    double mean = 0.0, var = 0.0;
    tv::meanvar(even.zlog.data(), 2, &mean, &var);
    double best = -1e30, best_tau2 = nan, best_sigma2 = nan;
    for (int j = 1; j <= 19; ++j) {
      std::vector<double> F(m * m), G(m), H(m), x(m), V(m * m);
      tv::tvvtrend(m, F.data(), G.data(), H.data());
      tv::tvvinit(m, mean, var, x.data(), V.data());
      FilterRun f(m, F, G, H, x, V);
      const double t2 = tv::candidate(j, 0, m, 0.0, 0.0);
      f.run(even.zlog, t2, tv::log_exponential_variance, false);
      if (f.loglik > best) {
        best = f.loglik;
        best_tau2 = t2;
        best_sigma2 = f.sigma2;
      }
    }
    EXPECT_GT(best, -1e30);
    EXPECT_EQ(even.loglik, best);
    EXPECT_EQ(even.tau2, best_tau2);
    EXPECT_EQ(even.sigma2, best_sigma2);
    EXPECT_EQ(even.aic, (2 * m + 4) - 2 * even.loglik);

    for (int i = 0; i < 20; ++i) {
      const double trend = even.band(i, 1);
      EXPECT_TRUE(std::isfinite(trend));
      EXPECT_GT(even.band(i, 2), trend);
      EXPECT_DOUBLE_EQ(even.band(i, 2) - trend, trend - even.band(i, 0));
      EXPECT_EQ(even.resid[i], even.zlog[i] - trend);
      EXPECT_EQ(even.varest[i], std::exp(trend + 0.57721));
      for (int k : {2 * i, 2 * i + 1}) EXPECT_EQ(even.ystd[k], y40[k] / std::sqrt(even.varest[i]));
    }
    const std::vector<double> shared = series_bits(even);
    const double last = odd.ystd.back();
    odd.ystd.pop_back();
    expect_same_bits(series_bits(odd), shared);
    EXPECT_EQ(last, y41[40] / std::sqrt(even.varest[19]));
  }
}

// With fewer than 20 values the window is empty, the initial state NaN and no candidate is
// accepted: loglik stays -1e30, tau2 and sigma2 keep the caller's values.
TEST(Tvvaromp, ShortSeriesAcceptsNoCandidate) {
  for (int n : {2, 3, 19}) {
    SCOPED_TRACE(n);
    Call c(drifting_series(n), 2);
    c.tau2 = 0.125;
    c.sigma2 = 3.5;
    c.run();
    EXPECT_EQ(c.nh, n / 2);
    EXPECT_EQ(c.loglik, -1e30);
    EXPECT_EQ(c.aic, 2e30);
    EXPECT_EQ(c.tau2, 0.125);
    EXPECT_EQ(c.sigma2, 3.5);
    for (const auto* v : {&c.varest, &c.ystd, &c.bands, &c.resid})
      for (double value : *v) EXPECT_TRUE(std::isnan(value));
    for (double value : c.zlog) EXPECT_TRUE(std::isfinite(value));
  }
}

// No pair: nh = 0, nothing is smoothed, the empty arrays (null here) are not touched, and the
// single value of n = 1 has no variance estimate.
TEST(Tvvaromp, SeriesWithoutAPair) {
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    Call c(std::vector<double>(n, 1.5), 1);
    c.run();
    EXPECT_EQ(c.nh, 0);
    EXPECT_EQ(c.loglik, -1e30);
    EXPECT_EQ(c.aic, 6.0 + 2e30);
    EXPECT_EQ(c.tau2, untouched);
    EXPECT_EQ(c.sigma2, untouched);
    if (n == 1) {
      EXPECT_TRUE(std::isnan(c.ystd[0]));
    }
  }
}

// Orders below 1, a negative length and sizes whose scratch cannot be had: loglik and aic are NaN
// and nothing else is written (the routine must not read y either).
TEST(Tvvaromp, OutOfDomainOrUnallocatableTouchesOnlyLoglikAndAic) {
  struct Case {
    const char* name;
    int n, m;
  };
  const Case cases[] = {
      {"m = 0", 40, 0},
      {"m < 0", 40, -3},
      {"m most negative", 40, std::numeric_limits<int>::min()},
      {"n < 0", -1, 1},
      {"n most negative", std::numeric_limits<int>::min(), 2},
      {"m too large for the per-thread model", 40, 1 << 28},
      {"m whose size overflows 64 bits", 40, std::numeric_limits<int>::max()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c(drifting_series(40), k.m);
    c.n = k.n;
    c.run(/*pass_y=*/false);
    EXPECT_TRUE(std::isnan(c.loglik));
    EXPECT_TRUE(std::isnan(c.aic));
    EXPECT_EQ(c.nh, -7);
    EXPECT_EQ(c.tau2, untouched);
    EXPECT_EQ(c.sigma2, untouched);
    for (const auto* v : {&c.varest, &c.ystd, &c.zlog, &c.bands, &c.resid})
      for (double value : *v) EXPECT_EQ(value, untouched);
  }
}

// An infinite value after the window makes that pair's log +Inf: the filter skips it as missing,
// the fit stays finite and the residual there is +Inf.
TEST(Tvvaromp, InfiniteValueIsAMissingObservation) {
  std::vector<double> y = drifting_series(200);
  y[101] = -inf;  // pair 51, well after the 10 pairs of the window
  Call c(y, 1);
  c.run();
  EXPECT_EQ(c.zlog[50], inf);
  EXPECT_EQ(c.resid[50], inf);
  EXPECT_TRUE(std::isfinite(c.loglik));
  EXPECT_GT(c.loglik, -1e30);
  EXPECT_TRUE(std::isfinite(c.band(50, 1)));
  EXPECT_TRUE(std::isfinite(c.varest[50]));
}

// A linear grid reaching below zero is run without checks; a candidate whose filter breaks
// down (negative innovation variance, NaN) is simply not selected.
TEST(Tvvaromp, LinearGridWithNegativeCandidates) {
  Call c(drifting_series(400), 1);
  c.igrid = 1;
  c.tau0 = 0.001;
  c.dtau = 0.01;
  c.run();
  bool on_grid = false;
  for (int j = 1; j <= 19; ++j) on_grid |= c.tau2 == (j - 9) * 0.01 + 0.001;
  EXPECT_TRUE(on_grid) << c.tau2;
  EXPECT_TRUE(std::isfinite(c.loglik));
  EXPECT_EQ(c.aic, 6.0 - 2.0 * c.loglik);
}

// Every output is bit-identical for any number of threads, including more threads than
// candidates and the general code of order 4.
TEST_F(ThreadCount, OutputsDoNotDependOnTheThreadCount) {
  for (int m : {1, 2, 3, 4}) {
    SCOPED_TRACE(m);
    const std::vector<double> y = drifting_series(1001, 777 + m);
    omp_set_num_threads(1);
    const std::vector<double> reference = series_bits(Call(y, m).run());
    for (int threads : {2, 3, 4, 7, 19, 25}) {
      SCOPED_TRACE(threads);
      omp_set_num_threads(threads);
      expect_same_bits(series_bits(Call(y, m).run()), reference);
    }
  }
}

// Long series run the log series, the final filter run (from the states the search saved at the
// block starts), the smoother's gains and the outputs in parallel blocks. The smallest positive
// mean square lies in the last block and a zero pair in the first, so every block must use the
// floor of the whole series; infinite pairs (missing observations) sit at and next to the block
// starts of 2, 3, 4 and 7 threads. The results must not depend on the thread count.
TEST_F(ThreadCount, LongSeriesInParallelBlocksMatchesOneThread) {
  constexpr int pairs = 140000;
  std::vector<double> y = drifting_series(2 * pairs + 1, 4242);
  y[2 * 100] = y[2 * 100 + 1] = 0.0;
  y[2 * 139990] = 1e-9;
  y[2 * 139990 + 1] = 0.0;
  y[2 * 12000 + 1] = std::numeric_limits<double>::quiet_NaN();
  for (int pair : {70000, 46667, 93333, 34999, 35000, 20000, 100000})
    y[2 * pair] = std::numeric_limits<double>::infinity();
  for (int m : {1, 2, 3}) {
    SCOPED_TRACE(m);
    omp_set_num_threads(1);
    const Call one = Call(y, m).run();
    EXPECT_EQ(one.zlog[100], std::log(0.25e-18));
    EXPECT_EQ(one.zlog[12000], std::log(0.25e-18));
    EXPECT_GT(one.loglik, -1e30);
    const std::vector<double> reference = series_bits(one);
    for (int threads : {2, 3, 4, 7}) {
      SCOPED_TRACE(threads);
      omp_set_num_threads(threads);
      expect_same_bits(series_bits(Call(y, m).run()), reference);
    }
  }
}

// Exactly tied log-likelihoods: with tau0 = -0 and dtau = 0 candidates 1-8 are -0 and 9-19 are +0,
// which give identical filter runs. The lowest candidate must win whatever the thread count.
TEST_F(ThreadCount, TieGoesToTheLowestCandidate) {
  const std::vector<double> y = drifting_series(300);
  for (int threads : {1, 2, 4, 8, 19}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    for (int repeat = 0; repeat < 5; ++repeat) {
      Call c(y, 1);
      c.igrid = 1;
      c.tau0 = -0.0;
      c.dtau = 0.0;
      c.run();
      ASSERT_GT(c.loglik, -1e30);
      EXPECT_EQ(c.tau2, 0.0);
      EXPECT_TRUE(std::signbit(c.tau2));
    }
  }
}

}  // namespace

// A stop asked by the poll hook, at its first call (in the search) or at its second (later in
// the call): loglik and aic are NaN, tau2, sigma2 and the per-pair outputs other than zlog
// untouched, on one thread and several, and the hook is not called again. A hook that never
// asks for a stop is shown the progress on the calling thread and changes no bit.
TEST_F(ThreadCount, StopAskedByThePollHook) {
  // The hook is called at most every 20 ms: the series is made longer until a run on four
  // threads is polled four times on this machine (the test needs two; the rest is a margin for
  // the variation between runs).
  std::vector<double> y;
  omp_set_num_threads(4);
  for (int n = 600000, calls = 0; calls < 4 && n <= 600000 * 32; n *= 2) {
    y = drifting_series(n, 4242);
    calls = poll_test::unstopped_calls([&] { Call(y, 3).run(); });
  }
  omp_set_num_threads(1);
  const std::vector<double> plain = series_bits(Call(y, 3).run());
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    const int calls = poll_test::unstopped_calls([&] {
      expect_same_bits(series_bits(Call(y, 3).run()), plain);
    });
    ASSERT_GE(calls, 2) << "the fixture runs for too short a time to be polled twice";
    // The second call, not a later one: how many calls a run sees depends on the machine's load.
    for (int stop_at : {1, 2}) {
      SCOPED_TRACE(stop_at);
      poll_test::PollHookScope stop(stop_at);
      Call c(y, 3);
      c.run();
      EXPECT_EQ(poll_test::record.calls, stop_at);
      EXPECT_TRUE(std::isnan(c.loglik) && std::isnan(c.aic));
      EXPECT_EQ(c.tau2, untouched);
      EXPECT_EQ(c.sigma2, untouched);
      for (const auto* v : {&c.varest, &c.ystd, &c.bands, &c.resid})
        for (double value : *v) ASSERT_EQ(value, untouched);
    }
  }
}
