// Levinson step-up and step-down between PARCOR and AR coefficients.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "linalg/linalg.h"

namespace {

using quavlen::linalg::ar2par;
using quavlen::linalg::par2ar;

TEST(ArConversion, KnownPairs) {
  struct Case {
    std::vector<double> parcor, ar;
  };
  // Each step up to order m subtracts k(m) times the reversed lower-order coefficients. For parcor
  // (0.5, 0.2), the first coefficient is 0.5 - 0.2 * 0.5 = 0.4. In the last case, 0.65 - 0.2 *
  // (-0.3) = 0.71 and -0.3 - 0.2 * 0.65 = -0.43.
  const std::vector<Case> cases = {
      {{0.3}, {0.3}},
      {{-0.7}, {-0.7}},
      {{0.5, 0.2}, {0.4, 0.2}},
      // Order 2 of this model is (0.65, -0.3).
      {{0.5, -0.3, 0.2}, {0.71, -0.43, 0.2}},
  };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.ar.size());
    std::vector<double> a(m), k(m);
    par2ar(c.parcor.data(), m, a.data());
    ar2par(c.ar.data(), m, k.data());
    for (int i = 0; i < m; ++i) {
      EXPECT_NEAR(a[i], c.ar[i], 1e-15) << "m=" << m << " i=" << i;
      EXPECT_NEAR(k[i], c.parcor[i], 1e-15) << "m=" << m << " i=" << i;
    }
  }
}

// For an even order the self-paired middle coefficient is k(j/2) / (1 - x); the general formula
// (k x + k) / (1 - x^2) rounds 0.4 / 0.8 to 0.50000000000000011 instead of 0.5.
TEST(ArConversion, EvenOrderMiddleElementUsesItsOwnFormula) {
  const double a[2] = {0.4, 0.2};
  double k[2];
  ar2par(a, 2, k);
  // Exact comparison is needed: the two formulas differ by about 1.1e-16, which the 1e-15
  // tolerance used for the known pairs would hide.
  EXPECT_EQ(k[0], 0.5);
  EXPECT_EQ(k[1], 0.2);
}

// Partial autocorrelations of stationary AR models as computed by R's
// stats::ARMAacf(ar = a, lag.max = length(a), pacf = TRUE).
TEST(ArConversion, MatchesPartialAutocorrelationsOfR) {
  struct Case {
    std::vector<double> ar, pacf;
  };
  const std::vector<Case> cases = {
      {{0.6, -0.3, 0.2}, {0.47368421052631582, -0.18750000000000003, 0.20000000000000007}},
      {{0.5, -0.2, 0.1, 0.15},
       {0.43711843711843718, -0.14564031868956159, 0.17902813299232739, 0.14999999999999999}},
      {{1.2, -0.8, 0.3, -0.1, 0.05},
       {0.7053117648767171, -0.52723692623256013, 0.21295416653559432, -0.040100250626566573,
        0.050000000000000093}},
  };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.ar.size());
    std::vector<double> k(m);
    ar2par(c.ar.data(), m, k.data());
    // The reference values carry rounding of their own, such as 0.050000000000000093 for a last
    // coefficient of 0.05, so the tolerance is wider than for the known pairs.
    for (int i = 0; i < m; ++i) EXPECT_NEAR(k[i], c.pacf[i], 1e-13) << "m=" << m << " i=" << i;
  }
}

TEST(ArConversion, RoundTripOfStationaryModels) {
  std::mt19937_64 gen(20261222);
  // Keeping |k| within 0.9 holds each step-down divisor 1 - k^2 at 0.19 or more, so rounding
  // errors stay bounded enough for the 1e-11 check.
  std::uniform_real_distribution<double> unit(-0.9, 0.9);
  for (int m = 1; m <= 15; ++m) {
    std::vector<double> k(m), a(m), back(m);
    for (double& v : k) v = unit(gen);
    par2ar(k.data(), m, a.data());
    ar2par(a.data(), m, back.data());
    for (int i = 0; i < m; ++i) EXPECT_NEAR(back[i], k[i], 1e-11) << "m=" << m << " i=" << i;
    // The highest-order coefficient equals its PARCOR value without any arithmetic, so it must
    // match to the bit.
    EXPECT_EQ(a[m - 1], k[m - 1]);
  }
}

TEST(ArConversion, UnitParcorGivesNonFiniteValuesAndNonPositiveOrderWritesNothing) {
  // A last coefficient of 1 makes the step-down divisor zero, so k[0] becomes 0.5 / 0.
  const double a[2] = {0.5, 1.0};
  double k[2];
  ar2par(a, 2, k);
  EXPECT_FALSE(std::isfinite(k[0]));

  for (int m : {0, -1}) {
    const double in[1] = {0.5};
    // The -7.0 marker differs from the input 0.5, so even a plain copy into the output would show.
    double out[1] = {-7.0};
    par2ar(in, m, out);
    EXPECT_EQ(out[0], -7.0);
    ar2par(in, m, out);
    EXPECT_EQ(out[0], -7.0);
  }
}

}  // namespace
