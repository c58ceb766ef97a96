// Kalman filter of the variance model: an m-dimensional state with one noise component and a
// scalar observation. Orders 1, 2 and 3 run through fixed-size instances of the same loops (the
// same operations in the same order, hence bit-identical results) so that the compiler can keep
// the state in registers; other orders use the caller's work storage.

#include <cmath>
#include <cstdint>

#include "tvvar/tvvar.h"

namespace quavlen::tvvar {
namespace {

// One filter run with the state dimension `dim` (a compile-time constant when Order > 0). All
// sums run over l = 1..m ascending from 0, as the mathematics is written: P = F V F' + tau2 G G',
// e = z - H xp1, d = r + H P H', K = P H / d, x = xp1 + K e, V = P - K H P.
//
// The covariance recursion does not involve the observations. When an update returns V bit for
// bit unchanged, every following used observation would recompute the same P, d, K, ln d and V,
// so those are kept from the last step instead ("steady") until a missing observation changes V.
// Only the mean recursion then runs; the results are identical to recomputing.
template <int Order>
inline void filter_run(const double* z, std::int64_t nt, int m, const double* F, const double* G,
                       const double* H, double tau2, double r, double* x, double* V, bool istore,
                       double zlow, double zhigh, const StateSeries& stored, const FilterWork& w,
                       double* loglik, double* sigma2) {
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  double sum_std_innov = 0.0;  // sum of e^2 / d
  double sum_log_d = 0.0;
  int used = 0;
  bool steady = false;
  double d = 0.0, log_d = 0.0;

  QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w.gq[i] = G[i] * tau2;

  for (std::int64_t t = 0; t < nt; ++t) {
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) {
      double s = 0.0;
      QUAVLEN_UNROLL for (int l = 0; l < dim; ++l) s += at(F, dim, i, l) * x[l];
      w.xp1[i] = s;
    }
    if (!steady) {
      multiply(F, V, w.fv, dim);
      multiply_transposed(w.fv, F, w.p, dim);
      QUAVLEN_UNROLL for (int j = 0; j < dim; ++j)
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
          at(w.p, dim, i, j) = at(w.p, dim, i, j) + w.gq[i] * G[j];
    }

    const double zt = z[t];
    if (zlow < zt && zt < zhigh) {
      double e = zt;
      QUAVLEN_UNROLL for (int j = 0; j < dim; ++j) e = e - w.xp1[j] * H[j];
      if (!steady) {
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) {
          double s = 0.0;
          QUAVLEN_UNROLL for (int j = 0; j < dim; ++j) s += at(w.p, dim, i, j) * H[j];
          w.ph[i] = s;
        }
        d = r;
        QUAVLEN_UNROLL for (int j = 0; j < dim; ++j) d = d + H[j] * w.ph[j];
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w.gain[i] = w.ph[i] / d;
        bool unchanged = true;
        QUAVLEN_UNROLL for (int j = 0; j < dim; ++j)
          QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) {
            const double v = at(w.p, dim, i, j) - w.ph[j] * w.gain[i];
            unchanged = unchanged && same_bits(&v, &at(V, dim, i, j), 1);
            at(V, dim, i, j) = v;
          }
        log_d = std::log(d);
        steady = unchanged;
      }
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) x[i] = w.gain[i] * e + w.xp1[i];
      sum_std_innov = sum_std_innov + e * e / d;
      sum_log_d = sum_log_d + log_d;
      ++used;
    } else {
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) x[i] = w.xp1[i];
      QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) V[k] = w.p[k];
      steady = false;
    }

    if (istore) {
      double* xp = slice(stored.xps, dim, t);
      double* xf = slice(stored.xfs, dim, t);
      double* vp = slice(stored.vps, msq, t);
      double* vf = slice(stored.vfs, msq, t);
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) {
        xp[i] = w.xp1[i];
        xf[i] = x[i];
      }
      QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) {
        vp[k] = w.p[k];
        vf[k] = V[k];
      }
    }
  }

  *sigma2 = sum_std_innov / used;
  *loglik = -0.5 * ((*sigma2 + log_two_pi) * used + sum_log_d);
}

// The fixed-size instance keeps the state and the work arrays in locals, which the compiler
// knows no other pointer reaches; x and V are copied in and out unchanged.
template <int Order>
void filter_fixed(const double* z, std::int64_t nt, const double* F, const double* G,
                  const double* H, double tau2, double r, double* x, double* V, bool istore,
                  double zlow, double zhigh, const StateSeries& stored, double* loglik,
                  double* sigma2) {
  constexpr int msq = Order * Order;
  double f[msq], g[Order], h[Order], xl[Order], vl[msq];
  double fv[msq], p[msq], xp1[Order], gq[Order], ph[Order], gain[Order];
  for (int k = 0; k < msq; ++k) {
    f[k] = F[k];
    vl[k] = V[k];
  }
  for (int k = 0; k < Order; ++k) {
    g[k] = G[k];
    h[k] = H[k];
    xl[k] = x[k];
  }
  const FilterWork local{fv, p, xp1, gq, ph, gain};
  filter_run<Order>(z, nt, Order, f, g, h, tau2, r, xl, vl, istore, zlow, zhigh, stored, local,
                    loglik, sigma2);
  for (int k = 0; k < msq; ++k) V[k] = vl[k];
  for (int k = 0; k < Order; ++k) x[k] = xl[k];
}

}  // namespace

void tvvfilt(const double* z, std::int64_t nt, int m, const double* F, const double* G,
             const double* H, double tau2, double r, double* x, double* V, bool istore,
             double zlow, double zhigh, const StateSeries& stored, const FilterWork& work,
             double* loglik, double* sigma2) {
  switch (m) {
    case 1:
      filter_fixed<1>(z, nt, F, G, H, tau2, r, x, V, istore, zlow, zhigh, stored, loglik, sigma2);
      break;
    case 2:
      filter_fixed<2>(z, nt, F, G, H, tau2, r, x, V, istore, zlow, zhigh, stored, loglik, sigma2);
      break;
    case 3:
      filter_fixed<3>(z, nt, F, G, H, tau2, r, x, V, istore, zlow, zhigh, stored, loglik, sigma2);
      break;
    default:
      filter_run<0>(z, nt, m, F, G, H, tau2, r, x, V, istore, zlow, zhigh, stored, work, loglik,
                    sigma2);
      break;
  }
}

}  // namespace quavlen::tvvar
