// The component model's Rao-Blackwellised particle filter and lineage smoother
// (components_model.h).

#include "particle/components_model.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/constants.h"
#include "core/core.h"
#include "core/poll.h"
#include "particle/filter.h"
#include "particle/history.h"
#include "random/random.h"

namespace quavlen::particle {
namespace {

// log(2π) to double precision: a new model, not one of the methods defined with truncated π.
constexpr double kLogTwoPi = 1.8378770664093454836;
// Covariance entries per thread of a region: a particle's Kalman step, its copy and a lineage's
// smoother step cost a few operations per entry of an m × m covariance, so a thread's share is
// counted in entries (64 particles at m = 13, some tens of microseconds); at small m a cloud of
// some hundred particles stays on the calling thread, where a region would cost more than it
// saves.
constexpr std::int64_t kCellGrain = 64 * 13 * 13;

// The threads of a step's region over the cloud.
int cloud_team(std::int64_t npart, std::int64_t cells, int limit) {
  return team_size(npart * cells, kCellGrain, limit);
}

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

// out = T' x (out and x distinct): the smoother's recursions run backwards through T'.
void transpose_transition(const Layout& l, const double* x, double* out) {
  out[0] = x[0];
  if (l.slope >= 0) out[l.slope] = x[0] + x[l.slope];
  if (l.seasonal >= 0) {
    const int s = l.seasonal, ns = l.period - 1;
    for (int j = 0; j < ns - 1; ++j) out[s + j] = x[s + j + 1] - x[s];
    out[s + ns - 1] = -x[s];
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

// The smoothing lag in use: lag, or nobs - 1 (the whole series) when lag reaches past it.
std::int64_t lag_in_use(const ComponentsCall& c) {
  const std::int64_t whole = c.nobs > 0 ? c.nobs - 1 : 0;
  return c.lag < whole ? c.lag : whole;
}

// Steps in a smoothing window: lag + 1 (at least 1).
std::int64_t window_of(const ComponentsCall& c) { return lag_in_use(c) + 1; }

// The filtered clouds a fixed lag keeps: those of the last lag + 1 steps, none when the lag
// covers the whole series (every window then starts at the first step).
std::int64_t kept_clouds(const ComponentsCall& c) {
  return lag_in_use(c) + 1 < c.nobs ? lag_in_use(c) + 1 : 0;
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
        lineage(window_of(c), c.nsmooth),
        kept_mean(m, c.npart, kept_clouds(c)),
        kept_cov(m * m, c.npart, kept_clouds(c)),
        smoother(smoother_doubles(m, window_of(c)), smoother_threads(c, nthreads)) {}
  // The threads of the lineages' region: one lineage each at least, and kCellGrain entries
  // of the window's covariances.
  static int smoother_threads(const ComponentsCall& c, int nthreads) {
    const int m = state_dimension(c.trend, c.period);
    const int team = team_size(c.nsmooth * window_of(c) * m * m, kCellGrain, nthreads);
    return team < c.nsmooth ? team : static_cast<int>(c.nsmooth);
  }
  static std::int64_t smoother_doubles(int m, std::int64_t window) {
    return window * (m + m * m + 2) + 3 * m * m + 7 * m;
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
        HeapArray<std::int32_t>::request_bytes(window_of(c), c.nsmooth, 1),
        D::request_bytes(m, c.npart, kept_clouds(c)),
        D::request_bytes(m * m, c.npart, kept_clouds(c)),
        D::request_bytes(smoother_doubles(m, window_of(c)), smoother_threads(c, nthreads), 1)};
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
           lineage.ok() && kept_mean.ok() && kept_cov.ok() && smoother.ok();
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
  HeapArray<std::int32_t> lineage;        // particle at each step of a window, per lineage
  HeapArray<double> kept_mean, kept_cov;  // the resampled clouds of the last lag + 1 steps
  HeapArray<double> smoother;             // per thread: a lineage's Kalman smoother
};

// One lineage's smoothing window: steps [begin, end) with the particle whose variances were
// drawn at step begin + i in lineage[i], the state's filtered law after step begin - 1 (a0, p0
// before the first step), and the steps [begin, write_end) whose smoothed values are written.
struct Window {
  std::int64_t begin, end, write_end;
  const std::int32_t* lineage;
  const double* a_start;
  const double* p_start;
};

// A lineage smoother's scratch, carved from smoother_doubles(m, window) doubles for a window
// of len steps.
struct LineageScratch {
  LineageScratch(double* work, int m, std::int64_t len)
      : ap(work),
        pp(ap + len * m),
        innov(pp + len * m * m),
        fvar(innov + len),
        nmat(fvar + len),
        tn(nmat + m * m),
        next(tn + m * m),
        r(next + m * m),
        r2(r + m),
        a(r2 + m),
        gain(a + m),
        g(gain + m),
        tg(g + m),
        row(tg + m) {}
  double* ap;     // predicted means, len × m
  double* pp;     // predicted covariances, len × m × m
  double* innov;  // innovations
  double* fvar;   // their variances (0 when missing)
  double* nmat;   // N
  double* tn;     // T' N; in the forward pass the filtered covariance
  double* next;   // N(s-1); in the forward pass predict's scratch (with r)
  double* r;
  double* r2;
  double* a;  // the filtered mean; K in the backward pass
  double* gain;
  double* g;   // N K
  double* tg;  // T' N K
  double* row;
};

// The forward pass: the Kalman filter along the lineage's variances over the window, keeping
// each step's predicted mean and covariance, innovation and its variance.
void filter_lineage(const ComponentsCall& c, const Layout& l, const ComponentsWork& w,
                    const Window& win, const LineageScratch& sc) {
  const int m = l.m;
  const std::int64_t len = win.end - win.begin;
  double* a = sc.a;
  for (int i = 0; i < m; ++i) a[i] = win.a_start[i];
  double* cur = sc.tn;
  for (int i = 0; i < m * m; ++i) cur[i] = win.p_start[i];
  double* scratch = sc.next;
  for (std::int64_t i = 0; i < len; ++i) {
    const std::int64_t s = win.begin + i;
    const double* v = w.drawn.data() + colmajor(0, win.lineage[i], kComponentNoises) +
                      static_cast<std::int64_t>(kComponentNoises) * c.npart * s;
    predict(l, v, a, cur, scratch);
    // The filter's current covariance lives in the next predicted slot.
    double* p = sc.pp + i * m * m;
    for (int k = 0; k < m * m; ++k) p[k] = cur[k];
    for (int k = 0; k < m; ++k) sc.ap[colmajor(k, i, m)] = a[k];
    if (std::isnan(c.y[s])) {
      sc.fvar[i] = 0.0;
      sc.innov[i] = 0.0;
      continue;
    }
    sc.fvar[i] = gain_of(l, cur, v[kObservationNoise], sc.gain);
    sc.innov[i] = innovation(l, c.y[s], a);
    update(l, sc.innov[i], sc.fvar[i], sc.gain, a, cur);
  }
}

// One step of the backward recursion at window step i: r(s-1) and N(s-1) from r(s) and N(s).
// With K = T p Z' / F and L = T - K Z (T alone when y(s) is missing):
//   r(s-1) = Z' e / F + L' r(s) = Z' e / F + T' r(s) - Z' (K' r(s)),
//   N(s-1) = Z'Z / F + L' N(s) L
//          = Z'Z / F + T'NT - (T'N K) Z - Z' (T'N K)' + Z' (K'N K) Z,
// each term through the sparse T' (transpose_transition) and Z (the level and the first
// seasonal state): O(m^2) per step instead of the dense products' O(m^3).
void smoothing_recursion(const Layout& l, const LineageScratch& sc, std::int64_t i) {
  const int m = l.m;
  const int z[2] = {0, l.seasonal >= 0 ? l.seasonal : 0};
  const int nz = l.seasonal >= 0 ? 2 : 1;
  const double* p = sc.pp + i * m * m;
  double *r = sc.r, *r2 = sc.r2, *nmat = sc.nmat, *tn = sc.tn, *next = sc.next, *g = sc.g;
  double* kgain = sc.a;
  const bool seen = sc.fvar[i] > 0.0;
  const double f = seen ? sc.fvar[i] : 1.0;
  if (seen) {
    gain_of(l, p, 0.0, sc.gain);
    transition(l, sc.gain, kgain);
    for (int q = 0; q < m; ++q) kgain[q] /= f;
  }
  transpose_transition(l, r, r2);
  for (int j = 0; j < m; ++j)
    transpose_transition(l, nmat + colmajor(0, j, m), tn + colmajor(0, j, m));
  // Row q of T'NT is T' applied to row q of T'N.
  for (int q = 0; q < m; ++q) {
    for (int j = 0; j < m; ++j) sc.row[j] = tn[colmajor(q, j, m)];
    transpose_transition(l, sc.row, g);
    for (int j = 0; j < m; ++j) next[colmajor(q, j, m)] = g[j];
  }
  if (seen) {
    double kr = 0.0;
    for (int q = 0; q < m; ++q) kr += kgain[q] * r[q];
    for (int o = 0; o < nz; ++o) r2[z[o]] -= kr;
    for (int q = 0; q < m; ++q) {
      double sum = 0.0;
      for (int j = 0; j < m; ++j) sum += nmat[colmajor(q, j, m)] * kgain[j];
      g[q] = sum;
    }
    transpose_transition(l, g, sc.tg);
    double h = 0.0;
    for (int q = 0; q < m; ++q) h += kgain[q] * g[q];
    for (int o = 0; o < nz; ++o) {
      for (int q = 0; q < m; ++q) {
        next[colmajor(q, z[o], m)] -= sc.tg[q];
        next[colmajor(z[o], q, m)] -= sc.tg[q];
      }
    }
    for (int o = 0; o < nz; ++o)
      for (int j = 0; j < nz; ++j) next[colmajor(z[o], z[j], m)] += h;
  }
  for (int q = 0; q < m * m; ++q) nmat[q] = next[q];
  for (int q = 0; q < m; ++q) r[q] = r2[q];
  if (seen) {
    const double e = sc.innov[i];
    for (int o = 0; o < nz; ++o) r[z[o]] += e / f;
    for (int o = 0; o < nz; ++o)
      for (int j = 0; j < nz; ++j) nmat[colmajor(z[o], z[j], m)] += 1.0 / f;
  }
}

// The smoothed mean a + p r(s-1) and variance p - p N(s-1) p of the level, slope and first
// seasonal state at window step i (time s), written at s + n c for output component c (0 for a
// component the model lacks).
void write_smoothed(const Layout& l, const LineageScratch& sc, std::int64_t i, std::int64_t s,
                    std::int64_t n, double* mean_out, double* var_out) {
  const int m = l.m;
  const int comps[3] = {0, l.slope, l.seasonal};
  const double* p = sc.pp + i * m * m;
  for (int o = 0; o < 3; ++o) {
    const std::int64_t at = s + n * o;
    const int ci = comps[o];
    if (ci < 0) {
      mean_out[at] = 0.0;
      var_out[at] = 0.0;
      continue;
    }
    double mu = sc.ap[colmajor(ci, i, m)];
    for (int k = 0; k < m; ++k) mu += p[colmajor(ci, k, m)] * sc.r[k];
    double quad = 0.0;
    for (int q = 0; q < m; ++q) {
      double sum = 0.0;
      for (int k = 0; k < m; ++k) sum += sc.nmat[colmajor(q, k, m)] * p[colmajor(k, ci, m)];
      quad += p[colmajor(ci, q, m)] * sum;
    }
    mean_out[at] = mu;
    var_out[at] = p[colmajor(ci, ci, m)] - quad;
  }
}

// The Kalman filter and the smoother of Durbin and Koopman along one lineage's variances over a
// window (v(t, k) = drawn at (k, particle lineage[t - begin], t)), writing the smoothed mean and
// variance of the level, slope and first seasonal state at t + nobs c. Started from the filtered
// law that the lineage's particle carried after step begin - 1, the filter repeats that particle's
// own Kalman steps, so the window's values are those of the smoother over all steps up to end - 1
// along the same lineage.
void smooth_lineage(const ComponentsCall& c, const Layout& l, const ComponentsWork& w,
                    const Window& win, double* work, double* mean_out, double* var_out) {
  const int m = l.m;
  const std::int64_t len = win.end - win.begin;
  const LineageScratch sc(work, m, len);
  filter_lineage(c, l, w, win, sc);
  for (int i = 0; i < m; ++i) sc.r[i] = 0.0;
  for (int i = 0; i < m * m; ++i) sc.nmat[i] = 0.0;
  for (std::int64_t i = len - 1; i >= 0; --i) {
    const std::int64_t s = win.begin + i;
    smoothing_recursion(l, sc, i);
    if (s < win.write_end) write_smoothed(l, sc, i, s, c.nobs, mean_out, var_out);
  }
}

}  // namespace

int state_dimension(int trend, int period) { return layout_of(trend, period).m; }

bool components_call_in_domain(const ComponentsCall& c) {
  if (!(c.trend == 1 || c.trend == 2) || c.period < 1 || c.period > 1000) return false;
  if (c.nobs < 0 || c.nobs > INT32_MAX || c.npart < 1 || c.npart > INT32_MAX || c.nsmooth < 1 ||
      c.nsmooth > c.npart || c.lag < 0)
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

namespace {

// Smooths the nsmooth lineages of the resampled cloud after step `last` over the window of steps
// [begin, last], writing the steps [begin, write_end), on a team of threads: lineage k starts at
// particle k npart / nsmooth of the cloud and is traced back through the steps' ancestors (at
// step s the particle whose variances were drawn is the ancestor the resampling of s chose). The
// threads check the poller between lineages; false when it asked for a stop.
bool smooth_window(const ComponentsCall& c, const Layout& l, ComponentsWork& w,
                   std::int64_t begin, std::int64_t last, std::int64_t write_end, int limit,
                   SharedPoller& poller, double* mean_out, double* var_out) {
  const int m = l.m;
  const std::int64_t npart = c.npart, n = c.nobs, len = last - begin + 1;
  const std::int64_t mm = static_cast<std::int64_t>(m) * m, window = window_of(c);
  for (std::int64_t lin = 0; lin < c.nsmooth; ++lin) {
    std::int64_t at = lin * npart / c.nsmooth;
    std::int32_t* path = w.lineage.data() + colmajor(0, lin, window);
    for (std::int64_t s = last; s >= begin; --s) {
      at = w.ancestor[npart * s + at];
      path[s - begin] = static_cast<std::int32_t>(at);
    }
  }
  // The window's start: a0 and p0 at the first step, otherwise the cloud kept after step
  // begin - 1, where the particle that step begin moved on sits at the index its draws carry.
  const std::int64_t kept = kept_clouds(c);
  const std::int64_t slot = begin > 0 && kept > 0 ? (begin - 1) % kept : 0;
  run_team(ComponentsWork::smoother_threads(c, limit), [&](int id, int nt) {
    SharedPoller::Share share(poller, id, nt);
    double* work = w.smoother.data() + colmajor(0, id, ComponentsWork::smoother_doubles(m, window));
    const Block b = static_block(c.nsmooth, id, nt);
    for (std::int64_t lin = b.begin; lin < b.end && !poller.stop_requested(); ++lin) {
      const std::int32_t* path = w.lineage.data() + colmajor(0, lin, window);
      Window win{begin, last + 1, write_end, path, c.a0, c.p0};
      if (begin > 0) {
        const std::int64_t cloud = slot * npart + path[0];
        win.a_start = w.kept_mean.data() + cloud * m;
        win.p_start = w.kept_cov.data() + cloud * mm;
      }
      smooth_lineage(c, l, w, win, work, mean_out + 3 * n * lin, var_out + 3 * n * lin);
      poller.add(3 * len);
    }
  });
  return !poller.stopped();
}

}  // namespace

namespace {

// Every particle starts at the initial law (a0, p0).
void start_cloud(const ComponentsCall& c, ComponentsWork& w) {
  const int m = w.m;
  const std::int64_t mm = static_cast<std::int64_t>(m) * m;
  for (std::int64_t j = 0; j < c.npart; ++j) {
    for (int i = 0; i < m; ++i) w.mean[colmajor(i, j, m)] = c.a0[i];
    for (std::int64_t i = 0; i < mm; ++i) w.cov[j * mm + i] = c.p0[i];
  }
}

// Step s's variances, particle by particle, noise by noise, on the calling thread.
double* draw_variances(const ComponentsCall& c, const Layout& l, ComponentsWork& w,
                       std::int64_t s) {
  double* drawn = w.drawn.data() + static_cast<std::int64_t>(kComponentNoises) * c.npart * s;
  for (std::int64_t j = 0; j < c.npart; ++j)
    for (int k = 0; k < kComponentNoises; ++k)
      drawn[j * kComponentNoises + k] =
          has_noise(l, k) ? variance_draw(c.laws[k], c.parameters + kComponentLawStride * k)
                          : 0.0;
  return drawn;
}

// Each particle's Kalman step with its variances `drawn` and its log predictive density of y
// (none when y is missing), independent of the others.
void kalman_steps(const ComponentsCall& c, const Layout& l, ComponentsWork& w,
                  const double* drawn, double y, int limit) {
  const int m = l.m;
  const std::int64_t npart = c.npart, mm = static_cast<std::int64_t>(m) * m;
  const bool missing = std::isnan(y);
  run_team(cloud_team(npart, mm, limit), [&](int id, int nt) {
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
      const double e = innovation(l, y, a);
      w.logw[j] = -0.5 * (kLogTwoPi + std::log(f) + e * e / f);
      // The particle's predictive distribution function at y(t) and its mean Z a, in the spare
      // arrays (cum is written only by the weights after this, mean_next by the gathering).
      w.cum[j] = 0.5 * std::erfc(-e / std::sqrt(2.0 * f));
      w.mean_next[j * m] = y - e;
      update(l, e, f, gain, a, p);
    }
  });
}

// The one-step predictive law's distribution function at y(s) and its mean, averaged over the
// cloud from the particles' values that kalman_steps left in the spare arrays, summed over the
// fixed chunks of kSumChunk; NaN for a missing observation.
void predictive_summary(const ComponentsCall& c, const ComponentsWork& w, bool missing,
                        std::int64_t s, const ComponentsOutput& out) {
  const std::int64_t npart = c.npart, nchunks = sum_chunks(npart);
  const int m = w.m;
  double pit = quiet_nan, centre = quiet_nan;
  if (!missing) {
    pit = centre = 0.0;
    for (std::int64_t q = 0; q < nchunks; ++q) {
      const std::int64_t begin = q * kSumChunk,
                         end = begin + kSumChunk < npart ? begin + kSumChunk : npart;
      double part_pit = 0.0, part_centre = 0.0;
      for (std::int64_t j = begin; j < end; ++j) {
        part_pit += w.cum[j];
        part_centre += w.mean_next[j * m];
      }
      pit += part_pit;
      centre += part_centre;
    }
    pit /= static_cast<double>(npart);
    centre /= static_cast<double>(npart);
  }
  if (out.pit != nullptr) out.pit[s] = pit;
  if (out.predicted != nullptr) out.predicted[s] = centre;
}

// The weights relative to the largest log density (exact in any order), cumulated within
// chunks of kSumChunk particles, and their sum over the chunks; false when a density is NaN or
// none is finite. *top_out receives the largest log density, *sum_out the sum.
bool cumulate_weights(const ComponentsCall& c, ComponentsWork& w, double* top_out,
                      double* sum_out) {
  const std::int64_t npart = c.npart, nchunks = sum_chunks(npart);
  double top = -std::numeric_limits<double>::infinity();
  bool defined = true;
  for (std::int64_t j = 0; j < npart; ++j) {
    if (std::isnan(w.logw[j])) defined = false;
    if (w.logw[j] > top) top = w.logw[j];
  }
  if (!defined || !std::isfinite(top)) return false;
  double sum = 0.0;
  for (std::int64_t q = 0; q < nchunks; ++q) {
    const std::int64_t begin = q * kSumChunk,
                       end = begin + kSumChunk < npart ? begin + kSumChunk : npart;
    double part = 0.0;
    for (std::int64_t j = begin; j < end; ++j) {
      part += std::exp(w.logw[j] - top);
      w.cum[j] = part;
    }
    w.chunk_sum[q] = part;
    sum += part;
  }
  *top_out = top;
  *sum_out = sum;
  return true;
}

// Systematic resampling of weights summing to `sum`: stratum k's point (k + u) sum / npart, the
// lowest particle whose cumulated weight reaches it.
void systematic_ancestors(const ComponentsCall& c, const ComponentsWork& w, double u, double sum,
                          std::int32_t* anc) {
  const std::int64_t npart = c.npart;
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
}

// The resampled cloud gathered into the spare arrays (each particle's copy its own, so the team
// changes no value), which then become the cloud.
void gather_cloud(const ComponentsCall& c, ComponentsWork& w, const std::int32_t* anc,
                  int limit) {
  const int m = w.m;
  const std::int64_t mm = static_cast<std::int64_t>(m) * m;
  run_team(cloud_team(c.npart, mm, limit), [&](int id, int nt) {
    const Block b = static_block(c.npart, id, nt);
    for (std::int64_t k = b.begin; k < b.end; ++k) {
      const std::int64_t from = anc[k];
      for (int r = 0; r < m; ++r) w.mean_next[colmajor(r, k, m)] = w.mean[colmajor(r, from, m)];
      for (std::int64_t r = 0; r < mm; ++r) w.cov_next[k * mm + r] = w.cov[from * mm + r];
    }
  });
  std::swap(w.mean, w.mean_next);
  std::swap(w.cov, w.cov_next);
}

// The cloud after step s kept in its slot (s mod kept) of the last kept clouds.
void keep_cloud(const ComponentsCall& c, ComponentsWork& w, std::int64_t s, std::int64_t kept,
                int limit) {
  const int m = w.m;
  const std::int64_t mm = static_cast<std::int64_t>(m) * m;
  const std::int64_t slot = (s % kept) * c.npart;
  run_team(cloud_team(c.npart, mm, limit), [&](int id, int nt) {
    const Block b = static_block(c.npart, id, nt);
    for (std::int64_t k = b.begin * m; k < b.end * m; ++k)
      w.kept_mean[colmajor(k, slot, m)] = w.mean[k];
    for (std::int64_t k = b.begin * mm; k < b.end * mm; ++k) w.kept_cov[slot * mm + k] = w.cov[k];
  });
}

}  // namespace

void run_components_call(const ComponentsCall& c, const ComponentsOutput& out) {
  const double nan = quiet_nan;
  if (!components_call_in_domain(c)) {
    *out.loglik = nan;
    return;
  }
  const int limit = thread_limit();
  ComponentsWork w(c, limit);
  if (!w.ok()) {
    *out.loglik = nan;
    return;
  }
  const Layout l = layout_of(c.trend, c.period);
  const int m = l.m;
  const std::int64_t npart = c.npart, n = c.nobs, mm = static_cast<std::int64_t>(m) * m;
  const std::int64_t lag = lag_in_use(c), kept = kept_clouds(c);
  start_cloud(c, w);
  random::StreamState stream;
  random::save_stream(&stream);
  int seed = c.seed;
  random::initseed(&seed);
  // Units of work: npart per filter step, 3 per step of a smoothed lineage's window (its forward
  // and backward passes cost about three Kalman steps).
  const std::int64_t windows = n > lag ? n - lag : 0;
  SharedPoller poller(static_cast<double>(n * npart + 3 * c.nsmooth * (lag + 1) * windows));
  const auto stop = [&] {
    random::restore_stream(stream);
    *out.loglik = nan;
  };
  double loglik = 0.0;
  for (std::int64_t s = 0; s < n; ++s) {
    if (poller.stop_requested()) return stop();
    const bool missing = std::isnan(c.y[s]);
    const double* drawn = draw_variances(c, l, w, s);
    kalman_steps(c, l, w, drawn, c.y[s], limit);
    poller.add(npart);
    if (out.pit != nullptr || out.predicted != nullptr) predictive_summary(c, w, missing, s, out);
    const double u = random::unifrand();
    std::int32_t* anc = w.ancestor.data() + npart * s;
    if (std::isnan(c.y[s])) {
      for (std::int64_t j = 0; j < npart; ++j) anc[j] = static_cast<std::int32_t>(j);
    } else {
      double top = 0.0, sum = 0.0;
      if (!cumulate_weights(c, w, &top, &sum)) return stop();
      loglik += top + std::log(sum / static_cast<double>(npart));
      systematic_ancestors(c, w, u, sum, anc);
      gather_cloud(c, w, anc, limit);
    }
    // Fixed-lag smoothing: the state at s - lag given the data up to s, from the lineages of the
    // cloud after step s over the window [s - lag, s]; the last window writes all its steps. The
    // window's start is read from the kept clouds before the cloud after s replaces the oldest.
    if (s >= lag && !smooth_window(c, l, w, s - lag, s, s == n - 1 ? n : s - lag + 1, limit,
                                   poller, out.smooth_mean, out.smooth_var))
      return stop();
    if (kept > 0) keep_cloud(c, w, s, kept, limit);
  }
  if (poller.stop_requested()) return stop();
  for (std::int64_t k = 0; k < npart * m; ++k) out.final_mean[k] = w.mean[k];
  for (std::int64_t k = 0; k < npart * mm; ++k) out.final_cov[k] = w.cov[k];
  *out.loglik = loglik;
}

}  // namespace quavlen::particle
