// The grid filter's heavy-tailed and mixture observation laws against a brute-force lattice that
// shares no code with it (its own densities, one fixed window covering every level, a full
// matrix product a step), the t law's distribution function against closed forms, and the same
// bits at every thread count with a heavy-tailed observation law.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "grid/model.h"

namespace {

using quavlen::grid::LawChoice;
using quavlen::grid::Reason;
using quavlen::grid::TrendModel;
using quavlen::grid::TrendResult;
using quavlen::grid::run_trend_model;

using Density = std::function<double(double)>;

// A walk with two outliers.
std::vector<double> series() {
  std::vector<double> y(40);
  double level = 0.0;
  for (int t = 0; t < 40; ++t) {
    level += 0.25 * std::sin(2.1 * t);
    y[t] = level + 0.8 * std::cos(1.3 * t);
  }
  y[9] += 7.0;
  y[24] -= 6.0;
  return y;
}

// log p(y) with x(0) = 0 on the cells -12, -12 + d, ..., 20; a NaN observation is predicted over.
double brute(const std::vector<double>& y, const Density& kernel, const Density& observation) {
  const double d = 0.02;
  const int m = 1601;
  std::vector<double> x(m), f(m, 0.0), pred(m);
  for (int i = 0; i < m; ++i) x[i] = -12.0 + d * i;
  f[600] = 1.0;  // x = 0
  double ll = 0.0;
  // The kernel at each offset (i - j) d, once.
  std::vector<double> at(2 * m - 1);
  for (int k = 0; k < 2 * m - 1; ++k) at[k] = kernel((k - (m - 1)) * d) * d;
  for (double v : y) {
    double z = 0.0;
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s += f[j] * at[i - j + m - 1];
      pred[i] = std::isnan(v) ? s : s * observation(v - x[i]);
      z += pred[i];
    }
    for (int i = 0; i < m; ++i) f[i] = pred[i] / z;
    if (!std::isnan(v)) ll += std::log(z);
  }
  return ll;
}

double gauss(double e, double v) { return std::exp(-e * e / (2 * v)) / std::sqrt(2 * M_PI * v); }

// The Student-t density of scale s and df degrees of freedom.
Density t_density(double s, double df) {
  const double c = std::tgamma((df + 1) / 2) / (std::tgamma(df / 2) * std::sqrt(df * M_PI) * s);
  return [s, df, c](double u) {
    const double z = u / s;
    return c * std::pow(1 + z * z / df, -(df + 1) / 2);
  };
}

const double kMissing = std::nan("");

TEST(ObservationLaws, LikelihoodsMatchABruteForceLattice) {
  const std::vector<double> y = series();
  struct Case {
    LawChoice law;
    Density density;
  };
  const std::vector<Case> cases = {
      {{"cauchy", {0.5}},
       [](double e) { return std::sqrt(0.5) / (M_PI * (0.5 + e * e)); }},
      {{"t", {0.7, 3.5}},
       [](double e) {
         const double s = std::sqrt(0.7), z = e / s;
         return std::tgamma(2.25) / (std::tgamma(1.75) * std::sqrt(3.5 * M_PI) * s) *
                std::pow(1 + z * z / 3.5, -2.25);
       }},
      {{"mixture", {0.6, 0.9, 20.0}},
       [](double e) { return 0.9 * gauss(e, 0.6) + 0.1 * gauss(e, 20.0); }},
  };
  const std::vector<std::pair<LawChoice, Density>> noises = {
      {{"normal", {0.09}}, [](double u) { return gauss(u, 0.09); }},
      {{"cauchy", {0.09}}, [](double u) { return 0.3 / (M_PI * (0.09 + u * u)); }},
      {{"t", {0.09, 3.0}}, t_density(0.3, 3.0)},
  };
  for (const auto& noise : noises) {
    for (const Case& c : cases) {
      TrendModel m;
      m.system = noise.first;
      m.init = {"zero", {}};
      m.observation = c.law;
      const TrendResult r = run_trend_model(y.data(), 40, m);
      ASSERT_EQ(r.reason, Reason::ok) << noise.first.name << " " << c.law.name;
      EXPECT_NEAR(r.loglik, brute(y, noise.second, c.density), 1e-4)
          << noise.first.name << " " << c.law.name;
    }
  }
}

TEST(SystemLaws, TNoiseAcrossMissingObservationsIsExact) {
  // Gaps of 1, 2 and 3 steps, which the k-step kernels cross: against the brute-force lattice
  // where its cells hold the law (4 degrees of freedom), and at 1 degree of freedom, whose
  // tails leave any such lattice, against the Cauchy law's kernels, which are exact at any k.
  std::vector<double> y = series();
  y[5] = kMissing;
  y[14] = y[15] = kMissing;
  y[30] = y[31] = y[32] = kMissing;
  const auto run = [&](const LawChoice& noise) {
    TrendModel m;
    m.system = noise;
    m.init = {"zero", {}};
    m.observation = {"normal", {0.6}};
    const TrendResult r = run_trend_model(y.data(), 40, m);
    EXPECT_EQ(r.reason, Reason::ok) << noise.name;
    return r.loglik;
  };
  EXPECT_NEAR(run({"t", {0.09, 4.0}}),
              brute(y, t_density(0.3, 4.0), [](double e) { return gauss(e, 0.6); }), 1e-4);
  EXPECT_NEAR(run({"t", {0.09, 1.0}}), run({"cauchy", {0.09}}), 5e-4);
}

TEST(ObservationLaws, TDistributionFunctionMatchesClosedForms) {
  // df 1 is the Cauchy law, df 2 has P(T <= z) = 1/2 + z / (2 sqrt(2 + z^2)); the filter's PIT
  // of a single observation from a point start is the law's distribution function.
  for (double e : {-30.0, -2.5, -0.3, 0.0, 0.7, 4.0, 1e3}) {
    for (double df : {1.0, 2.0}) {
      TrendModel m;
      m.init = {"zero", {}};
      m.system = {"normal", {0.0}};
      m.observation = {"t", {1.0, df}};
      m.summaries = true;
      const TrendResult r = run_trend_model(&e, 1, m);
      ASSERT_EQ(r.reason, Reason::ok);
      const double want = df == 1.0 ? 0.5 + std::atan(e) / M_PI
                                    : 0.5 + e / (2.0 * std::sqrt(2.0 + e * e));
      EXPECT_NEAR(r.pit[0], want, 1e-12) << e << " " << df;
    }
  }
}

TEST(ObservationLaws, DomainAndThreadCounts) {
  const std::vector<double> y = series();
  // Outside the domain: a t law without degrees of freedom, a mixture probability above 1.
  TrendModel bad;
  bad.system = {"normal", {0.1}};
  bad.observation = {"t", {1.0, 0.0}};
  EXPECT_EQ(run_trend_model(y.data(), 40, bad).reason, Reason::outside_domain);
  bad.observation = {"mixture", {1.0, 1.5, 1.0}};
  EXPECT_EQ(run_trend_model(y.data(), 40, bad).reason, Reason::outside_domain);

  TrendModel m;
  m.system = {"cauchy", {0.05}};
  m.observation = {"t", {0.6, 3.0}};
  m.summaries = true;
  m.lag = 5;
  omp_set_num_threads(1);
  const TrendResult one = run_trend_model(y.data(), 40, m);
  ASSERT_EQ(one.reason, Reason::ok);
  for (int threads : {2, 7}) {
    omp_set_num_threads(threads);
    const TrendResult r = run_trend_model(y.data(), 40, m);
    EXPECT_EQ(std::memcmp(&r.loglik, &one.loglik, sizeof(double)), 0) << threads;
    EXPECT_EQ(std::memcmp(r.smoothed.quantiles.data(), one.smoothed.quantiles.data(),
                          one.smoothed.quantiles.size() * sizeof(double)),
              0)
        << threads;
  }
  omp_set_num_threads(1);
}

}  // namespace
