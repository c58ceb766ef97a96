#ifndef QUAVLEN_TESTS_TVVAR_FIXTURES_H
#define QUAVLEN_TESTS_TVVAR_FIXTURES_H

// Small helpers shared by the variance-model tests.

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "tvvar/tvvar.h"

namespace tvvar_fixtures {

namespace tv = quavlen::tvvar;

// Bit-for-bit equality, so that NaN equals NaN and -0 differs from +0.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A zero-mean normal series whose standard deviation drifts slowly from 1 to about 3, from a
// fixed xorshift stream and Box-Muller, so every run sees the same values.
inline std::vector<double> drifting_series(int n, std::uint64_t seed = 88172645463325252ull) {
  std::uint64_t s = seed;
  auto uniform = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  };
  std::vector<double> y(n);
  for (int t = 0; t < n; ++t) {
    const double u1 = uniform(), u2 = uniform();
    const double sd = 1.0 + 2.0 * t / (n > 1 ? n - 1 : 1);
    y[t] = sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  return y;
}

// A filter run with its own model, state and work storage.
struct FilterRun {
  int m;
  std::vector<double> F, G, H, x, V;
  std::vector<double> fv, p, xp1, gq, ph, gain;
  std::vector<double> xps, xfs, vps, vfs;
  double loglik = 0.0, sigma2 = 0.0;

  FilterRun(int order, std::vector<double> f, std::vector<double> g, std::vector<double> h,
            std::vector<double> x0, std::vector<double> v0)
      : m(order), F(f), G(g), H(h), x(x0), V(v0), fv(m * m), p(m * m), xp1(m), gq(m), ph(m),
        gain(m) {}

  void run(const std::vector<double>& z, double tau2, double r, bool istore,
           const tv::CheckpointView& saved = tv::CheckpointView{}) {
    const std::size_t nt = z.size();
    if (istore) {
      xps.assign(m * nt, -7.0);
      xfs.assign(m * nt, -7.0);
      vps.assign(m * m * nt, -7.0);
      vfs.assign(m * m * nt, -7.0);
    }
    // Without storing the stored view is null: any access would fault.
    const tv::SeriesView stored{xps.data(), xfs.data(), vps.data(), vfs.data(), nullptr, nullptr};
    const tv::FilterView work{fv.data(), p.data(), xp1.data(),
                                 gq.data(), ph.data(), gain.data()};
    const tv::ModelView model{z.data(), static_cast<std::int64_t>(nt), -1e30, 1e30,
                              F.data(), G.data(), H.data(), m, r};
    tv::tvvfilt(model, tau2, x.data(), V.data(), istore ? &stored : nullptr, work, &loglik,
                &sigma2, saved);
  }
};

// The filter written straight from its recursion, recomputing everything at every time point
// with the same sums in the same order: the plain twin of the filter's shortcuts.
struct PlainFilter {
  int m;
  std::vector<double> xps, xfs, vps, vfs;
  double loglik = 0.0, sigma2 = 0.0;

  PlainFilter(const std::vector<double>& z, int order, const std::vector<double>& F,
              const std::vector<double>& G, const std::vector<double>& H, std::vector<double> x,
              std::vector<double> V, double tau2, double r)
      : m(order) {
    const int mm = m * m;
    const std::size_t nt = z.size();
    std::vector<double> FV(mm), P(mm), xp(m), PH(m), K(m);
    xps.resize(m * nt), xfs.resize(m * nt), vps.resize(mm * nt), vfs.resize(mm * nt);
    double S = 0.0, logs = 0.0;
    int c = 0;
    for (std::size_t t = 0; t < nt; ++t) {
      for (int i = 0; i < m; ++i) {
        xp[i] = 0.0;
        for (int l = 0; l < m; ++l) xp[i] += F[i + l * m] * x[l];
      }
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
          FV[i + j * m] = 0.0;
          for (int l = 0; l < m; ++l) FV[i + j * m] += F[i + l * m] * V[l + j * m];
        }
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
          P[i + j * m] = 0.0;
          for (int l = 0; l < m; ++l) P[i + j * m] += FV[i + l * m] * F[j + l * m];
          P[i + j * m] += G[i] * tau2 * G[j];
        }
      if (-1e30 < z[t] && z[t] < 1e30) {
        for (int i = 0; i < m; ++i) {
          PH[i] = 0.0;
          for (int j = 0; j < m; ++j) PH[i] += P[i + j * m] * H[j];
        }
        double e = z[t], d = r;
        for (int j = 0; j < m; ++j) {
          e -= xp[j] * H[j];
          d += H[j] * PH[j];
        }
        for (int i = 0; i < m; ++i) K[i] = PH[i] / d;
        for (int i = 0; i < m; ++i) x[i] = K[i] * e + xp[i];
        for (int j = 0; j < m; ++j)
          for (int i = 0; i < m; ++i) V[i + j * m] = P[i + j * m] - PH[j] * K[i];
        S += e * e / d;
        logs += std::log(d);
        ++c;
      } else {
        x = xp;
        V = P;
      }
      std::copy(xp.begin(), xp.end(), xps.begin() + m * t);
      std::copy(x.begin(), x.end(), xfs.begin() + m * t);
      std::copy(P.begin(), P.end(), vps.begin() + mm * t);
      std::copy(V.begin(), V.end(), vfs.begin() + mm * t);
    }
    sigma2 = S / c;
    loglik = -0.5 * ((sigma2 + tv::log_two_pi) * c + logs);
  }
};

// Number of elements whose bits differ (NaN equals the same NaN, -0 differs from +0).
inline std::size_t differing_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += same_bits(a[i], b[i]) ? 0 : 1;
  return differing;
}

// The m x m matrix a as the top-left block of an (m+1) x (m+1) matrix, and a vector with a zero
// appended.
inline std::vector<double> embed_matrix(const std::vector<double>& a, int m) {
  const int e = m + 1;
  std::vector<double> b(static_cast<std::size_t>(e) * e, 0.0);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) b[i + j * e] = a[i + j * m];
  return b;
}
inline std::vector<double> embed_vector(std::vector<double> a) {
  a.push_back(0.0);
  return a;
}

// The trend model of order m with a correlated initial state, and the same model embedded in
// order m + 1 (zero last row and column): the embedding adds only exact zeros at the end of every
// sum, so the general code must reproduce the fixed-order results bit for bit.
inline FilterRun trend_filter(int m) {
  std::vector<double> F(m * m), G(m), H(m), x(m), V(m * m);
  tv::tvvtrend(m, F.data(), G.data(), H.data());
  for (int i = 0; i < m; ++i) {
    x[i] = 0.1 * (i + 1);
    for (int j = 0; j < m; ++j) V[i + j * m] = i == j ? 1.5 : 0.2;
  }
  return FilterRun(m, F, G, H, x, V);
}
inline FilterRun embedded(const FilterRun& f) {
  return FilterRun(f.m + 1, embed_matrix(f.F, f.m), embed_vector(f.G), embed_vector(f.H),
                   embed_vector(f.x), embed_matrix(f.V, f.m));
}

}  // namespace tvvar_fixtures

#endif  // QUAVLEN_TESTS_TVVAR_FIXTURES_H
