#ifndef QUAVLEN_LINALG_LINALG_H
#define QUAVLEN_LINALG_LINALG_H

// Matrix and autoregression routines shared by the time-varying models.

namespace quavlen::linalg {

// Pivoted symmetric inversion, in place, of the n x n column-major matrix a (generalised inverse
// when a is singular). Defined in syminv.cpp.
void syminv(double* a, int n);

// Levinson step-up (PARCOR k -> AR a) and step-down (AR a -> PARCOR k) for
// y(t) = a(1) y(t-1) + ... + a(m) y(t-m) + e(t). Defined in arconv.cpp.
void par2ar(const double* k, int m, double* a);
void ar2par(const double* a, int m, double* k);

}  // namespace quavlen::linalg

#endif  // QUAVLEN_LINALG_LINALG_H
