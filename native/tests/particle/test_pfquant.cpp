#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "particle/particle.h"
#include "particle/pfquant.h"

namespace {

using quavlen::particle::pfquant;

constexpr double kP[7] = {0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987};

std::vector<double> quantiles(const std::vector<double>& x, double lower, double upper) {
  std::vector<double> q(7);
  pfquant(x.data(), static_cast<std::int64_t>(x.size()), q.data(), lower, upper);
  return q;
}

// A cloud inside one bin i (1-based) spreads the quantiles over that bin by probability.
double in_bin(int i, double p, double lower, double h) {
  return (p * h) / 1.0 + ((i - 1) * h + lower);
}

TEST(Pfquant, CloudInsideOneBinSpreadsOverThatBin) {
  const double lower = -5, upper = 5, h = 0.01;
  struct Case {
    std::vector<double> x;
    int bin;
  } cases[] = {
      {std::vector<double>(50, 0.123), 513},  // floor((0.123 + 5) / 0.01) + 1
      {{0.123}, 513},                         // one particle
      {std::vector<double>(9, -40.0), 1},     // wholly below the range
      {{-5.0, -5.0}, 1},                      // at lower exactly
      {std::vector<double>(4, 7.5), 1000},    // wholly above the range
      {{5.0}, 1000},                          // at upper exactly
      {{std::nan(""), std::nan("")}, 1},      // not a number counts in the first bin
  };
  for (const Case& c : cases) {
    const std::vector<double> q = quantiles(c.x, lower, upper);
    for (int k = 0; k < 7; ++k)
      EXPECT_NEAR(q[k], in_bin(c.bin, kP[k], lower, h), 1e-12) << "x0=" << c.x[0] << " k=" << k;
  }
}

TEST(Pfquant, EvenSplitPutsTheMedianAtTheLeftEdgeOfTheUpperBin) {
  // Over [0, 10), h = 0.01: half the particles in bin 6, half in bin 726, nothing between.
  std::vector<double> x;
  for (int j = 0; j < 6; ++j) x.push_back(j % 2 ? 0.055 : 7.255);
  const std::vector<double> q = quantiles(x, 0.0, 10.0);
  const double h = 0.01;
  // Bin 6 holds half the mass, so p < 0.5 interpolates over half a unit of F.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], (kP[k] * h) / 0.5 + 5 * h, 1e-12);
  EXPECT_NEAR(q[3], 725 * h, 1e-12);
  for (int k = 4; k < 7; ++k) EXPECT_NEAR(q[k], ((kP[k] - 0.5) * h) / 0.5 + 725 * h, 1e-12);
}

TEST(Pfquant, DegenerateRanges) {
  const std::vector<double> x = {1.0, 2.0, 3.0};
  for (double v : quantiles(x, 2.0, 2.0)) EXPECT_EQ(v, 2.0);  // h = 0
  for (double v : quantiles(x, std::nan(""), 4.0)) EXPECT_TRUE(std::isnan(v));
  // No particles: nothing is read and no bin qualifies.
  std::vector<double> q(7, 0.0);
  pfquant(nullptr, 0, q.data(), 0.0, 1.0);
  for (double v : q) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
