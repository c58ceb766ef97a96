#ifndef QUAVLEN_TESTS_TVAR_TVAR_FIXTURES_H
#define QUAVLEN_TESTS_TVAR_TVAR_FIXTURES_H

// Series and a reference Kalman filter for the tests of the time-varying AR model.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "linalg/linalg.h"
#include "tvar/tvar.h"

namespace tvar_test {

// Offset of element (i, j) of block b (all 0-based) in a stack of K x K matrices.
inline std::int64_t vat(int i, int j, int b, int K) {
  return quavlen::colmajor(i, j, K) + std::int64_t{b} * K * K;
}

// A stationary AR series y(t) = sum a_l y(t - l) + e(t), e ~ N(0, 1) by Box-Muller over a fixed
// generator, after a burn-in of 200 values.
inline std::vector<double> ar_series(const std::vector<double>& a, int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  auto unit = [&gen]() { return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53; };
  const int burn = 200, k = static_cast<int>(a.size());
  std::vector<double> y(burn + n, 0.0);
  for (int t = 0; t < burn + n; ++t) {
    const double e = std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit());
    double v = e;
    for (int l = 1; l <= k && t - l >= 0; ++l) v += a[l - 1] * y[t - l];
    y[t] = v;
  }
  return std::vector<double>(y.begin() + burn, y.end());
}

// Result of one filter pass with its work and per-block arrays.
struct Pass {
  int reached = 0;
  double loglik = 0.0, sigma2 = 0.0;
  std::vector<double> x, V, xps, xfs, vps, vfs;
};

// Runs tvarinit and one storing tvarfilt pass. The per-block arrays start filled with `fill`.
inline Pass run_pass(const std::vector<double>& y, int k, int m, int nspan, double tau2,
                     const std::vector<int>& iflag_in = {}, double fill = -777.0,
                     quavlen::tvar::Arithmetic arithmetic = quavlen::tvar::Arithmetic::textbook,
                     int* rounding = nullptr) {
  const int n = static_cast<int>(y.size());
  const int K = k * m, nb = n / nspan;
  std::vector<int> iflag = iflag_in;
  iflag.resize(nb > 0 ? nb : 1, 0);
  Pass p;
  quavlen::tvar::PassWork w(K);
  quavlen::tvar::BlockMoments bm(K, nb);
  const std::int64_t means = std::int64_t{K} * nb, covariances = std::int64_t{K} * K * nb;
  std::fill(bm.xps.data(), bm.xps.data() + means, fill);
  std::fill(bm.xfs.data(), bm.xfs.data() + means, fill);
  std::fill(bm.vps.data(), bm.vps.data() + covariances, fill);
  std::fill(bm.vfs.data(), bm.vfs.data() + covariances, fill);
  quavlen::tvar::tvarinit(k, m, K, w.x.data(), w.V.data());
  quavlen::tvar::PassControl control;
  control.arithmetic = arithmetic;
  control.rounding = rounding;
  p.reached = quavlen::tvar::tvarfilt(quavlen::tvar::ModelView{y.data(), n, k, m, nspan, K,
                                                               iflag.data()},
                                      tau2, -quavlen::missing_limit, quavlen::missing_limit, w,
                                      &bm, &p.loglik, &p.sigma2, control);
  // One element beyond each array, as a guard the tests may read.
  auto take = [](const double* a, std::int64_t count, double beyond) {
    std::vector<double> v(a, a + count);
    v.push_back(beyond);
    return v;
  };
  p.x = take(w.x.data(), K, 0.0);
  p.V = take(w.V.data(), std::int64_t{K} * K, 0.0);
  p.xps = take(bm.xps.data(), means, fill);
  p.xfs = take(bm.xfs.data(), means, fill);
  p.vps = take(bm.vps.data(), covariances, fill);
  p.vfs = take(bm.vfs.data(), covariances, fill);
  return p;
}

// The same model as a textbook Kalman filter with explicit matrices: F block-diagonal with the
// trend companion matrix, system noise Q on the first component of each sub-state, H holding
// the lagged observations. Returns the log-likelihood over the present observations with t > K
// and the filtered means at the end of each block.
struct Reference {
  double loglik = 0.0, sigma2 = 0.0;
  std::vector<std::vector<double>> xf;  // per block
};

inline Reference reference_filter(const std::vector<double>& y, int k, int m, int nspan,
                                  double tau2, const std::vector<int>& iflag = {}) {
  using Mat = std::vector<std::vector<double>>;
  const int n = static_cast<int>(y.size()), K = k * m, nb = n / nspan, b0 = k / nspan + 1;
  Mat F(K, std::vector<double>(K, 0.0));
  for (int l = 0; l < k; ++l) {
    if (m == 1) {
      F[l][l] = 1.0;
    } else {
      F[2 * l][2 * l] = 2.0;
      F[2 * l][2 * l + 1] = 1.0;
      F[2 * l + 1][2 * l] = -1.0;
    }
  }
  std::vector<double> x(K, 0.0);
  Mat V(K, std::vector<double>(K, 0.0));
  for (int i = 0; i < K; ++i) V[i][i] = 100.0;
  double S = 0.0, L = 0.0;
  int N = 0;
  Reference r;
  r.xf.assign(nb, std::vector<double>(K, 0.0));
  for (int b = b0; b <= nb; ++b) {
    std::vector<double> xp(K, 0.0);
    Mat FV(K, std::vector<double>(K, 0.0)), VP(K, std::vector<double>(K, 0.0));
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) {
        xp[i] += F[i][j] * x[j];
        for (int l = 0; l < K; ++l) FV[i][j] += F[i][l] * V[l][j];
      }
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        for (int l = 0; l < K; ++l) VP[i][j] += FV[i][l] * F[j][l];
    for (int l = 0; l < k; ++l) VP[l * m][l * m] += tau2;
    if (static_cast<std::size_t>(b) <= iflag.size() && iflag[b - 1] == 1)  // unlisted: 0
      for (int i = 0; i < K; ++i) VP[i][i] = 1000.0;
    x = xp;
    V = VP;
    for (int j = 1; j <= nspan; ++j) {
      const int t = (b - 1) * nspan + j;
      if (t <= k || !(std::fabs(y[t - 1]) < 1e30)) continue;
      std::vector<double> H(K, 0.0), VHt(K, 0.0);
      for (int l = 1; l <= k; ++l) H[(l - 1) * m] = y[t - 1 - l];
      double pred = 0.0, d = 1.0;
      for (int i = 0; i < K; ++i) {
        pred += H[i] * x[i];
        for (int j2 = 0; j2 < K; ++j2) VHt[i] += V[i][j2] * H[j2];
      }
      for (int i = 0; i < K; ++i) d += H[i] * VHt[i];
      const double e = y[t - 1] - pred;
      for (int i = 0; i < K; ++i) x[i] += VHt[i] / d * e;
      for (int i = 0; i < K; ++i)
        for (int j2 = 0; j2 < K; ++j2) V[i][j2] -= VHt[i] * VHt[j2] / d;
      if (t > K) {
        S += e * e / d;
        L += std::log(d);
        ++N;
      }
    }
    r.xf[b - 1] = x;
  }
  r.sigma2 = S / N;
  r.loglik = -0.5 * (N * (std::log(6.283185307 * r.sigma2) + 1.0) + L);
  return r;
}

// The estimation as the model is written, composed from the library's textbook steps: the grid
// search with textbook passes (best log-likelihood, lowest index among ties), the final storing
// pass, the textbook gains and mean sweep, the coefficients. No marks; the power grid.
struct Estimate {
  double tau2 = 0.0, sigma2 = 0.0, loglik = 0.0, aic = 0.0;
  std::vector<double> arcoef, parcor;
};

inline Estimate textbook_estimate(const std::vector<double>& y, int k, int m, int nspan) {
  namespace tv = quavlen::tvar;
  const int n = static_cast<int>(y.size()), K = k * m, nb = n / nspan;
  double best = -1e30, tau2 = 0.5;
  for (int i = 1; i <= 9; ++i) {
    const double c = tv::candidate(i, 0, m, 0.0, 0.0);
    const Pass p = run_pass(y, k, m, nspan, c);
    if (p.loglik > best) {
      best = p.loglik;
      tau2 = c;
    }
  }
  Pass p = run_pass(y, k, m, nspan, tau2);
  Estimate e;
  e.tau2 = tau2;
  e.sigma2 = p.sigma2;
  e.loglik = p.loglik;
  e.aic = static_cast<double>(2 * k + 4) - 2.0 * best;
  std::vector<double> ftab(static_cast<std::size_t>(m) * k), w(K);
  std::vector<int> iord(k), known(nb);
  tv::trendtab(k, m, ftab.data(), iord.data());
  tv::GainWork work(K, k);
  tv::tvargains(tv::Arithmetic::textbook, ftab.data(), iord.data(), m, k, 1, nb - 1, K, p.vfs.data(),
                p.vps.data(), known.data(), work);
  std::vector<double> xss(static_cast<std::size_t>(K) * nb);
  tv::tvarsmean(1, nb, K, p.vfs.data(), known.data(), p.xfs.data(), p.xps.data(), xss.data(),
                w.data());
  e.arcoef.assign(static_cast<std::size_t>(k) * nb, 0.0);
  e.parcor = e.arcoef;
  tv::tvarcoef(xss.data(), nb, K, k, m, e.arcoef.data(), e.parcor.data());
  return e;
}

// A series with time-varying AR(k) coefficients, scaled to root mean square sd: PARCOR
// 0.5 (-0.6)^(l-1) at lags l > 1 and 0.6 + 0.3 sin(2 pi t / n) at lag 1.
inline std::vector<double> scaled_series(int n, int k, double sd, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  auto unit = [&gen]() { return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53; };
  const int burn = 500;
  std::vector<double> y(burn + n, 0.0), p(k), a(k);
  for (int t = 0; t < burn + n; ++t) {
    const double s = std::sin(6.283185307179586 * t / (burn + n));
    for (int l = 0; l < k; ++l) p[l] = l == 0 ? 0.6 + 0.3 * s : 0.5 * std::pow(-0.6, l);
    quavlen::linalg::par2ar(p.data(), k, a.data());
    double v = std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit());
    for (int l = 1; l <= k && t - l >= 0; ++l) v += a[l - 1] * y[t - l];
    y[t] = v;
  }
  std::vector<double> out(y.begin() + burn, y.end());
  double ss = 0.0;
  for (double v : out) ss += v * v;
  const double f = sd / std::sqrt(ss / n);
  for (double& v : out) v *= f;
  return out;
}

}  // namespace tvar_test

#endif  // QUAVLEN_TESTS_TVAR_TVAR_FIXTURES_H
