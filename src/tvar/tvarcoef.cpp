// Per-block AR and PARCOR coefficients from the smoothed state. Limiting every PARCOR to
// [-0.95, 0.95] and converting back keeps each reported AR model stationary.

#include <cstdint>

#include "linalg/linalg.h"
#include "tvar/tvar.h"

namespace quavlen::tvar {
namespace {

constexpr double parcor_limit = 0.95;

}  // namespace

// See tvar.h. A PARCOR of magnitude 1 in the step-down gives +-Inf or NaN; +-Inf is limited,
// NaN reaches both outputs.
void tvarcoef(const double* xss, int nblocks, int K, int k, int m, double* arcoef,
              double* parcor) {
  if (k <= 0) return;
  for (std::int64_t b = 0; b < nblocks; ++b) {
    double* a = arcoef + colmajor(0, b, k);
    double* p = parcor + colmajor(0, b, k);
    for (int l = 0; l < k; ++l) a[l] = xss[colmajor(std::int64_t{l} * m, b, K)];
    linalg::ar2par(a, k, p);
    for (int l = 0; l < k; ++l) {
      if (p[l] > parcor_limit)
        p[l] = parcor_limit;
      else if (p[l] < -parcor_limit)
        p[l] = -parcor_limit;
    }
    linalg::par2ar(p, k, a);
  }
}

}  // namespace quavlen::tvar
