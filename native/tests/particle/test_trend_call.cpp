#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "init/routines.h"
#include "particle/initial_laws.h"
#include "particle/noise_laws.h"
#include "particle/observation_laws.h"
#include "particle/trend_call.h"
#include "random/generator_snapshot.h"

namespace {

namespace particle = quavlen::particle;
namespace snap = quavlen::test;

std::vector<double> series(int n) {
  std::vector<double> y(n);
  for (int t = 0; t < n; ++t) y[t] = 0.2 * t + std::sin(0.7 * t) + (t == n / 2 ? 9.0 : 0.0);
  return y;
}

class TrendCall : public ::testing::Test {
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

// With normal observation errors the call is pfiltomp, for every law of the tables and on one
// and on several threads: the same bits, the noise parameters read from the front of pfiltomp's
// sysvar, mixprob, mixvar.
TEST_F(TrendCall, NormalObservationsGivePfiltompsBits) {
  const std::vector<double> y = series(15);
  const int nobs = 15, npart = 3001, lag = 4, seed = 5;
  const double obsvar = 0.7, pfiltomp_noise[] = {0.3, 0.6, 5.0}, initvar = 2, lower = -5,
               upper = 15;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    for (int noise = 0; noise < particle::NoiseLaws::size; ++noise) {
      for (int init = 0; init < particle::kInitialLawCount; ++init) {
        std::vector<double> want(nobs * 8, -1.0), got(nobs * 8, -1.0);
        double want_loglik = 0, got_loglik = 0;
        snap::set_normal_cache({});
        pfiltomp(y.data(), &nobs, &npart, &noise, &lag, &init, &obsvar, &pfiltomp_noise[0],
                 &pfiltomp_noise[1], &pfiltomp_noise[2], &initvar, &lower, &upper, &seed,
                 want.data(), &want_loglik);
        int count = 0;
        particle::with_law(particle::NoiseLaws{}, noise,
                           [&](auto law) { count = decltype(law)::type::parameters; });
        const particle::TrendCall call{y.data(), nobs,    npart,          lag,   noise,
                                       0,        init,    pfiltomp_noise, count, &obsvar,
                                       1,        initvar, lower,          upper, seed};
        snap::set_normal_cache({});
        particle::run_trend_call(call, got.data(), &got_loglik);
        EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0)
            << "noise " << noise << " init " << init << " threads " << threads;
        EXPECT_EQ(std::memcmp(&want_loglik, &got_loglik, sizeof(double)), 0);
      }
    }
  }
}

// Each observation law is a density with the spread it is written for, checked by sums over a
// fine lattice (midpoint rule): total mass 1, and a second moment (or, for the Cauchy law, the
// mass within one scale of 0, which is 1/2) written out from the law's parameters.
TEST(ObservationLaws, EachLawIsADensityOfItsSpread) {
  struct Check {
    std::vector<double> parameters;
    double half_width;     // of the lattice
    double second_moment;  // NaN: check the Cauchy half mass instead
  };
  const Check checks[] = {
      {{2.0}, 60.0, 2.0},
      {{2.0}, 4e5, std::nan("")},
      {{2.0, 5.0}, 3000.0, 2.0 * 5.0 / 3.0},
      {{1.0, 0.3, 16.0}, 200.0, 0.3 * 1.0 + 0.7 * 16.0},
  };
  static_assert(std::size(checks) == particle::ObservationLaws::size,
                "every observation law needs its check here");
  int law = 0;
  const auto check = [&](auto tag) {
    using Law = typename decltype(tag)::type;
    const Check& c = checks[law];
    ASSERT_EQ(static_cast<std::size_t>(Law::parameters), c.parameters.size());
    const Law density(c.parameters.data());
    const std::int64_t cells = 4000000;
    const double h = 2 * c.half_width / cells;
    double mass = 0, second = 0, within = 0;
    for (std::int64_t i = 0; i < cells; ++i) {
      const double e = -c.half_width + (i + 0.5) * h;
      const double f = density(e) * h;
      mass += f;
      second += e * e * f;
    }
    const double scale = std::sqrt(c.parameters[0]), hw = 2 * scale / 100000;
    for (int i = 0; i < 100000; ++i) within += density(-scale + (i + 0.5) * hw) * hw;
    EXPECT_NEAR(mass, 1.0, 2e-3) << "law " << law;
    if (std::isnan(c.second_moment))
      EXPECT_NEAR(within, 0.5, 1e-4) << "law " << law;
    else
      EXPECT_NEAR(second / c.second_moment, 1.0, 1e-2) << "law " << law;
    // Parameters outside the law's domain give NaN, not a number.
    std::vector<double> bad = c.parameters;
    bad[0] = -1.0;
    EXPECT_TRUE(std::isnan(Law(bad.data())(0.5))) << "law " << law;
  };
  for (; law < particle::ObservationLaws::size; ++law)
    ASSERT_TRUE(particle::with_law(particle::ObservationLaws{}, law, check));
}

// The log-likelihood of a heavy-tailed observation law against the exact one of the same model
// on a lattice: normal system noise, Cauchy or t observation errors, the uniform initial law
// over the data's range, a series with an outlier. The lattice filter shares no code with the
// library: its densities are written out here.
TEST_F(TrendCall, HeavyTailedObservationsMatchALatticeFilter) {
  const std::vector<double> y = series(20);
  const int nobs = 20;
  const double sysvar = 0.4, scale2 = 0.5, df = 3;
  const double pi = std::acos(-1.0);
  const std::function<double(double)> densities[] = {
      [&](double e) { return 1.0 / (pi * std::sqrt(scale2) * (1.0 + e * e / scale2)); },
      [&](double e) {
        return std::tgamma((df + 1) / 2) / (std::tgamma(df / 2) * std::sqrt(df * pi * scale2)) *
               std::pow(1.0 + e * e / (scale2 * df), -(df + 1) / 2);
      },
  };
  const int laws[] = {particle::law_position(particle::ObservationLaws{}, "cauchy"),
                      particle::law_position(particle::ObservationLaws{}, "t")};
  const double ymin = *std::min_element(y.begin(), y.end()),
               ymax = *std::max_element(y.begin(), y.end());
  for (int k = 0; k < 2; ++k) {
    // Lattice: cells of width h over the range widened by 8 units, prior uniform over the range.
    const int cells = 3000;
    const double lo = ymin - 8, h = (ymax - ymin + 16) / cells;
    std::vector<double> p(cells), next(cells);
    for (int i = 0; i < cells; ++i) {
      const double x = lo + (i + 0.5) * h;
      p[i] = x >= ymin && x <= ymax ? 1.0 : 0.0;
    }
    double exact = 0;
    for (int t = 0; t < nobs; ++t) {
      double total = 0;
      for (int i = 0; i < cells; ++i) total += p[i];
      for (int i = 0; i < cells; ++i) {
        const double xi = lo + (i + 0.5) * h;
        double s = 0;
        for (int j = 0; j < cells; ++j) {
          const double d = xi - (lo + (j + 0.5) * h);
          s += p[j] * std::exp(-d * d / (2 * sysvar));
        }
        next[i] = s / total * h / std::sqrt(2 * pi * sysvar);
      }
      double like = 0;
      for (int i = 0; i < cells; ++i) {
        next[i] *= densities[k](y[t] - (lo + (i + 0.5) * h));
        like += next[i];
      }
      exact += std::log(like);
      p = next;
    }
    const double noise[] = {sysvar}, observation[] = {scale2, df};
    const int uniform = [] {
      for (int i = 0; i < particle::kInitialLawCount; ++i)
        if (std::strcmp(particle::kInitialLaws[i].name, "uniform") == 0) return i;
      return -1;
    }();
    const particle::TrendCall call{y.data(),       nobs,    40000, 0,  0,
                                   laws[k],        uniform, noise, 1,  observation,
                                   k == 0 ? 1 : 2, 1.0,     -10,   30, 11};
    std::vector<double> quant(nobs * 8);
    double loglik = 0;
    particle::run_trend_call(call, quant.data(), &loglik);
    EXPECT_NEAR(loglik, exact, 0.1) << (k == 0 ? "cauchy" : "t");
  }
}

TEST_F(TrendCall, OutOfDomainTouchesNothingButLoglik) {
  const std::vector<double> y = series(5);
  const double noise[] = {1.0, 0.5, 2.0}, observation[] = {1.0, 4.0, 2.0};
  const particle::TrendCall good{y.data(), 5,           10, 1,   0, 0, 0, noise,
                                 1,        observation, 1,  1.0, 0, 1, 3};
  std::vector<particle::TrendCall> bad(8, good);
  bad[0].noise = particle::NoiseLaws::size;
  bad[1].observation = -1;
  bad[2].observation = particle::ObservationLaws::size;
  bad[3].init = particle::kInitialLawCount;
  bad[4].noise_count = 2;  // the normal law reads one
  bad[5].observation_count = 3;
  bad[6].lag = 6;
  bad[7].npart = 0;
  const std::mt19937_64 state = snap::generator_engine();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    std::vector<double> quant(40, -7.0);
    double loglik = 0;
    particle::run_trend_call(bad[i], quant.data(), &loglik);
    EXPECT_TRUE(std::isnan(loglik)) << i;
    for (double q : quant) EXPECT_EQ(q, -7.0) << i;
    EXPECT_TRUE(state == snap::generator_engine()) << i;
    particle::FilterStorage s{};
    EXPECT_FALSE(particle::trend_call_storage(bad[i], 2, &s)) << i;
  }
  EXPECT_EQ(particle::law_position(particle::ObservationLaws{}, "student"), -1);
  EXPECT_EQ(particle::law_position(particle::NoiseLaws{}, "mixture"), 2);
}

}  // namespace
