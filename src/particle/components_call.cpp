// The component model's Rao-Blackwellised particle filter and lineage smoother
// (components_model.h).

#include "core/constants.h"
#include "particle/components_model.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/core.h"
#include "core/poll.h"
#include "particle/filter.h"
#include "particle/history.h"
#include "random/random.h"

namespace quavlen::particle {
namespace {

// log(2π) to double precision: a new model, not one of the methods defined with truncated π.
constexpr double kLogTwoPi = 1.8378770664093454836;
// Particles per thread of a step's Kalman region (some microseconds each at m = 13).
constexpr std::int64_t kKalmanGrain = 64;

struct Layout {
  int m;         // state dimension
  int slope;     // index of the slope, -1 without
  int seasonal;  // index of the first seasonal state, -1 without
  int period;
};

Layout layout_of(int trend, int period) {
  Layout l{trend, trend == 2 ? 1 : -1, period > 1 ? trend : -1, period};
  if (period > 1) l.m += period - 1;
  return l;
}

bool has_noise(const Layout& l, int k) {
  return k == kObservationNoise || k == kLevelNoise || (k == kSlopeNoise && l.slope >= 0) ||
         (k == kSeasonalNoise && l.seasonal >= 0);
}

// out = T x for the transition of the layout (out and x distinct).
void transition(const Layout& l, const double* x, double* out) {
  out[0] = l.slope >= 0 ? x[0] + x[l.slope] : x[0];
  if (l.slope >= 0) out[l.slope] = x[l.slope];
  if (l.seasonal >= 0) {
    const int s = l.seasonal, ns = l.period - 1;
    double sum = 0.0;
    for (int i = 0; i < ns; ++i) sum += x[s + i];
    out[s] = -sum;
    for (int i = 1; i < ns; ++i) out[s + i] = x[s + i - 1];
  }
}

// The transition as a dense column-major m × m matrix, for the smoother.
void transition_matrix(const Layout& l, double* t) {
  const int m = l.m;
  for (int i = 0; i < m * m; ++i) t[i] = 0.0;
  t[colmajor(0, 0, m)] = 1.0;
  if (l.slope >= 0) {
    t[colmajor(0, l.slope, m)] = 1.0;
    t[colmajor(l.slope, l.slope, m)] = 1.0;
  }
  if (l.seasonal >= 0) {
    const int s = l.seasonal, ns = l.period - 1;
    for (int i = 0; i < ns; ++i) t[colmajor(s, s + i, m)] = -1.0;
    for (int i = 1; i < ns; ++i) t[colmajor(s + i, s + i - 1, m)] = 1.0;
  }
}

// a <- T a, p <- T p T' + V (v[k]: the variance of noise k), scratch[m * m + m]. The lower
// triangle of T p T' is formed and mirrored, so p stays exactly symmetric.
void predict(const Layout& l, const double* v, double* a, double* p, double* scratch) {
  const int m = l.m;
  double* tp = scratch;  // T p, column by column
  double* col = scratch + m * m;
  for (int j = 0; j < m; ++j) transition(l, p + colmajor(0, j, m), tp + colmajor(0, j, m));
  for (int i = 0; i < m; ++i) {
    // row i of T p, then T applied to it: column i of T p T'.
    for (int k = 0; k < m; ++k) p[colmajor(k, i, m)] = tp[colmajor(i, k, m)];
  }
  for (int i = 0; i < m; ++i) {
    transition(l, p + colmajor(0, i, m), col);
    for (int k = i; k < m; ++k) tp[colmajor(k, i, m)] = col[k];
  }
  for (int i = 0; i < m; ++i)
    for (int k = i; k < m; ++k) p[colmajor(k, i, m)] = p[colmajor(i, k, m)] = tp[colmajor(k, i, m)];
  p[0] += v[kLevelNoise];
  if (l.slope >= 0) p[colmajor(l.slope, l.slope, m)] += v[kSlopeNoise];
  if (l.seasonal >= 0) p[colmajor(l.seasonal, l.seasonal, m)] += v[kSeasonalNoise];
  for (int i = 0; i < m; ++i) col[i] = a[i];
  transition(l, col, a);
}

// M = p Z' (Z picks the level and the first seasonal state) into gain[m]; returns F = Z p Z' + h.
double gain_of(const Layout& l, const double* p, double h, double* gain) {
  const int m = l.m;
  for (int i = 0; i < m; ++i)
    gain[i] = l.seasonal >= 0 ? p[colmajor(i, 0, m)] + p[colmajor(i, l.seasonal, m)]
                              : p[colmajor(i, 0, m)];
  return (l.seasonal >= 0 ? gain[0] + gain[l.seasonal] : gain[0]) + h;
}

double innovation(const Layout& l, double y, const double* a) {
  return y - (l.seasonal >= 0 ? a[0] + a[l.seasonal] : a[0]);
}

// The Kalman update by the observation y with innovation variance f and gain M; the lower
// triangle mirrored as in predict.
void update(const Layout& l, double e, double f, const double* gain, double* a, double* p) {
  const int m = l.m;
  for (int i = 0; i < m; ++i) a[i] += gain[i] * e / f;
  for (int j = 0; j < m; ++j)
    for (int i = j; i < m; ++i)
      p[colmajor(i, j, m)] = p[colmajor(j, i, m)] = p[colmajor(i, j, m)] - gain[i] * gain[j] / f;
}

// A Gamma(shape, 1) variate (Marsaglia and Tsang; below shape 1 through Gamma(shape + 1) times
// u^(1 / shape)), from the generator on the calling thread.
double gamma_variate(double shape) {
  const double boost = shape < 1.0 ? std::pow(random::unifrand(), 1.0 / shape) : 1.0;
  const double d = (shape < 1.0 ? shape + 1.0 : shape) - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = random::normrand(1.0);
    const double v = 1.0 + c * z;
    if (v <= 0.0) continue;
    const double v3 = v * v * v, u = random::unifrand();
    if (std::log(u) < 0.5 * z * z + d - d * v3 + d * std::log(v3)) return boost * d * v3;
  }
}

// The variance that law `law` with parameter vector q draws for one step.
double variance_draw(int law, const double* q) {
  switch (law) {
    case 1: {
      const double z = random::normrand(1.0);
      return q[0] / (z * z);
    }
    case 2:
      return q[0] * q[1] / (2.0 * gamma_variate(q[1] / 2.0));
    case 3:
      return random::unifrand() <= q[1] ? q[0] : q[2];
    default:
      return q[0];
  }
}

bool law_parameters_in_domain(int law, const double* q) {
  switch (law) {
    case 0:
    case 1:
      return q[0] >= 0 && std::isfinite(q[0]);
    case 2:
      return q[0] >= 0 && std::isfinite(q[0]) && q[1] > 0 && std::isfinite(q[1]);
    case 3:
      return q[0] >= 0 && std::isfinite(q[0]) && q[2] >= 0 && std::isfinite(q[2]) && q[1] >= 0 &&
             q[1] <= 1;
    default:
      return false;
  }
}

// The scratch arrays of a call, all allocated before the generator is seeded.
struct ComponentsWork {
  ComponentsWork(const ComponentsCall& c, int nthreads)
      : m(state_dimension(c.trend, c.period)),
        mean(m, c.npart),
        cov(m * m, c.npart),
        mean_next(m, c.npart),
        cov_next(m * m, c.npart),
        scratch(m * m + 2 * m, nthreads),
        logw(c.npart),
        cum(c.npart),
        chunk_sum(sum_chunks(c.npart)),
        drawn(kComponentNoises, c.npart, c.nobs > 0 ? c.nobs : 1),
        ancestor(c.npart, c.nobs > 0 ? c.nobs : 1),
        lineage(c.nobs > 0 ? c.nobs : 1, c.nsmooth),
        smoother(smoother_doubles(m, c.nobs), smoother_threads(c, nthreads)) {}
  // The threads of the lineages' region: one lineage each at least.
  static int smoother_threads(const ComponentsCall& c, int nthreads) {
    return team_size(c.nsmooth, 1, nthreads);
  }
  static std::int64_t smoother_doubles(int m, std::int64_t nobs) {
    const std::int64_t n = nobs > 0 ? nobs : 1;
    return n * (m + m * m + 2) + 5 * m * m + 4 * m;
  }
  static std::uint64_t storage(const ComponentsCall& c, int nthreads) {
    const int m = state_dimension(c.trend, c.period);
    const std::int64_t n = c.nobs > 0 ? c.nobs : 1;
    using D = HeapArray<double>;
    const std::uint64_t requests[] = {
        D::request_bytes(m, c.npart, 1),         D::request_bytes(m * m, c.npart, 1),
        D::request_bytes(m, c.npart, 1),         D::request_bytes(m * m, c.npart, 1),
        D::request_bytes(m * m + 2 * m, nthreads, 1), D::request_bytes(c.npart, 1, 1),
        D::request_bytes(c.npart, 1, 1),         D::request_bytes(sum_chunks(c.npart), 1, 1),
        D::request_bytes(kComponentNoises, c.npart, n),
        HeapArray<std::int32_t>::request_bytes(c.npart, n, 1),
        HeapArray<std::int32_t>::request_bytes(n, c.nsmooth, 1),
        D::request_bytes(smoother_doubles(m, c.nobs), smoother_threads(c, nthreads), 1)};
    std::uint64_t total = 0;
    for (std::uint64_t r : requests) {
      if (r == 0 || total + r < total) return 0;
      total += r;
    }
    return total;
  }
  bool ok() const {
    return mean.ok() && cov.ok() && mean_next.ok() && cov_next.ok() && scratch.ok() &&
           logw.ok() && cum.ok() && chunk_sum.ok() && drawn.ok() && ancestor.ok() &&
           lineage.ok() && smoother.ok();
  }
  int m;
  HeapArray<double> mean, cov;            // each particle's filtered state mean and covariance
  HeapArray<double> mean_next, cov_next;  // the resampled cloud, swapped in
  HeapArray<double> scratch;              // per thread: the Kalman step's T p, a column, gain
  HeapArray<double> logw;                 // log predictive density of each particle
  HeapArray<double> cum;                  // weights, then their distribution within chunks
  HeapArray<double> chunk_sum;
  HeapArray<double> drawn;                // the variances of every noise, particle and step
  HeapArray<std::int32_t> ancestor;       // the ancestor of each resampled particle and step
  HeapArray<std::int32_t> lineage;        // particle at each step of each smoothed lineage
  HeapArray<double> smoother;             // per thread: a lineage's Kalman smoother
};

// The Kalman filter and the smoother of Durbin and Koopman along one lineage's variances
// (v(t, k) = drawn at (k, particle lineage[t], t)), writing the smoothed mean and variance of the
// level, slope and first seasonal state at t + nobs c.
void smooth_lineage(const ComponentsCall& c, const Layout& l, const ComponentsWork& w,
                    const std::int32_t* lineage, double* work, double* mean_out, double* var_out) {
  const int m = l.m;
  const std::int64_t n = c.nobs;
  double* ap = work;                // predicted means, n × m
  double* pp = ap + n * m;          // predicted covariances, n × m × m
  double* innov = pp + n * m * m;   // innovations
  double* fvar = innov + n;         // their variances (0 when missing)
  double* t = fvar + n;             // T
  double* nmat = t + m * m;         // N
  double* lmat = nmat + m * m;      // L = T - K Z
  double* tmp = lmat + m * m;       // N L
  double* tmp2 = tmp + m * m;       // L' N L
  double* r = tmp2 + m * m;
  double* r2 = r + m;
  double* a = r2 + m;
  double* gain = a + m;
  double* p = pp;  // the filter's current covariance lives in the next predicted slot
  transition_matrix(l, t);
  for (int i = 0; i < m; ++i) a[i] = c.a0[i];
  double* cur = tmp;  // filtered covariance between steps
  for (int i = 0; i < m * m; ++i) cur[i] = c.p0[i];
  double* scratch = tmp2;
  for (std::int64_t s = 0; s < n; ++s) {
    const double* v = w.drawn.data() + colmajor(0, lineage[s], kComponentNoises) +
                      static_cast<std::int64_t>(kComponentNoises) * c.npart * s;
    predict(l, v, a, cur, scratch);
    p = pp + s * m * m;
    for (int i = 0; i < m * m; ++i) p[i] = cur[i];
    for (int i = 0; i < m; ++i) ap[colmajor(i, s, m)] = a[i];
    if (std::isnan(c.y[s])) {
      fvar[s] = 0.0;
      innov[s] = 0.0;
      continue;
    }
    fvar[s] = gain_of(l, cur, v[kObservationNoise], gain);
    innov[s] = innovation(l, c.y[s], a);
    update(l, innov[s], fvar[s], gain, a, cur);
  }
  for (int i = 0; i < m; ++i) r[i] = 0.0;
  for (int i = 0; i < m * m; ++i) nmat[i] = 0.0;
  const int comps[3] = {0, l.slope, l.seasonal};
  for (std::int64_t s = n - 1; s >= 0; --s) {
    p = pp + s * m * m;
    // L = T - K Z with K = T p Z' / F, or T alone when y(s) is missing.
    for (int i = 0; i < m * m; ++i) lmat[i] = t[i];
    const bool seen = fvar[s] > 0.0;
    double f = 1.0;
    if (seen) {
      gain_of(l, p, 0.0, gain);
      f = fvar[s];
      transition(l, gain, r2);  // T p Z'
      for (int i = 0; i < m; ++i) {
        lmat[colmajor(i, 0, m)] -= r2[i] / f;
        if (l.seasonal >= 0) lmat[colmajor(i, l.seasonal, m)] -= r2[i] / f;
      }
    }
    // r(s-1) = Z' e / F + L' r(s), N(s-1) = Z'Z / F + L' N(s) L.
    for (int j = 0; j < m; ++j) {
      double sum = 0.0;
      for (int i = 0; i < m; ++i) sum += lmat[colmajor(i, j, m)] * r[i];
      r2[j] = sum;
    }
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < m; ++k) sum += nmat[colmajor(i, k, m)] * lmat[colmajor(k, j, m)];
        tmp[colmajor(i, j, m)] = sum;
      }
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < m; ++k) sum += lmat[colmajor(k, i, m)] * tmp[colmajor(k, j, m)];
        tmp2[colmajor(i, j, m)] = sum;
      }
    for (int i = 0; i < m * m; ++i) nmat[i] = tmp2[i];
    for (int i = 0; i < m; ++i) r[i] = r2[i];
    if (seen) {
      const double e = innov[s];
      r[0] += e / f;
      if (l.seasonal >= 0) r[l.seasonal] += e / f;
      const int z[2] = {0, l.seasonal >= 0 ? l.seasonal : 0};
      const int nz = l.seasonal >= 0 ? 2 : 1;
      for (int i = 0; i < nz; ++i)
        for (int j = 0; j < nz; ++j) nmat[colmajor(z[i], z[j], m)] += 1.0 / f;
    }
    // Smoothed mean a + p r(s-1) and variance p - p N(s-1) p of each output component.
    for (int o = 0; o < 3; ++o) {
      const std::int64_t at = s + n * o;
      const int ci = comps[o];
      if (ci < 0) {
        mean_out[at] = 0.0;
        var_out[at] = 0.0;
        continue;
      }
      double mu = ap[colmajor(ci, s, m)];
      for (int k = 0; k < m; ++k) mu += p[colmajor(ci, k, m)] * r[k];
      double quad = 0.0;
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < m; ++k) sum += nmat[colmajor(i, k, m)] * p[colmajor(k, ci, m)];
        quad += p[colmajor(ci, i, m)] * sum;
      }
      mean_out[at] = mu;
      var_out[at] = p[colmajor(ci, ci, m)] - quad;
    }
  }
}

}  // namespace

int state_dimension(int trend, int period) { return layout_of(trend, period).m; }

bool components_call_in_domain(const ComponentsCall& c) {
  if (!(c.trend == 1 || c.trend == 2) || c.period < 1 || c.period > 1000) return false;
  if (c.nobs < 0 || c.nobs > INT32_MAX || c.npart < 1 || c.npart > INT32_MAX || c.nsmooth < 1 ||
      c.nsmooth > c.npart)
    return false;
  const Layout l = layout_of(c.trend, c.period);
  for (int k = 0; k < kComponentNoises; ++k) {
    if (!has_noise(l, k)) continue;
    if (c.laws[k] < 0 || c.laws[k] >= kComponentLawCount) return false;
    if (!law_parameters_in_domain(c.laws[k], c.parameters + kComponentLawStride * k)) return false;
  }
  for (int i = 0; i < l.m; ++i)
    if (!std::isfinite(c.a0[i])) return false;
  for (int i = 0; i < l.m * l.m; ++i)
    if (!std::isfinite(c.p0[i])) return false;
  return true;
}

std::uint64_t components_call_storage(const ComponentsCall& c, int nthreads) {
  if (!components_call_in_domain(c) || nthreads < 1) return 0;
  return ComponentsWork::storage(c, nthreads);
}

void run_components_call(const ComponentsCall& c, const ComponentsOutput& out) {
  if (!components_call_in_domain(c)) {
    *out.loglik = quiet_nan;
    return;
  }
  const int limit = thread_limit();
  ComponentsWork w(c, limit);
  if (!w.ok()) {
    *out.loglik = quiet_nan;
    return;
  }
  const Layout l = layout_of(c.trend, c.period);
  const int m = l.m;
  const std::int64_t npart = c.npart, n = c.nobs, mm = static_cast<std::int64_t>(m) * m;
  for (std::int64_t j = 0; j < npart; ++j) {
    for (int i = 0; i < m; ++i) w.mean[colmajor(i, j, m)] = c.a0[i];
    for (std::int64_t i = 0; i < mm; ++i) w.cov[colmajor(i, j, mm)] = c.p0[i];
  }
  random::StreamState stream;
  random::save_stream(&stream);
  int seed = c.seed;
  random::initseed(&seed);
  Poller poller(static_cast<double>(n + 1));
  const std::int64_t nchunks = sum_chunks(npart);
  double loglik = 0.0;
  for (std::int64_t s = 0; s < n; ++s) {
    if (poller.poll(static_cast<double>(s))) {
      random::restore_stream(stream);
      *out.loglik = quiet_nan;
      return;
    }
    // The step's variances, particle by particle, noise by noise, on the calling thread.
    double* drawn = w.drawn.data() + static_cast<std::int64_t>(kComponentNoises) * npart * s;
    for (std::int64_t j = 0; j < npart; ++j)
      for (int k = 0; k < kComponentNoises; ++k)
        drawn[colmajor(k, j, kComponentNoises)] =
            has_noise(l, k) ? variance_draw(c.laws[k], c.parameters + kComponentLawStride * k)
                            : 0.0;
    const double yt = c.y[s];
    const bool missing = std::isnan(yt);
    // Each particle's Kalman step and predictive density, independent of the others.
    run_team(team_size(npart, kKalmanGrain, limit), [&](int id, int nt) {
      double* scratch = w.scratch.data() + colmajor(0, id, mm + 2 * m);
      double* gain = scratch + mm + m;
      const Block b = static_block(npart, id, nt);
      for (std::int64_t j = b.begin; j < b.end; ++j) {
        double* a = w.mean.data() + j * m;
        double* p = w.cov.data() + j * mm;
        const double* v = drawn + j * kComponentNoises;
        predict(l, v, a, p, scratch);
        if (missing) continue;
        const double f = gain_of(l, p, v[kObservationNoise], gain);
        const double e = innovation(l, yt, a);
        w.logw[j] = -0.5 * (kLogTwoPi + std::log(f) + e * e / f);
        update(l, e, f, gain, a, p);
      }
    });
    const double u = random::unifrand();
    std::int32_t* anc = w.ancestor.data() + npart * s;
    if (missing) {
      for (std::int64_t j = 0; j < npart; ++j) anc[j] = static_cast<std::int32_t>(j);
      continue;
    }
    // Weights relative to the largest log density (exact in any order); their sum over chunks.
    double top = -std::numeric_limits<double>::infinity();
    bool defined = true;
    for (std::int64_t j = 0; j < npart; ++j) {
      if (std::isnan(w.logw[j])) defined = false;
      if (w.logw[j] > top) top = w.logw[j];
    }
    if (!defined || !std::isfinite(top)) {
      random::restore_stream(stream);
      *out.loglik = quiet_nan;
      return;
    }
    double sum = 0.0;
    for (std::int64_t q = 0; q < nchunks; ++q) {
      const std::int64_t begin = q * kSumChunk, end = begin + kSumChunk < npart ? begin + kSumChunk
                                                                                : npart;
      double part = 0.0;
      for (std::int64_t j = begin; j < end; ++j) {
        part += std::exp(w.logw[j] - top);
        w.cum[j] = part;
      }
      w.chunk_sum[q] = part;
      sum += part;
    }
    loglik += top + std::log(sum / static_cast<double>(npart));
    // Systematic resampling: stratum k's point (k + u) S / npart, the lowest particle whose
    // cumulated weight reaches it.
    std::int64_t i = 0, q = 0;
    double offset = 0.0;
    for (std::int64_t k = 0; k < npart; ++k) {
      const double point = (static_cast<double>(k) + u) * sum / static_cast<double>(npart);
      while (i < npart - 1 && offset + w.cum[i] < point) {
        ++i;
        if (i % kSumChunk == 0) offset += w.chunk_sum[q++];
      }
      anc[k] = static_cast<std::int32_t>(i);
    }
    for (std::int64_t k = 0; k < npart; ++k) {
      const std::int64_t from = anc[k];
      for (int r = 0; r < m; ++r) w.mean_next[colmajor(r, k, m)] = w.mean[colmajor(r, from, m)];
      for (std::int64_t r = 0; r < mm; ++r) w.cov_next[colmajor(r, k, mm)] = w.cov[colmajor(r, from, mm)];
    }
    for (std::int64_t k = 0; k < npart * m; ++k) w.mean[k] = w.mean_next[k];
    for (std::int64_t k = 0; k < npart * mm; ++k) w.cov[k] = w.cov_next[k];
  }
  if (poller.poll(static_cast<double>(n))) {
    random::restore_stream(stream);
    *out.loglik = quiet_nan;
    return;
  }
  // Lineages of particles spread evenly over the final cloud, traced back: at step s the particle
  // whose variances were drawn is the ancestor that the resampling of step s chose.
  for (std::int64_t lin = 0; lin < c.nsmooth; ++lin) {
    std::int64_t at = lin * npart / c.nsmooth;
    for (std::int64_t s = n - 1; s >= 0; --s) {
      at = w.ancestor[colmajor(at, s, npart)];
      w.lineage[colmajor(s, lin, n > 0 ? n : 1)] = static_cast<std::int32_t>(at);
    }
  }
  if (n > 0) {
    run_team(ComponentsWork::smoother_threads(c, limit), [&](int id, int nt) {
      double* work = w.smoother.data() + colmajor(0, id, ComponentsWork::smoother_doubles(m, n));
      const Block b = static_block(c.nsmooth, id, nt);
      for (std::int64_t lin = b.begin; lin < b.end; ++lin)
        smooth_lineage(c, l, w, w.lineage.data() + colmajor(0, lin, n), work,
                       out.smooth_mean + 3 * n * lin, out.smooth_var + 3 * n * lin);
    });
  }
  for (std::int64_t k = 0; k < npart * m; ++k) out.final_mean[k] = w.mean[k];
  for (std::int64_t k = 0; k < npart * mm; ++k) out.final_cov[k] = w.cov[k];
  *out.loglik = loglik;
}

}  // namespace quavlen::particle
