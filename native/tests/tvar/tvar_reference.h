#ifndef QUAVLEN_TESTS_TVAR_TVAR_REFERENCE_H
#define QUAVLEN_TESTS_TVAR_TVAR_REFERENCE_H

// A numerically stable evaluation of the time-varying AR model, independent of the library's
// filter and smoother, for checking them on long, high-order and large-scale series: a
// Joseph-form sequential Kalman filter with symmetrised covariances and a Rauch-Tung-Striebel
// smoother whose gain solves with the Cholesky factor of the predicted covariance instead of
// forming its inverse, all in long double.

#include <cmath>
#include <cstdint>
#include <vector>

#include "tvar/tvar.h"

namespace tvar_test {

using real = long double;

struct StableFit {
  double loglik = 0.0, sigma2 = 0.0;
  bool failed = false;      // an innovation variance below 1 (impossible in exact arithmetic)
  std::vector<double> xss;  // K x nb smoothed means, as the library lays them out
};

// Filter (and, when smooth is set, smoother) for one tau2 >= 0, with the library's block layout
// and conventions: prior N(0, 100 I), diffuse restarts with variance 1000 on marked blocks,
// terms only for t > K, blocks before the first filtered one copies of it.
inline StableFit stable_fit(const std::vector<double>& y, int k, int m, int nspan, double tau2,
                            bool smooth, const std::vector<int>& iflag = {}) {
  const int n = static_cast<int>(y.size()), K = k * m, nb = n / nspan, b0 = k / nspan + 1;
  const std::size_t KK = static_cast<std::size_t>(K) * K;
  auto ix = [K](int i, int j) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * K;
  };
  std::vector<real> x(K, 0.0L), P(KK, 0.0L), T(KK), w(K), g(K), u(K);
  for (int i = 0; i < K; ++i) P[ix(i, i)] = 100.0L;
  std::vector<real> xps, xfs, vps, vfs;
  if (smooth) {
    xps.assign(static_cast<std::size_t>(K) * nb, 0.0L);
    xfs = xps;
    vps.assign(KK * nb, 0.0L);
    vfs = vps;
  }
  real S = 0.0L, L = 0.0L;
  std::int64_t N = 0;
  StableFit r;
  for (int b = b0; b <= nb; ++b) {
    if (m == 2) {  // x = F x, P = F P F' with F = [[2, 1], [-1, 0]] per coefficient
      for (int l = 0; l < k; ++l) {
        const real p = x[2 * l], q = x[2 * l + 1];
        x[2 * l] = 2 * p + q;
        x[2 * l + 1] = -p;
      }
      for (int j = 0; j < K; ++j)  // T = F P
        for (int l = 0; l < k; ++l) {
          T[ix(2 * l, j)] = 2 * P[ix(2 * l, j)] + P[ix(2 * l + 1, j)];
          T[ix(2 * l + 1, j)] = -P[ix(2 * l, j)];
        }
      for (int i = 0; i < K; ++i)  // P = T F'
        for (int l = 0; l < k; ++l) {
          P[ix(i, 2 * l)] = 2 * T[ix(i, 2 * l)] + T[ix(i, 2 * l + 1)];
          P[ix(i, 2 * l + 1)] = -T[ix(i, 2 * l)];
        }
    }
    for (int l = 0; l < k; ++l) P[ix(l * m, l * m)] += tau2;
    if (static_cast<std::size_t>(b) <= iflag.size() && iflag[b - 1] == 1)
      for (int i = 0; i < K; ++i) P[ix(i, i)] = 1000.0L;
    if (smooth) {
      for (int i = 0; i < K; ++i) xps[static_cast<std::size_t>(b - 1) * K + i] = x[i];
      for (std::size_t i = 0; i < KK; ++i) vps[(b - 1) * KK + i] = P[i];
    }
    for (int j = 1; j <= nspan; ++j) {
      const int t = (b - 1) * nspan + j;
      if (t <= k || !(std::fabs(y[t - 1]) < 1e30)) continue;
      // h holds y(t - l) at position (l - 1) m.
      real e = y[t - 1], d = 1.0L;
      for (int i = 0; i < K; ++i) {
        real s = 0.0L;
        for (int l = 1; l <= k; ++l) s += P[ix(i, (l - 1) * m)] * y[t - 1 - l];
        w[i] = s;
      }
      for (int l = 1; l <= k; ++l) {
        e -= x[(l - 1) * m] * y[t - 1 - l];
        d += y[t - 1 - l] * w[(l - 1) * m];
      }
      for (int i = 0; i < K; ++i) {
        g[i] = w[i] / d;
        x[i] += g[i] * e;
      }
      // Joseph form: T = (I - g h') P, then P = T (I - g h')' + g g', symmetrised.
      for (int jj = 0; jj < K; ++jj)
        for (int i = 0; i < K; ++i) T[ix(i, jj)] = P[ix(i, jj)] - g[i] * w[jj];
      for (int i = 0; i < K; ++i) {
        real s = 0.0L;
        for (int l = 1; l <= k; ++l) s += T[ix(i, (l - 1) * m)] * y[t - 1 - l];
        u[i] = s;
      }
      for (int jj = 0; jj < K; ++jj)
        for (int i = 0; i < K; ++i) P[ix(i, jj)] = T[ix(i, jj)] - u[i] * g[jj] + g[i] * g[jj];
      for (int jj = 0; jj < K; ++jj)
        for (int i = jj + 1; i < K; ++i) {
          const real s = (P[ix(i, jj)] + P[ix(jj, i)]) / 2;
          P[ix(i, jj)] = P[ix(jj, i)] = s;
        }
      if (t > K) {
        if (d < 1.0L) r.failed = true;
        S += e * e / d;
        L += std::log(d);
        ++N;
      }
    }
    if (smooth) {
      for (int i = 0; i < K; ++i) xfs[static_cast<std::size_t>(b - 1) * K + i] = x[i];
      for (std::size_t i = 0; i < KK; ++i) vfs[(b - 1) * KK + i] = P[i];
    }
  }
  const real s2 = S / N;
  r.sigma2 = static_cast<double>(s2);
  r.loglik = static_cast<double>(-0.5L * (N * (std::log(6.283185307L * s2) + 1.0L) + L));
  if (!smooth) return r;
  for (int b = 1; b < b0; ++b) {
    for (int i = 0; i < K; ++i) {
      xps[static_cast<std::size_t>(b - 1) * K + i] = xps[static_cast<std::size_t>(b0 - 1) * K + i];
      xfs[static_cast<std::size_t>(b - 1) * K + i] = xfs[static_cast<std::size_t>(b0 - 1) * K + i];
    }
    for (std::size_t i = 0; i < KK; ++i) {
      vps[(b - 1) * KK + i] = vps[(b0 - 1) * KK + i];
      vfs[(b - 1) * KK + i] = vfs[(b0 - 1) * KK + i];
    }
  }
  // Smoother: A = Vf F' Vp(next)^-1 from Vp(next) A' = F Vf with Vp(next) = C C' (Cholesky).
  std::vector<real> xs(xfs.end() - K, xfs.end()), C(KK), B(KK), nx(K);
  r.xss.assign(static_cast<std::size_t>(K) * nb, 0.0);
  for (int i = 0; i < K; ++i)
    r.xss[static_cast<std::size_t>(nb - 1) * K + i] = static_cast<double>(xs[i]);
  for (int b = nb - 1; b >= 1; --b) {
    const real* Vf = vfs.data() + (b - 1) * KK;
    const real* Vp = vps.data() + b * KK;
    for (std::size_t i = 0; i < KK; ++i) C[i] = 0.0L;
    for (int j = 0; j < K; ++j) {
      real s = Vp[ix(j, j)];
      for (int l = 0; l < j; ++l) s -= C[ix(j, l)] * C[ix(j, l)];
      const real c = s > 0 ? std::sqrt(s) : 0.0L;
      C[ix(j, j)] = c;
      for (int i = j + 1; i < K; ++i) {
        real v = Vp[ix(i, j)];
        for (int l = 0; l < j; ++l) v -= C[ix(i, l)] * C[ix(j, l)];
        C[ix(i, j)] = c > 0 ? v / c : 0.0L;
      }
    }
    for (int j = 0; j < K; ++j)  // B = F Vf: column j of B is F times column j of Vf
      for (int i = 0; i < K; ++i) {
        if (m == 1) {
          B[ix(i, j)] = Vf[ix(i, j)];
        } else if (i % 2 == 0) {
          B[ix(i, j)] = 2 * Vf[ix(i, j)] + Vf[ix(i + 1, j)];
        } else {
          B[ix(i, j)] = -Vf[ix(i - 1, j)];
        }
      }
    for (int j = 0; j < K; ++j) {  // solve C C' z = B(:, j) in place; z is row j of A
      for (int i = 0; i < K; ++i) {
        real v = B[ix(i, j)];
        for (int l = 0; l < i; ++l) v -= C[ix(i, l)] * B[ix(l, j)];
        B[ix(i, j)] = C[ix(i, i)] > 0 ? v / C[ix(i, i)] : 0.0L;
      }
      for (int i = K - 1; i >= 0; --i) {
        real v = B[ix(i, j)];
        for (int l = i + 1; l < K; ++l) v -= C[ix(l, i)] * B[ix(l, j)];
        B[ix(i, j)] = C[ix(i, i)] > 0 ? v / C[ix(i, i)] : 0.0L;
      }
    }
    const std::size_t cur = static_cast<std::size_t>(b - 1) * K,
                      next = static_cast<std::size_t>(b) * K;
    for (int i = 0; i < K; ++i) {  // A(i, l) = B(l, i)
      real s = xfs[cur + i];
      for (int l = 0; l < K; ++l) s += B[ix(l, i)] * (xs[l] - xps[next + l]);
      nx[i] = s;
    }
    xs = nx;
    for (int i = 0; i < K; ++i) r.xss[cur + i] = static_cast<double>(xs[i]);
  }
  return r;
}

// The estimation by the stable evaluation on the grid of powers of ten: every candidate's
// log-likelihood, the best one (lowest index among ties) and its smoothed means.
struct StableEstimate {
  std::vector<double> loglik;
  int best = -1;
  double tau2 = 0.0;
  StableFit fit;
};

inline StableEstimate stable_estimate(const std::vector<double>& y, int k, int m, int nspan) {
  StableEstimate r;
  double best = -1e30;
  for (int i = 1; i <= 9; ++i) {
    const double c = quavlen::tvar::candidate(i, 0, m, 0.0, 0.0);
    r.loglik.push_back(stable_fit(y, k, m, nspan, c, false).loglik);
    if (r.loglik.back() > best) {
      best = r.loglik.back();
      r.best = i - 1;
      r.tau2 = c;
    }
  }
  if (r.best >= 0) r.fit = stable_fit(y, k, m, nspan, r.tau2, true);
  return r;
}

}  // namespace tvar_test

#endif  // QUAVLEN_TESTS_TVAR_TVAR_REFERENCE_H
