// Levinson recursions between the partial autocorrelations (PARCOR) k(1..m) of an AR model
// y(t) = a(1) y(t-1) + ... + a(m) y(t-m) + e(t) and its coefficients a(1..m).
//
// Both recursions update a coefficient i together with its mirror j - i of the same order j, so
// the two new values are formed from old values held in locals; this needs no work vector and
// performs exactly the arithmetic of the textbook form that keeps the previous order in a second
// array.

#include "linalg/linalg.h"

namespace quavlen::linalg {

// Step-up. Order j takes k(j) as its last coefficient and a(i) = a_old(i) - a_old(j-i) k(j)
// below it. Every input is valid; NaN or +-Inf in k propagate by IEEE arithmetic. For m <= 0,
// a is not written. k and a must not overlap.
void par2ar(const double* k, int m, double* a) {
  if (m <= 0) return;
  a[0] = k[0];
  for (int j = 2; j <= m; ++j) {
    const double kj = k[j - 1];
    a[j - 1] = kj;
    for (int i = 1, mirror = j - 1; i <= mirror; ++i, --mirror) {
      const double lo = a[i - 1], hi = a[mirror - 1];
      a[i - 1] = lo - hi * kj;
      if (mirror != i) a[mirror - 1] = hi - lo * kj;
    }
  }
}

// Step-down. With x = k(j) the PARCOR of the current order j, the coefficients of order j - 1
// are s(i) = (k(j-i) x + k(i)) / (1 - x x); the self-paired middle element of an even order is
// formed as k(j/2) / (1 - x), which equals the general formula in exact arithmetic only. A stage
// with x = +-1 divides by zero and yields +-Inf or NaN; |x| > 1 is computed by the same formulas.
// For m <= 0, k is not written. a and k must not overlap.
void ar2par(const double* a, int m, double* k) {
  if (m <= 0) return;
  for (int i = 0; i < m; ++i) k[i] = a[i];
  for (int j = m; j >= 2; --j) {
    const double x = k[j - 1];
    for (int i = 1, mirror = j - 1; i <= mirror; ++i, --mirror) {
      const double lo = k[i - 1], hi = k[mirror - 1];
      if (mirror == i) {
        k[i - 1] = lo / (1.0 - x);
      } else {
        k[i - 1] = (hi * x + lo) / (1.0 - x * x);
        k[mirror - 1] = (lo * x + hi) / (1.0 - x * x);
      }
    }
  }
}

}  // namespace quavlen::linalg
