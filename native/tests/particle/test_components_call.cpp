#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/poll.h"
#include "particle/components_model.h"
#include "random/random.h"
#include "random/generator_snapshot.h"

namespace {

namespace particle = quavlen::particle;
namespace snap = quavlen::test;

using Matrix = std::vector<std::vector<double>>;

// A lag that reaches past every series below: smoothing over the whole series.
constexpr std::int64_t kWholeSeries = INT32_MAX;

Matrix zeros(int n, int m) { return Matrix(n, std::vector<double>(m, 0.0)); }
Matrix product(const Matrix& a, const Matrix& b) {
  Matrix c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b[0].size(); ++j)
      for (std::size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
Matrix transpose(const Matrix& a) {
  Matrix t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
// Gauss-Jordan inverse with partial pivoting, for the well-conditioned covariances below.
Matrix inverse(Matrix a) {
  const int n = static_cast<int>(a.size());
  Matrix b = zeros(n, n);
  for (int i = 0; i < n; ++i) b[i][i] = 1.0;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    const double d = a[c][c];
    for (int j = 0; j < n; ++j) {
      a[c][j] /= d;
      b[c][j] /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        b[r][j] -= f * b[c][j];
      }
    }
  }
  return b;
}

// The basic structural model with trend 2 and period 4 written out as dense matrices, filtered
// by the textbook Kalman filter and smoothed by the Rauch-Tung-Striebel recursion (a matrix
// inverse per step): nothing shared with the library's structured Durbin-Koopman code.
struct ReferenceFit {
  double loglik = 0.0;
  std::vector<double> level, level_var, seasonal;
  std::vector<double> pit, predicted;  // the one-step predictive law at each y(t) (NaN: missing)
};
ReferenceFit exact_bsm(const std::vector<double>& y, const double* variances, const double* a0,
                    const double* p0) {
  const int m = 5, n = static_cast<int>(y.size());
  Matrix t = zeros(m, m), q = zeros(m, m);
  t[0][0] = t[0][1] = t[1][1] = 1.0;
  t[2][2] = t[2][3] = t[2][4] = -1.0;
  t[3][2] = t[4][3] = 1.0;
  q[0][0] = variances[1];
  q[1][1] = variances[2];
  q[2][2] = variances[3];
  const double z[m] = {1, 0, 1, 0, 0};
  Matrix a = zeros(m, 1), p = zeros(m, m);
  for (int i = 0; i < m; ++i) {
    a[i][0] = a0[i];
    for (int j = 0; j < m; ++j) p[i][j] = p0[i + m * j];
  }
  std::vector<Matrix> ap, pp, af, pf;
  ReferenceFit r;
  for (int s = 0; s < n; ++s) {
    a = product(t, a);
    p = product(product(t, p), transpose(t));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) p[i][j] += q[i][j];
    ap.push_back(a);
    pp.push_back(p);
    if (!std::isnan(y[s])) {
      double f = variances[0], e = y[s];
      std::vector<double> g(m, 0.0);
      for (int i = 0; i < m; ++i) {
        e -= z[i] * a[i][0];
        for (int j = 0; j < m; ++j) g[i] += p[i][j] * z[j];
      }
      for (int i = 0; i < m; ++i) f += z[i] * g[i];
      r.loglik += -0.5 * (std::log(2.0 * M_PI) + std::log(f) + e * e / f);
      r.pit.push_back(0.5 * std::erfc(-e / std::sqrt(2.0 * f)));
      r.predicted.push_back(y[s] - e);
      for (int i = 0; i < m; ++i) a[i][0] += g[i] * e / f;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) p[i][j] -= g[i] * g[j] / f;
    } else {
      r.pit.push_back(std::numeric_limits<double>::quiet_NaN());
      r.predicted.push_back(std::numeric_limits<double>::quiet_NaN());
    }
    af.push_back(a);
    pf.push_back(p);
  }
  Matrix as = af[n - 1], ps = pf[n - 1];
  r.level.assign(n, 0.0);
  r.level_var.assign(n, 0.0);
  r.seasonal.assign(n, 0.0);
  for (int s = n - 1; s >= 0; --s) {
    if (s < n - 1) {
      const Matrix j = product(product(pf[s], transpose(t)), inverse(pp[s + 1]));
      Matrix da = as, dp = ps;
      for (int i = 0; i < m; ++i) {
        da[i][0] -= ap[s + 1][i][0];
        for (int k = 0; k < m; ++k) dp[i][k] -= pp[s + 1][i][k];
      }
      const Matrix ja = product(j, da), jp = product(product(j, dp), transpose(j));
      for (int i = 0; i < m; ++i) {
        as[i][0] = af[s][i][0] + ja[i][0];
        for (int k = 0; k < m; ++k) ps[i][k] = pf[s][i][k] + jp[i][k];
      }
    }
    r.level[s] = as[0][0];
    r.level_var[s] = ps[0][0];
    r.seasonal[s] = as[2][0];
  }
  return r;
}

std::vector<double> seasonal_series(int n, int shift_at) {
  std::vector<double> y(n);
  const double season[4] = {2, 1, -1, -2};
  for (int s = 0; s < n; ++s)
    y[s] = 0.05 * s + season[s % 4] + std::sin(1.3 * s) * 0.4 + (s >= shift_at ? 5.0 : 0.0);
  return y;
}

class ComponentsCall : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = omp_get_max_threads();
    saved_ = snap::save_generator();
    snap::set_normal_cache({});
  }
  void TearDown() override {
    omp_set_num_threads(threads_);
    snap::restore_generator(saved_);
  }

 private:
  int threads_ = 1;
  snap::GeneratorSnapshot saved_;
};

struct CallResult {
  double loglik = 0.0;
  std::vector<double> mean, var, final_mean, final_cov, pit, predicted;
};

CallResult run(const particle::ComponentsCall& c) {
  const int m = particle::state_dimension(c.trend, c.period);
  CallResult r;
  r.mean.assign(3 * c.nobs * c.nsmooth, -7.0);
  r.var.assign(3 * c.nobs * c.nsmooth, -7.0);
  r.final_mean.assign(m * c.npart, -7.0);
  r.final_cov.assign(m * m * c.npart, -7.0);
  r.pit.assign(c.nobs, -7.0);
  r.predicted.assign(c.nobs, -7.0);
  snap::set_normal_cache({});  // every run from an empty cache, as the .Call entry starts
  particle::run_components_call(c, {&r.loglik, r.mean.data(), r.var.data(), r.final_mean.data(),
                                    r.final_cov.data(), r.pit.data(), r.predicted.data()});
  return r;
}

// With normal laws every particle is the exact Kalman filter: the log-likelihood, the smoothed
// level and seasonal, and the level's smoothed variance are those of the dense reference, with
// a missing value among the data.
TEST_F(ComponentsCall, NormalLawsAreTheExactKalmanFilterAndSmoother) {
  std::vector<double> y = seasonal_series(40, 1000);
  y[17] = std::numeric_limits<double>::quiet_NaN();
  const double variances[4] = {0.3, 0.2, 0.01, 0.05};
  const int laws[4] = {0, 0, 0, 0};
  double parameters[12] = {};
  for (int k = 0; k < 4; ++k) parameters[3 * k] = variances[k];
  const double a0[5] = {y[0], 0, 0, 0, 0};
  double p0[25] = {};
  for (int i = 0; i < 5; ++i) p0[i * 6] = 10.0;
  p0[1] = p0[5] = 1.0;
  const particle::ComponentsCall call{y.data(), 40, 2, 4, laws, parameters, a0, p0, 3, 2, 7,
                                      kWholeSeries};
  const CallResult got = run(call);
  const ReferenceFit want = exact_bsm(y, variances, a0, p0);
  EXPECT_NEAR(got.loglik, want.loglik, 1e-9);
  // The one-step predictive law: Phi of the Kalman innovation and the predicted observation.
  for (int s = 0; s < 40; ++s) {
    if (s == 17) {
      EXPECT_TRUE(std::isnan(got.pit[s]) && std::isnan(got.predicted[s]));
      continue;
    }
    EXPECT_NEAR(got.pit[s], want.pit[s], 1e-10) << s;
    EXPECT_NEAR(got.predicted[s], want.predicted[s], 1e-8) << s;
  }
  for (int s = 0; s < 40; ++s) {
    for (int lineage = 0; lineage < 2; ++lineage) {
      const int base = 3 * 40 * lineage;
      EXPECT_NEAR(got.mean[base + s], want.level[s], 1e-8) << s;
      EXPECT_NEAR(got.var[base + s], want.level_var[s], 1e-8) << s;
      EXPECT_NEAR(got.mean[base + 80 + s], want.seasonal[s], 1e-8) << s;
    }
  }
}

// Heavy-tailed laws (Cauchy level, mixture slope, t seasonal; normal and t observations) on
// clouds over several chunks, smoothed over the whole series and with a fixed lag (lineages
// enough for the smoothing to take several threads): the same bits on every thread count.
TEST_F(ComponentsCall, SameBitsOnEveryThreadCount) {
  const std::vector<double> y = seasonal_series(30, 15);
  const double a0[13] = {y[0]};
  std::vector<double> p0(13 * 13, 0.0);
  for (int i = 0; i < 13; ++i) p0[i * 14] = 100.0;
  for (auto [obs, lag] : {std::pair<int, std::int64_t>{0, kWholeSeries}, {2, kWholeSeries},
                          {2, 12}}) {
    const int laws[4] = {obs, 1, 3, 2};
    const double parameters[12] = {0.1, 3.0, 0.0, 0.01, 0, 0, 0.001, 0.9, 0.1, 0.01, 5.0, 0};
    CallResult first;
    for (int threads : {1, 2, 5, 8}) {
      omp_set_num_threads(threads);
      const particle::ComponentsCall call{y.data(), 30, 2, 12, laws, parameters, a0,
                                          p0.data(), 2500, 16, 11, lag};
      const CallResult r = run(call);
      ASSERT_TRUE(std::isfinite(r.loglik));
      if (threads == 1) {
        first = r;
        continue;
      }
      EXPECT_EQ(std::memcmp(&r.loglik, &first.loglik, sizeof(double)), 0) << threads;
      EXPECT_EQ(r.mean, first.mean) << threads;
      EXPECT_EQ(r.var, first.var) << threads;
      EXPECT_EQ(r.final_mean, first.final_mean) << threads;
      EXPECT_EQ(r.final_cov, first.final_cov) << threads;
      EXPECT_EQ(r.pit, first.pit) << threads;
      EXPECT_EQ(r.predicted, first.predicted) << threads;
    }
  }
}

// A Cauchy level follows a shift of 5 within a step; the smoothed level of a normal law of the
// same squared scale cannot.
TEST_F(ComponentsCall, CauchyLevelFollowsAShift) {
  const std::vector<double> y = seasonal_series(48, 24);
  const double a0[4] = {y[0], 0, 0, 0};
  double p0[16] = {};
  for (int i = 0; i < 4; ++i) p0[i * 5] = 100.0;
  double jumps[2];
  for (int law : {0, 1}) {
    const int laws[4] = {0, law, 0, 0};
    const double parameters[12] = {0.1, 0, 0, 0.001, 0, 0, 0, 0, 0, 0.001, 0, 0};
    const particle::ComponentsCall call{y.data(), 48, 1, 4, laws, parameters, a0, p0, 2000, 20, 3,
                                        kWholeSeries};
    const CallResult r = run(call);
    double before = 0, after = 0;
    for (int l = 0; l < 20; ++l) {
      before += r.mean[3 * 48 * l + 23] / 20;
      after += r.mean[3 * 48 * l + 24] / 20;
    }
    jumps[law] = after - before;
  }
  EXPECT_LT(jumps[0], 1.0);
  EXPECT_GT(jumps[1], 4.0);
}

// The fixed-lag smoother's value at t is that of the whole-series smoother of the series cut
// after t + lag, with the same seed (the filter draws the same variates up to there): heavy-tailed
// laws, so that the particles differ and a window started from the wrong kept cloud, the wrong
// particle in it or the wrong step would show. Lag 0 is the filter; a missing value inside.
TEST_F(ComponentsCall, FixedLagIsTheWholeSmootherOfTheSeriesCutAfterTheLag) {
  std::vector<double> y = seasonal_series(26, 13);
  y[9] = std::numeric_limits<double>::quiet_NaN();
  const int n = static_cast<int>(y.size()), nsmooth = 3;
  const double a0[5] = {y[0]};
  double p0[25] = {};
  for (int i = 0; i < 5; ++i) p0[i * 6] = 100.0;
  const int laws[4] = {2, 1, 3, 0};
  const double parameters[12] = {0.1, 4.0, 0, 0.01, 0, 0, 0.001, 0.8, 0.1, 0.01, 0, 0};
  for (std::int64_t lag : {0, 1, 5}) {
    const particle::ComponentsCall call{y.data(), n, 2, 4, laws, parameters, a0, p0, 300,
                                        nsmooth, 21, lag};
    const CallResult fixed = run(call);
    ASSERT_TRUE(std::isfinite(fixed.loglik));
    for (int t = 0; t < n; ++t) {
      particle::ComponentsCall cut = call;
      cut.nobs = std::min<std::int64_t>(t + lag + 1, n);
      cut.lag = kWholeSeries;
      const CallResult whole = run(cut);
      for (int l = 0; l < nsmooth; ++l)
        for (int o = 0; o < 3; ++o) {
          const std::int64_t at = t + n * (o + 3 * l), at_cut = t + cut.nobs * (o + 3 * l);
          EXPECT_EQ(fixed.mean[at], whole.mean[at_cut]) << lag << " " << t << " " << o;
          EXPECT_EQ(fixed.var[at], whole.var[at_cut]) << lag << " " << t << " " << o;
        }
    }
  }
}

// The poll hook is asked during the smoothing of the lineages too: a hook that asks for a stop
// once the filter's steps are done stops the call there, with NaN, the final cloud untouched and
// the generator as before, and the next call gives the bits of one that no stop preceded; a hook
// that never stops changes no bit.
double filter_units = 0.0;
bool polls_seen_smoothing = false;
bool stop_when_smoothing(double done, double) {
  if (done > filter_units) polls_seen_smoothing = true;
  return done > filter_units;
}
bool never_stop(double, double) { return false; }

TEST_F(ComponentsCall, PollHookStopsTheSmoothing) {
  // Smoothing 160 lineages over 400 steps in 25 dimensions takes about 0.2 s on one thread, the
  // filter's steps about 0.1 s: several times the poller's interval each.
  const std::vector<double> y = seasonal_series(400, 200);
  const int m = particle::state_dimension(2, 24);
  std::vector<double> a0(m, 0.0), p0(m * m, 0.0);
  a0[0] = y[0];
  for (int i = 0; i < m; ++i) p0[i * (m + 1)] = 100.0;
  const int laws[4] = {0, 1, 0, 0};
  const double parameters[12] = {0.1, 0, 0, 0.01, 0, 0, 0.001, 0, 0, 0.01, 0, 0};
  const particle::ComponentsCall call{y.data(), 400, 2, 24, laws, parameters, a0.data(),
                                      p0.data(), 160, 160, 5, kWholeSeries};
  filter_units = 400.0 * 160.0;
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    const CallResult plain = run(call);
    quavlen::set_poll_hook(never_stop);
    const CallResult polled = run(call);
    quavlen::set_poll_hook(nullptr);
    EXPECT_EQ(std::memcmp(&polled.loglik, &plain.loglik, sizeof(double)), 0);
    EXPECT_EQ(polled.mean, plain.mean);
    EXPECT_EQ(polled.final_cov, plain.final_cov);

    int seed = 9;
    quavlen::random::initseed(&seed);
    const snap::GeneratorSnapshot before = snap::save_generator();
    polls_seen_smoothing = false;
    quavlen::set_poll_hook(stop_when_smoothing);
    const CallResult stopped = run(call);
    quavlen::set_poll_hook(nullptr);
    EXPECT_TRUE(polls_seen_smoothing) << threads;
    EXPECT_TRUE(std::isnan(stopped.loglik)) << threads;
    for (double v : stopped.final_cov) ASSERT_EQ(v, -7.0);
    EXPECT_TRUE(snap::generator_engine() == snap::as_engine(before.generator)) << threads;
    const CallResult after = run(call);
    EXPECT_EQ(std::memcmp(&after.loglik, &plain.loglik, sizeof(double)), 0) << threads;
    EXPECT_EQ(after.mean, plain.mean) << threads;
  }
}

// Out of the domain nothing is written but a NaN log-likelihood, and no storage is reported.
TEST_F(ComponentsCall, OutOfDomainWritesOnlyNaN) {
  const std::vector<double> y = seasonal_series(10, 100);
  const double a0[2] = {0, 0}, p0[4] = {1, 0, 0, 1};
  const double good[12] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
  const int normal[4] = {0, 0, 0, 0};
  const particle::ComponentsCall base{y.data(), 10, 2, 1, normal, good, a0, p0, 4, 2, 1, 3};
  ASSERT_GT(particle::components_call_storage(base, 2), 0u);
  std::vector<particle::ComponentsCall> bad(8, base);
  bad[0].trend = 3;
  bad[1].period = 0;
  bad[2].npart = 0;
  bad[3].nsmooth = 5;
  const int unknown[4] = {0, particle::kComponentLawCount, 0, 0};
  bad[4].laws = unknown;
  const double negative[12] = {1, 0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0};
  bad[5].parameters = negative;
  const double infinite_p0[4] = {1, 0, 0, INFINITY};
  bad[6].p0 = infinite_p0;
  const int t_law[4] = {2, 0, 0, 0};  // t with 0 degrees of freedom
  bad[7].laws = t_law;
  bad.push_back(base);
  bad.back().lag = -1;
  for (const auto& c : bad) {
    EXPECT_EQ(particle::components_call_storage(c, 2), 0u);
    const CallResult r = run(c);
    EXPECT_TRUE(std::isnan(r.loglik));
    for (double v : r.mean) EXPECT_EQ(v, -7.0);
  }
}

}  // namespace
