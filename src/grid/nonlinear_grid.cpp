// Grid filter and smoother of the nonlinear benchmark model (see nonlinear.h).
//
// The filtered law is kept as logarithms of masses, largest 0. A step forms the predictive
// masses p(k) of the target cells that some source reaches within kNonlinearReach sd, from the
// sources whose mass is above exp(kDropLog) of the largest (sorted by destination, so each
// target's sources are one run of that order, summed in it), weighs them by the observation's
// density relative to its largest value over those targets, and takes the log-likelihood's
// increment from the weighted sum S. The sources left out hold at most cells x 4e-31 of the
// mass, so whenever S >= kLogRedo they change S by less than 1e-12 of itself; below it (an
// observation where the direct predictive has almost no mass) the step is redone with
// logarithms over every pair of cells, where no term underflows.
//
// The smoother runs the backward recursion
//   s(t, i) = f(t, i) sum over k of g(x(k) - f(x(i)) - d(t+1)) s(t+1, k) / p(t+1, k),
// with the filtered f and predictive p of the forward pass kept per time (logarithms, 2 n cells
// doubles); the targets a source reaches are contiguous cells. Fixed-lag rows run their own
// backward recursion from time s + lag, in parallel over rows, each on its own scratch; every
// sum has a fixed order, so the bits do not depend on the thread count.

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "core/constants.h"
#include "core/core.h"
#include "core/poll.h"
#include "grid/nonlinear.h"

namespace quavlen::grid {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The noise's reach in sd: the normal density beyond 10 sd is below 2e-22 of its peak.
constexpr double kNonlinearReach = 10.0;
// Cells per the narrowest scale of the laws.
constexpr double kCellsPerScale = 3.0;
// sqrt(5), the sd of the start x(0).
constexpr double kStartSd = 2.23606797749979;
// Sources below exp(kDropLog) (about 4e-31) of the largest mass stay out of the direct sums.
constexpr double kDropLog = -70.0;
// The smallest weighted sum of a step taken from the direct sums.
constexpr double kLogRedo = 1e-12;
// Exponential evaluations per thread below which a loop stays on one thread.
constexpr std::int64_t kGrain = 1 << 15;
// Points of a split cell per sd of the noise where the drift takes them (the rule over a cell's
// points is not the uniform lattice's, so its error falls only as the square of their spacing).
constexpr double kPiecesPerSd = 24.0;
// Target cells of the predictive whose kernels share one start of their recurrence.
constexpr std::int64_t kTargetChunk = 256;
// The most points a cell is split into.
constexpr double kMostPieces = 4096.0;
constexpr double kLogTwoPi = 1.8378770664093454836;

double drift(double a) { return a * 25.0 / (a * a + 1.0) + a * 0.5; }

// |f'(a)| for f = drift.
double slope(double a) {
  const double q = a * a + 1.0;
  return std::fabs(0.5 + 25.0 * (1.0 - a * a) / (q * q));
}

double log_sum(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

bool in_domain(const NonlinearProblem& p) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(p.obsvar) || !positive(p.sysvar)) return false;
  if (!(p.refine >= 1e-3 && p.refine <= 1e3) || !(p.widen >= 1.0 && p.widen <= 1e3)) return false;
  if (!(p.max_cells >= 1.0) || p.n < 0 || (p.n > 0 && p.y == nullptr)) return false;
  for (std::int64_t t = 0; t < p.n; ++t)
    if (std::isinf(p.y[t])) return false;
  return true;
}

class NonlinearGrid {
 public:
  NonlinearGrid(const NonlinearProblem& problem, TrendResult& result)
      : pr_(problem), out_(result), limit_(thread_limit()) {}

  void run() {
    const NonlinearLattice lat = nonlinear_lattice(pr_);
    if (std::isnan(lat.cells)) return fail(Reason::outside_domain);
    if (lat.cells > pr_.max_cells) return fail(Reason::too_many_cells);
    h_ = lat.cell_width;
    m_ = static_cast<std::int64_t>(lat.cells);
    c_ = (m_ - 1) / 2;
    out_.cell_width = h_;
    out_.cells = m_;
    x_.resize(static_cast<std::size_t>(m_));
    for (std::int64_t i = 0; i < m_; ++i) x_[i] = static_cast<double>(i - c_) * h_;
    sd_ = std::sqrt(pr_.sysvar);
    reach_ = kNonlinearReach * sd_;
    log_g0_ = std::log(h_) - std::log(sd_) - 0.5 * kLogTwoPi;
    two_var_ = pr_.sysvar + pr_.sysvar;

    const std::int64_t n = pr_.n;
    if (pr_.summaries) {
      filt_.assign(static_cast<std::size_t>(n), {});
      pred_.assign(static_cast<std::size_t>(n), {});
      out_.pit.assign(static_cast<std::size_t>(n), quiet_nan);
    }
    Poller poller(static_cast<double>(n) * (pr_.summaries ? 2.0 : 1.0));
    std::vector<double> lf(static_cast<std::size_t>(m_)), lp(static_cast<std::size_t>(m_));
    for (std::int64_t i = 0; i < m_; ++i) lf[i] = -(x_[i] * x_[i]) / 10.0;  // N(0, 5), peak 0
    double loglik = 0.0;
    for (std::int64_t t = 1; t <= n; ++t) {
      const double inc = step(t, lf, lp);
      if (!(inc > -kInf)) return fail(Reason::no_mass);
      loglik += inc;
      if (pr_.summaries) {
        filt_[t - 1] = lf;
        pred_[t - 1] = lp;
      }
      if (poller.poll(static_cast<double>(t))) return fail(Reason::interrupted);
    }
    out_.loglik = loglik;
    if (pr_.summaries && !smooth(poller)) return fail(Reason::interrupted);
  }

 private:
  double shift(std::int64_t t) const { return std::cos(static_cast<double>(t) * 1.2) * 8.0; }
  double log_obs(double y, double x) const {
    const double e = y - x * x / 20.0;
    return -(e * e) / (pr_.obsvar + pr_.obsvar);
  }

  // One step of the filter into time t: lf (the filtered law of t - 1) becomes that of t, lp the
  // predictive's logarithms (a probability). Returns the log-likelihood's increment (0 at a
  // missing y, -Inf when no mass reaches y).
  double step(std::int64_t t, std::vector<double>& lf, std::vector<double>& lp) {
    const double log_z = sorted_sources(lf, shift(t));
    const std::int64_t klo = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(std::floor((src_.front().mu - reach_) / h_)) + c_);
    const std::int64_t khi = std::min<std::int64_t>(
        m_ - 1, static_cast<std::int64_t>(std::ceil((src_.back().mu + reach_) / h_)) + c_);
    std::fill(lp.begin(), lp.end(), -kInf);
    predictive_masses(klo, khi, log_z);
    double inc = 0.0;
    if (!bayes_update(t, klo, khi, lf, lp, &inc)) return step_in_logs(t, lf, lp, log_z);
    return inc;
  }

  // The sources of the direct sums from the filtered law lf moved by d: each cell's pieces
  // (cells above kDropLog), sorted by destination (the lower index first among equal ones).
  // Returns the logarithm of the total of the filtered masses (all cells).
  double sorted_sources(const std::vector<double>& lf, double d) {
    double z = 0.0;
    src_.clear();
    std::vector<Piece> part;
    for (std::int64_t i = 0; i < m_; ++i) {
      z += std::exp(lf[i]);
      if (!(lf[i] > kDropLog)) continue;
      pieces(lf, i, d, part);
      const double mass = std::exp(lf[i]);
      for (std::size_t j = 0; j < part.size(); ++j)
        src_.push_back({part[j].mu, mass * part[j].share, i, static_cast<std::int64_t>(j)});
    }
    const double log_z = std::log(z);
    std::sort(src_.begin(), src_.end(), [](const Source& a, const Source& b) {
      return a.mu < b.mu || (a.mu == b.mu && (a.i < b.i || (a.i == b.i && a.j < b.j)));
    });
    return log_z;
  }

  // The predictive masses p_ at the target cells [klo, khi] (0 elsewhere): the sources' Gaussian
  // kernels over the filtered total exp(log_z). Targets in fixed chunks of kTargetChunk cells
  // (the same at every thread count). Within a chunk each source adds its kernel over the
  // targets it reaches, in the sources' order, the Gaussian's successive cells by the exact
  // recurrence g(k+1) = g(k) r(k), r(k+1) = r(k) q (q = exp(-h^2 / sysvar)) begun afresh in
  // every chunk: two products a cell instead of an exponential, with a relative error below
  // kTargetChunk x 4 x 2^-53.
  void predictive_masses(std::int64_t klo, std::int64_t khi, double log_z) {
    p_.assign(static_cast<std::size_t>(m_), 0.0);
    const std::int64_t targets = std::max<std::int64_t>(0, khi - klo + 1);
    const double scale = std::exp(log_g0_ - log_z);
    const std::int64_t band = static_cast<std::int64_t>(2.0 * reach_ / h_) + 1;
    const int team =
        team_size(targets * std::min<std::int64_t>(band, static_cast<std::int64_t>(src_.size())),
                  kGrain, limit_);
    const std::int64_t chunks = (targets + kTargetChunk - 1) / kTargetChunk;
    const double q = std::exp(-(h_ * h_) / (0.5 * two_var_));
    run_team(team, [&](int id, int nt) {
      const Block b = static_block(chunks, id, nt);
      for (std::int64_t c = b.begin; c < b.end; ++c) {
        const std::int64_t k0 = klo + c * kTargetChunk;
        const std::int64_t k1 = std::min(khi, k0 + kTargetChunk - 1);
        for (std::int64_t k = k0; k <= k1; ++k) p_[k] = 0.0;
        auto it = std::lower_bound(src_.begin(), src_.end(), x_[k0] - reach_,
                                   [](const Source& s, double v) { return s.mu < v; });
        for (; it != src_.end() && it->mu <= x_[k1] + reach_; ++it) {
          const std::int64_t ka =
              std::max(k0, static_cast<std::int64_t>(std::ceil((it->mu - reach_) / h_)) + c_);
          const std::int64_t kb =
              std::min(k1, static_cast<std::int64_t>(std::floor((it->mu + reach_) / h_)) + c_);
          if (ka > kb) continue;
          const double u = x_[ka] - it->mu;
          double g = std::exp(-(u * u) / two_var_);
          double r = std::exp(-(2.0 * u * h_ + h_ * h_) / two_var_);
          for (std::int64_t k = ka; k <= kb; ++k) {
            p_[k] += it->mass * g;
            g *= r;
            r *= q;
          }
        }
        for (std::int64_t k = k0; k <= k1; ++k) p_[k] *= scale;
      }
    });
  }

  // Bayes' rule at time t from the predictive masses p_ over [klo, khi]: lf the filtered law's
  // logarithms (largest 0), lp the predictive's, *inc the log-likelihood's increment (0 at a
  // missing y). False when the products underflow (the step is then redone with logarithms).
  bool bayes_update(std::int64_t t, std::int64_t klo, std::int64_t khi, std::vector<double>& lf,
                    std::vector<double>& lp, double* inc) {
    const double y = pr_.y[t - 1];
    if (std::isnan(y)) {
      double pmax = 0.0;
      for (std::int64_t k = klo; k <= khi; ++k) pmax = std::max(pmax, p_[k]);
      if (!(pmax > 0.0)) return false;
      const double lm = std::log(pmax);
      for (std::int64_t i = 0; i < m_; ++i) {
        lp[i] = p_[i] > 0.0 ? std::log(p_[i]) : -kInf;
        lf[i] = p_[i] > 0.0 ? lp[i] - lm : -kInf;
      }
      return true;
    }
    double top = -kInf;
    for (std::int64_t k = klo; k <= khi; ++k)
      if (p_[k] > 0.0) top = std::max(top, log_obs(y, x_[k]));
    double s = 0.0, wmax = 0.0;
    w_.assign(static_cast<std::size_t>(m_), 0.0);
    for (std::int64_t k = klo; k <= khi; ++k) {
      if (!(p_[k] > 0.0)) continue;
      w_[k] = p_[k] * std::exp(log_obs(y, x_[k]) - top);
      s += w_[k];
      wmax = std::max(wmax, w_[k]);
    }
    if (!(s >= kLogRedo)) return false;
    *inc = std::log(s) + top - 0.5 * (kLogTwoPi + std::log(pr_.obsvar));
    const double lw = std::log(wmax);
    for (std::int64_t i = 0; i < m_; ++i) {
      lf[i] = w_[i] > 0.0 ? std::log(w_[i]) - lw : -kInf;
      lp[i] = p_[i] > 0.0 ? std::log(p_[i]) : -kInf;
    }
    if (pr_.summaries) out_.pit[t - 1] = pit(y, p_.data());
    return true;
  }

  // The same step with logarithms over every pair of cells (no term underflows).
  double step_in_logs(std::int64_t t, std::vector<double>& lf, std::vector<double>& lp,
                      double log_z) {
    const double d = shift(t);
    const double y = pr_.y[t - 1];
    std::vector<Piece> all, part;  // every cell's points, shares as logarithms of masses
    for (std::int64_t i = 0; i < m_; ++i) {
      if (lf[i] == -kInf) continue;
      pieces(lf, i, d, part);
      for (const Piece& p : part) all.push_back({p.mu, lf[i] + std::log(p.share)});
    }
    const std::int64_t count = static_cast<std::int64_t>(all.size());
    const int team = team_size(m_ * count, kGrain, limit_);
    run_team(team, [&](int id, int nt) {
      const Block b = static_block(m_, id, nt);
      for (std::int64_t k = b.begin; k < b.end; ++k) {
        double s = -kInf;
        for (std::int64_t i = 0; i < count; ++i) {
          const double u = x_[k] - all[i].mu;
          s = log_sum(s, all[i].share - (u * u) / two_var_);
        }
        lp[k] = s + log_g0_ - log_z;
      }
    });
    const bool seen = !std::isnan(y);
    double total = -kInf, top = -kInf;
    for (std::int64_t k = 0; k < m_; ++k) {
      lf[k] = lp[k] + (seen ? log_obs(y, x_[k]) : 0.0);
      total = log_sum(total, lf[k]);
      top = std::max(top, lf[k]);
    }
    if (!(top > -kInf)) return -kInf;
    for (std::int64_t k = 0; k < m_; ++k) lf[k] -= top;
    if (!seen) return 0.0;
    if (pr_.summaries) {
      double pmax = -kInf;
      for (double v : lp) pmax = std::max(pmax, v);
      std::vector<double> p(static_cast<std::size_t>(m_));
      for (std::int64_t k = 0; k < m_; ++k) p[k] = std::exp(lp[k] - pmax);
      out_.pit[t - 1] = pit(y, p.data());
    }
    return total - 0.5 * (kLogTwoPi + std::log(pr_.obsvar));
  }

  // P(y(t) <= y | y(1..t-1)) from the predictive masses p (any positive multiple).
  double pit(double y, const double* p) const {
    const double root = std::sqrt(pr_.obsvar + pr_.obsvar);
    double mass = 0.0, below = 0.0;
    for (std::int64_t k = 0; k < m_; ++k) {
      if (!(p[k] > 0.0)) continue;
      mass += p[k];
      below += p[k] * 0.5 * std::erfc(-(y - x_[k] * x_[k] / 20.0) / root);
    }
    return mass > 0.0 ? below / mass : quiet_nan;
  }

  // One backward step: ls holds the log smoothed masses of time t + 1 (largest 0); on return
  // those of time t (1-based), from the filtered and predictive laws kept by the pass. `rho`,
  // `next`: scratch of m cells. `team`: threads for the loop over sources.
  void back(std::int64_t t, std::vector<double>& ls, std::vector<double>& rho,
            std::vector<double>& next, int team) const {
    const std::vector<double>& f = filt_[t - 1];
    const std::vector<double>& p = pred_[t];
    const double d = shift(t + 1);
    double rmax = -kInf;
    for (std::int64_t k = 0; k < m_; ++k) {
      rho[k] = ls[k] > -kInf ? ls[k] - p[k] : -kInf;
      rmax = std::max(rmax, rho[k]);
    }
    for (std::int64_t k = 0; k < m_; ++k) rho[k] = std::exp(rho[k] - rmax);
    run_team(team, [&](int id, int nt) {
      const Block b = static_block(m_, id, nt);
      std::vector<Piece> part;
      for (std::int64_t i = b.begin; i < b.end; ++i) {
        next[i] = -kInf;
        if (!(f[i] > kDropLog)) continue;
        pieces(f, i, d, part);
        double a = 0.0;
        for (const Piece& p : part) {
          const std::int64_t k0 = std::max<std::int64_t>(
              0, static_cast<std::int64_t>(std::ceil((p.mu - reach_) / h_)) + c_);
          const std::int64_t k1 = std::min<std::int64_t>(
              m_ - 1, static_cast<std::int64_t>(std::floor((p.mu + reach_) / h_)) + c_);
          double s = 0.0;
          for (std::int64_t k = k0; k <= k1; ++k) {
            if (!(rho[k] > 0.0)) continue;
            const double u = x_[k] - p.mu;
            s += rho[k] * std::exp(-(u * u) / two_var_);
          }
          a += p.share * s;
        }
        if (a > 0.0) next[i] = f[i] + std::log(a);
      }
    });
    double top = -kInf;
    for (double v : next) top = std::max(top, v);
    if (top > -kInf) {
      for (std::int64_t i = 0; i < m_; ++i) ls[i] = next[i] - top;
    } else {
      // The smoothed mass lies only where the direct sums left the sources out: the filtered law
      // stands in (a law of at most 4e-31 of the mass, reached only after an extreme jump).
      ls = f;
    }
  }

  void record(Marginals& mg, std::int64_t s, const std::vector<double>& l,
              std::vector<double>& mass) const {
    for (std::int64_t i = 0; i < m_; ++i) mass[i] = std::exp(l[i]);
    double q[kQuantiles], mean, sd;
    summarise(mass.data(), m_, x_[0], 0, h_, q, 1, &mean, &sd);
    for (int j = 0; j < kQuantiles; ++j) mg.quantiles[s + j * pr_.n] = q[j];
    mg.mean[s] = mean;
    mg.sd[s] = sd;
  }

  static void size(Marginals& mg, std::int64_t n) {
    mg.quantiles.assign(static_cast<std::size_t>(n * kQuantiles), quiet_nan);
    mg.mean.assign(static_cast<std::size_t>(n), quiet_nan);
    mg.sd.assign(static_cast<std::size_t>(n), quiet_nan);
  }

  bool smooth(Poller& poller) {
    const std::int64_t n = pr_.n;
    size(out_.filtered, n);
    size(out_.smoothed, n);
    std::vector<double> mass(static_cast<std::size_t>(m_)), ls, rho(mass.size()), next(mass.size());
    for (std::int64_t s = 0; s < n; ++s) record(out_.filtered, s, filt_[s], mass);
    if (n == 0) return true;
    const bool full = pr_.lag < 0 || pr_.lag >= n;
    const std::int64_t lag = full ? n : pr_.lag;
    // The full pass: rows given the whole series (all rows when full, the last lag ones else).
    ls = filt_[n - 1];
    record(out_.smoothed, n - 1, ls, mass);
    const std::int64_t stop = full ? 1 : std::max<std::int64_t>(1, n - lag);
    const int team = team_size(m_ * 64, kGrain, limit_);
    for (std::int64_t t = n - 1; t >= stop; --t) {
      back(t, ls, rho, next, team);
      record(out_.smoothed, t - 1, ls, mass);
      if (poller.poll(static_cast<double>(2 * n - t))) return false;
    }
    if (full) return true;
    // Fixed-lag rows s = 1 .. n - lag, each from the filtered law of s + lag, in chunks of rows
    // shared among the threads; the calling thread polls between chunks.
    const std::int64_t rows = n - lag;
    const std::int64_t chunk = 64;
    for (std::int64_t c0 = 0; c0 < rows; c0 += chunk) {
      const std::int64_t count = std::min(chunk, rows - c0);
      const int rteam = lag == 0 ? 1 : team_size(count, 2, limit_);
      run_team(rteam, [&](int id, int nt) {
        const Block b = static_block(count, id, nt);
        std::vector<double> l, r(mass.size()), nx(mass.size()), ms(mass.size());
        for (std::int64_t j = b.begin; j < b.end; ++j) {
          const std::int64_t s = c0 + j + 1;  // 1-based time of the row
          l = filt_[s + lag - 1];
          for (std::int64_t t = s + lag - 1; t >= s; --t) back(t, l, r, nx, 1);
          record(out_.smoothed, s - 1, l, ms);
        }
      });
      if (poller.poll(static_cast<double>(n + c0 + count))) return false;
    }
    return true;
  }

  void fail(Reason why) {
    out_ = TrendResult{};
    out_.loglik = -kInf;
    out_.reason = why;
  }

  struct Source {
    double mu, mass;
    std::int64_t i, j;
  };
  // A part of a cell's mass at one point of the cell, and where the drift takes it.
  struct Piece {
    double mu, share;
  };

  // The cell i of the log masses l split into the points that the drift moves less than
  // 1 / kPiecesPerSd of the noise's sd apart (f is as steep as 25.5 about 0, so one point per cell would
  // sample the kernel's pushforward too coarsely there): q points at the midpoints of q equal
  // parts. Their shares are the cell's density interpolated there (log-quadratically through the
  // cell and its neighbours) over its value at the centre, divided by q: the split cell holds
  // the integral of that density over its width rather than the midpoint's value, whose error
  // (a fraction h^2 f''/24 of the cell) does not cancel where the kernel's pushforward changes
  // within a cell. `d`: the step's shift.
  void pieces(const std::vector<double>& l, std::int64_t i, double d,
              std::vector<Piece>& out) const {
    out.clear();
    const double x = x_[i];
    double steep = std::max({slope(x), slope(x - 0.5 * h_), slope(x + 0.5 * h_)});
    if (std::fabs(x) <= 0.5 * h_) steep = slope(0.0);
    const double parts = std::min(std::ceil(kPiecesPerSd * h_ * steep / sd_), kMostPieces);
    const int q = parts > 1.0 ? static_cast<int>(parts) : 1;
    if (q == 1) {
      out.push_back({drift(x) + d, 1.0});
      return;
    }
    // log density relative to the cell's, quadratic through the cell and its neighbours
    // (exact for a normal law), linear or flat where a neighbour has no mass.
    const auto rel = [&](std::int64_t k) {
      return k < 0 || k >= m_ || l[k] == -kInf ? quiet_nan : l[k] - l[i];
    };
    const double lo = rel(i - 1), hi = rel(i + 1);
    double a = 0.0, b = 0.0;
    if (!std::isnan(lo) && !std::isnan(hi)) {
      a = 0.5 * (hi - lo);
      b = 0.5 * (hi + lo);
    } else if (!std::isnan(hi)) {
      a = hi;
    } else if (!std::isnan(lo)) {
      a = -lo;
    }
    for (int j = 0; j < q; ++j) {
      const double u = (static_cast<double>(j) + 0.5) / q - 0.5;  // offset in cells
      out.push_back({drift(x + u * h_) + d, std::exp(std::min(u * (a + b * u), 700.0)) / q});
    }
  }

  const NonlinearProblem& pr_;
  TrendResult& out_;
  int limit_;
  double h_ = 0.0, sd_ = 0.0, reach_ = 0.0, log_g0_ = 0.0, two_var_ = 0.0;
  std::int64_t m_ = 0, c_ = 0;
  std::vector<double> x_, p_, w_;
  std::vector<Source> src_;
  std::vector<std::vector<double>> filt_, pred_;
};

}  // namespace

NonlinearLattice nonlinear_lattice(const NonlinearProblem& problem) {
  NonlinearLattice lat;
  if (!in_domain(problem)) {
    lat.half_width = lat.cell_width = lat.cells = quiet_nan;
    return lat;
  }
  double ymax = 0.0;
  for (std::int64_t t = 0; t < problem.n; ++t)
    if (!std::isnan(problem.y[t])) ymax = std::max(ymax, problem.y[t]);
  const double so = std::sqrt(problem.obsvar), sd = std::sqrt(problem.sysvar);
  const double r = kNonlinearReach;
  const double pointed = std::sqrt(20.0 * (ymax + r * so));
  const double b = problem.widen * std::max({41.0 + 2.0 * r * sd, r * kStartSd, pointed});
  const double width =
      std::min({sd, kStartSd, 10.0 * so / pointed, std::sqrt(std::sqrt(800.0 * problem.obsvar))});
  lat.half_width = b;
  lat.cell_width = width / (kCellsPerScale * problem.refine);
  lat.cells = 2.0 * std::ceil(b / lat.cell_width) + 1.0;
  return lat;
}

TrendResult run_nonlinear(const NonlinearProblem& problem) {
  TrendResult result;
  try {
    NonlinearGrid grid(problem, result);
    grid.run();
  } catch (const std::bad_alloc&) {
    result = TrendResult{};
    result.loglik = -kInf;
    result.reason = Reason::too_many_cells;
  }
  if (result.reason != Reason::ok) {
    result.filtered = Marginals{};
    result.smoothed = Marginals{};
    result.pit.clear();
  }
  return result;
}

}  // namespace quavlen::grid
