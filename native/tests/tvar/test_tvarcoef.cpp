// Per-block AR and PARCOR coefficients from the smoothed state.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linalg/linalg.h"
#include "tvar/tvar.h"

namespace {

// k = 1: the PARCOR is the coefficient, limited to [-0.95, 0.95]; +-Inf is limited, NaN passes.
TEST(TvarCoefficients, FirstOrderIsClampedCoefficient) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> in = {0.5, 0.95, 0.99, -0.99, -0.95, inf, -inf, 0.0};
  const std::vector<double> out = {0.5, 0.95, 0.95, -0.95, -0.95, 0.95, -0.95, 0.0};
  const int nb = static_cast<int>(in.size());
  std::vector<double> arcoef(nb), parcor(nb);
  quavlen::tvar::tvarcoef(in.data(), nb, 1, 1, 1, arcoef.data(), parcor.data());
  EXPECT_EQ(parcor, out);
  EXPECT_EQ(arcoef, out);

  const double nan_state[1] = {std::nan("")};
  double a = 0.0, p = 0.0;
  quavlen::tvar::tvarcoef(nan_state, 1, 1, 1, 1, &a, &p);
  EXPECT_TRUE(std::isnan(a));
  EXPECT_TRUE(std::isnan(p));
}

// The coefficients are read from the first component of each sub-state (m = 2 here), and a
// PARCOR beyond the limit rebuilds the AR coefficients from the limited PARCOR.
TEST(TvarCoefficients, LimitedParcorRebuildsTheArModel) {
  const double parcor_true[2] = {0.99, 0.3};
  double ar_true[2];
  quavlen::linalg::par2ar(parcor_true, 2, ar_true);
  // Two blocks, K = 4: block 1 has the limited model, block 2 an inner one.
  const double xss[8] = {ar_true[0], 11.0, ar_true[1], 12.0, 0.4, 13.0, 0.2, 14.0};
  double arcoef[4], parcor[4];
  quavlen::tvar::tvarcoef(xss, 2, 4, 2, 2, arcoef, parcor);
  EXPECT_EQ(parcor[0], 0.95);
  EXPECT_NEAR(parcor[1], 0.3, 1e-14);
  const double limited[2] = {0.95, parcor[1]};
  double rebuilt[2];
  quavlen::linalg::par2ar(limited, 2, rebuilt);
  EXPECT_EQ(arcoef[0], rebuilt[0]);
  EXPECT_EQ(arcoef[1], rebuilt[1]);
  EXPECT_EQ(parcor[2], 0.5);  // (0.4, 0.2) -> (0.5, 0.2)
  EXPECT_EQ(parcor[3], 0.2);
  EXPECT_NEAR(arcoef[2], 0.4, 1e-15);
  EXPECT_NEAR(arcoef[3], 0.2, 1e-15);
}

}  // namespace
