// The grid filter of the nonlinear benchmark model: the same bits at every thread count, the
// log-likelihood of one step against a quadrature written here, fixed lag 0 as the filter,
// the failure reasons.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "grid/nonlinear.h"

namespace {

using quavlen::grid::NonlinearProblem;
using quavlen::grid::Reason;
using quavlen::grid::TrendResult;
using quavlen::grid::run_nonlinear;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A deterministic series on the model's scale, with a missing value.
std::vector<double> series(int n) {
  std::vector<double> y(n);
  for (int t = 0; t < n; ++t) y[t] = 10.0 + 9.0 * std::sin(0.9 * t) + std::cos(3.1 * t);
  if (n > 5) y[5] = kNaN;
  return y;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TrendResult run(const std::vector<double>& y, double obsvar, double sysvar, bool summaries,
                std::int64_t lag) {
  NonlinearProblem p;
  p.y = y.data();
  p.n = static_cast<std::int64_t>(y.size());
  p.obsvar = obsvar;
  p.sysvar = sysvar;
  p.summaries = summaries;
  p.lag = lag;
  return run_nonlinear(p);
}

TEST(NonlinearGrid, SameBitsAtEveryThreadCount) {
  const std::vector<double> y = series(40);
  for (std::int64_t lag : {-1, 0, 6}) {
    omp_set_num_threads(1);
    const TrendResult one = run(y, 1.0, 10.0, true, lag);
    ASSERT_EQ(one.reason, Reason::ok);
    for (int threads : {2, 3, 7, 16}) {
      omp_set_num_threads(threads);
      const TrendResult r = run(y, 1.0, 10.0, true, lag);
      EXPECT_TRUE(std::memcmp(&r.loglik, &one.loglik, sizeof(double)) == 0) << threads;
      EXPECT_TRUE(same_bits(r.smoothed.quantiles, one.smoothed.quantiles)) << threads;
      EXPECT_TRUE(same_bits(r.filtered.mean, one.filtered.mean)) << threads;
      EXPECT_TRUE(same_bits(r.pit, one.pit)) << threads;
    }
  }
  omp_set_num_threads(1);
}

// One observation: p(y1) = integral of N(x; f(x0) + 8 cos 1.2, sysvar) N(y1; x^2 / 20, obsvar)
// over x and x0 ~ N(0, 5), by a plain double midpoint sum on fine steps.
TEST(NonlinearGrid, FirstStepMatchesAQuadrature) {
  const double y1 = 7.5, obsvar = 2.0, sysvar = 5.0;
  const double pi = 3.14159265358979323846;
  const double dx0 = 0.002, dx = 0.01;
  std::vector<double> pred;
  double like = 0.0;
  for (double x = -60.0; x <= 60.0; x += dx) {
    double p = 0.0;
    for (double x0 = -15.0; x0 <= 15.0; x0 += dx0) {
      const double mu = 0.5 * x0 + 25.0 * x0 / (1.0 + x0 * x0) + 8.0 * std::cos(1.2);
      p += std::exp(-x0 * x0 / 10.0) / std::sqrt(10.0 * pi) *
           std::exp(-(x - mu) * (x - mu) / (2.0 * sysvar)) / std::sqrt(2.0 * pi * sysvar) * dx0;
    }
    const double e = y1 - x * x / 20.0;
    like += p * std::exp(-e * e / (2.0 * obsvar)) / std::sqrt(2.0 * pi * obsvar) * dx;
  }
  const TrendResult r = run({y1}, obsvar, sysvar, false, -1);
  ASSERT_EQ(r.reason, Reason::ok);
  EXPECT_NEAR(r.loglik, std::log(like), 1e-4);
}

TEST(NonlinearGrid, LagZeroIsTheFilter) {
  const std::vector<double> y = series(30);
  const TrendResult r = run(y, 1.0, 10.0, true, 0);
  ASSERT_EQ(r.reason, Reason::ok);
  EXPECT_TRUE(same_bits(r.smoothed.quantiles, r.filtered.quantiles));
  EXPECT_TRUE(std::isnan(r.pit[5]));
  // The last row of every smoothing is the filter's.
  const TrendResult full = run(y, 1.0, 10.0, true, -1);
  for (int j = 0; j < 7; ++j)
    EXPECT_EQ(full.smoothed.quantiles[29 + 30 * j], full.filtered.quantiles[29 + 30 * j]);
}

TEST(NonlinearGrid, FailuresSayWhy) {
  const std::vector<double> y = series(10);
  EXPECT_EQ(run(y, 0.0, 10.0, false, -1).reason, Reason::outside_domain);
  EXPECT_EQ(run(y, 1.0, kNaN, false, -1).reason, Reason::outside_domain);
  EXPECT_EQ(run({1.0, std::numeric_limits<double>::infinity()}, 1.0, 1.0, false, -1).reason,
            Reason::outside_domain);
  EXPECT_EQ(run(y, 1e-16, 10.0, false, -1).reason, Reason::too_many_cells);
  const TrendResult far = run({200.0}, 1.0, 10.0, true, -1);
  // An observation far beyond the state's reach: the log-domain step still finds its mass.
  EXPECT_EQ(far.reason, Reason::ok);
  EXPECT_TRUE(std::isfinite(far.loglik));
  EXPECT_TRUE(run({}, 1.0, 10.0, true, -1).loglik == 0.0);
}

}  // namespace
