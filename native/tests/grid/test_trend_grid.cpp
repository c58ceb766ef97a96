// The grid filter of the trend model: the same bits at every thread count, the normal model's
// exact Kalman likelihood, the failure reasons, and the quantile summary of lattice masses.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "grid/grid.h"
#include "grid/model.h"

namespace {

using quavlen::grid::Reason;
using quavlen::grid::LawChoice;
using quavlen::grid::TrendModel;
using quavlen::grid::TrendResult;
using quavlen::grid::run_trend_model;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> walk(int n, double jump_at, double jump) {
  std::vector<double> y(n);
  double level = 0.0;
  for (int t = 0; t < n; ++t) {
    level += 0.3 * std::sin(1.7 * t) + (t == jump_at ? jump : 0.0);
    y[t] = level + std::cos(2.3 * t);
  }
  return y;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The log-likelihood of the local level model with x(0) = 0, by the Kalman filter.
double kalman_zero_start(const std::vector<double>& y, double obsvar, double sysvar) {
  double a = 0.0, p = 0.0, ll = 0.0;
  for (double v : y) {
    p += sysvar;
    if (std::isnan(v)) continue;
    const double f = p + obsvar, e = v - a;
    ll += -0.5 * (std::log(2.0 * M_PI * f) + e * e / f);
    a += p / f * e;
    p -= p * p / f;
  }
  return ll;
}

TEST(TrendGrid, ResultsDoNotDependOnTheThreadCount) {
  std::vector<double> y = walk(3000, 1500, 40.0);
  y[10] = y[11] = y[2999] = kNaN;
  const std::vector<LawChoice> laws = {
      {"cauchy", {0.05}}, {"mixture", {0.05, 0.9, 30.0}}, {"t", {0.05, 2.5}}};
  for (const LawChoice& law : laws) {
    for (long lag : {-1L, 7L}) {
      TrendModel m;
      m.system = law;
      m.observation = {"normal", {1.0}};
      m.summaries = true;
      m.lag = lag;
      omp_set_num_threads(1);
      const TrendResult one = run_trend_model(y.data(), static_cast<std::int64_t>(y.size()), m);
      ASSERT_EQ(one.reason, Reason::ok);
      for (int threads : {2, 3, 7, 16}) {
        omp_set_num_threads(threads);
        const TrendResult r = run_trend_model(y.data(), static_cast<std::int64_t>(y.size()), m);
        EXPECT_TRUE(std::memcmp(&r.loglik, &one.loglik, sizeof(double)) == 0) << threads;
        EXPECT_TRUE(same_bits(r.smoothed.quantiles, one.smoothed.quantiles)) << threads;
        EXPECT_TRUE(same_bits(r.filtered.mean, one.filtered.mean)) << threads;
        EXPECT_TRUE(same_bits(r.pit, one.pit)) << threads;
      }
    }
  }
  omp_set_num_threads(1);
}

TEST(TrendGrid, NormalNoiseGivesTheKalmanLikelihood) {
  // A jump of 20 observation sd, which a kernel of 1 or 5 observation sd follows.
  for (double sysvar : {1.0, 25.0, 0.01}) {
    std::vector<double> y = walk(200, sysvar >= 1.0 ? 120 : -1, 30.0);
    y[5] = y[6] = kNaN;
    TrendModel m;
    m.system = {"normal", {sysvar}};
    m.observation = {"normal", {2.0}};
    m.init = {"zero", {}};
    const double want = kalman_zero_start(y, 2.0, sysvar);
    const TrendResult r = run_trend_model(y.data(), static_cast<std::int64_t>(y.size()), m);
    ASSERT_EQ(r.reason, Reason::ok);
    EXPECT_NEAR(r.loglik, want, 1e-8 * std::fabs(want)) << sysvar;
  }
}

TEST(TrendGrid, FailuresComeWithTheirReason) {
  const std::vector<double> y = walk(50, -1, 0.0);
  const auto run = [&](TrendModel m) {
    return run_trend_model(y.data(), static_cast<std::int64_t>(y.size()), m);
  };
  TrendModel bad;
  bad.observation = {"normal", {-1.0}};
  TrendModel unknown;
  unknown.system = {"laplace", {1.0}};
  TrendModel mixprob;
  mixprob.system = {"mixture", {0.0, 1.5, 0.0}};
  // A row's parameter vector of another length than the row declares.
  TrendModel short_vector;
  short_vector.system = {"mixture", {0.0, 0.5}};
  TrendModel long_vector;
  long_vector.init = {"zero", {1.0}};
  TrendModel narrow;
  narrow.controls.max_cells = 3.0;
  for (const TrendModel& m : {bad, unknown, mixprob, short_vector, long_vector}) {
    const TrendResult r = run(m);
    EXPECT_EQ(r.reason, Reason::outside_domain);
    EXPECT_EQ(r.loglik, -std::numeric_limits<double>::infinity());
  }
  EXPECT_EQ(run(narrow).reason, Reason::too_many_cells);
  // No observation: log-likelihood 0.
  const std::vector<double> none(4, kNaN);
  EXPECT_EQ(run_trend_model(none.data(), 4, TrendModel{}).loglik, 0.0);
  EXPECT_EQ(run_trend_model(nullptr, 0, TrendModel{}).loglik, 0.0);
}

TEST(Summarise, QuantilesOfSymmetricMassesAreSymmetric) {
  // Masses 1, 2, 1 on cells -1, 0, 1 of width 2: the median is 0, the mean 0, the sd sqrt(2).
  const double p[] = {0.25, 0.5, 0.25};
  double q[7], mean, sd;
  quavlen::grid::summarise(p, 3, 0.0, -1, 2.0, q, 1, &mean, &sd);
  EXPECT_DOUBLE_EQ(mean, 0.0);
  EXPECT_DOUBLE_EQ(sd, std::sqrt(2.0));
  EXPECT_NEAR(q[3], 0.0, 1e-15);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(q[j], -q[6 - j], 1e-12);
  // A single cell: its mass spread evenly over [x - h/2, x + h/2].
  const double one[] = {1.0};
  quavlen::grid::summarise(one, 1, 10.0, 0, 1.0, q, 1, &mean, &sd);
  EXPECT_NEAR(q[0], 9.5 + 0.0013, 1e-12);
  EXPECT_NEAR(q[6], 9.5 + 0.9987, 1e-12);
}

}  // namespace
