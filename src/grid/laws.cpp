// The laws of the grid filter: system noise (normal, Cauchy, two-component normal mixture,
// Student-t) with their k-step kernels on the lattice, the observation laws (normal, Cauchy,
// Student-t, two-component normal mixture), and the four initial laws.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "grid/grid.h"

namespace quavlen::grid {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLogSqrtTwoPi = 0.91893853320467274178;  // log(sqrt(2 pi))
constexpr double kInf = std::numeric_limits<double>::infinity();

// Normal sd beyond which a kernel's cells are 0 (below 1e-22 of its peak).
constexpr double kKernelReach = 10.0;
// Normal kernels this many cells wide or more are sampled (h times the density: by Poisson's
// summation formula exact to exp(-2 pi^2 sd^2 / h^2) < 5e-9 in mass and variance); a narrower one
// keeps its mean and variance exactly on three cells.
constexpr double kSampledWidth = 0.99;
// Observation sd about y inside which the update is computed, for noise whose kernel does not
// refill every cell, and for noise that does.
constexpr double kObservationBand = 12.0;
constexpr double kObservationBandHeavy = 9.0;
// Half-width (in scales) of the band about y of a heavy-tailed observation law, where its
// windows start, and the edge share that ends them: the posterior of a heavy-tailed predictive
// and such a law falls as the fourth power of the distance, so a window ends some tens of scales
// out; the log-likelihood of Cauchy noise and Cauchy observations stays within 1e-4 of a lattice
// that covers everything (at a tenth of the cells of an edge share of 1e-10).
constexpr double kHeavyObservationBand = 16.0;
constexpr double kHeavyObservationEdge = 1e-6;
// The edge share of the normal-mixture observation law: its wide component's tail beyond a cut
// there holds about 1e-10 of the update's weight per cell, so the windows stop widening some sd
// of the wide component before the band (which is set for the thin tails of a lone normal law).
constexpr double kMixtureObservationEdge = 1e-10;
// Binomial weights of a k-step mixture below this are dropped.
constexpr double kNegligibleWeight = 1e-300;

double log_sum(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

double normal_cdf(double u) { return 0.5 * std::erfc(-u / std::sqrt(2.0)); }

// A mixture of centred normal components (weight, variance); one component for normal noise.
// A component about a cell wide or more is sampled (h times its density); a narrower one keeps
// mean and variance exactly on three cells.
class NormalMixtureKernel final : public Kernel {
 public:
  NormalMixtureKernel(std::vector<double> weight, std::vector<double> variance)
      : weight_(std::move(weight)), variance_(std::move(variance)) {}

  double cell(double d, double h) const override {
    double out = 0.0;
    for (std::size_t i = 0; i < weight_.size(); ++i) {
      const double v = variance_[i];
      if (v >= kSampledWidth * kSampledWidth * h * h) {
        const double u = d * h;
        out += weight_[i] * h * std::exp(-0.5 * (u * u) / v - kLogSqrtTwoPi) / std::sqrt(v);
      } else {
        const double r = v / (h * h);
        if (d == 0.0) out += weight_[i] * (1.0 - r);
        if (std::fabs(d) == 1.0) out += weight_[i] * r / 2.0;
      }
    }
    return out;
  }
  double log_cell(double d, double h) const override {
    double out = -kInf;
    for (std::size_t i = 0; i < weight_.size(); ++i) {
      const double v = variance_[i];
      if (v >= kSampledWidth * kSampledWidth * h * h) {
        const double u = d * h;
        out = log_sum(out, std::log(weight_[i]) + std::log(h) - 0.5 * std::log(v) - kLogSqrtTwoPi -
                               0.5 * (u * u) / v);
      } else {
        const double r = v / (h * h);
        double m = 0.0;
        if (d == 0.0) m = weight_[i] * (1.0 - r);
        if (std::fabs(d) == 1.0) m = weight_[i] * r / 2.0;
        if (m > 0.0) out = log_sum(out, std::log(m));
      }
    }
    return out;
  }
  double reach(double h) const override {
    const double v = *std::max_element(variance_.begin(), variance_.end());
    return std::ceil(kKernelReach * std::sqrt(v) / h) + 1.0;
  }
  double span(double, double h) const override { return reach(h); }
  double cdf(double u) const override {
    double out = 0.0;
    for (std::size_t i = 0; i < weight_.size(); ++i) {
      const double sd = std::sqrt(variance_[i]);
      out += weight_[i] * (sd > 0.0 ? normal_cdf(u / sd) : (u >= 0.0 ? 1.0 : 0.0));
    }
    return out;
  }
  bool sampled(double h) const override {
    for (double v : variance_)
      if (!(v >= kSampledWidth * kSampledWidth * h * h)) return false;
    return true;
  }

 private:
  std::vector<double> weight_, variance_;
};

// The Cauchy law of scale c gets the lattice kernel whose Fourier series is the law's
// characteristic function exp(-c |w|) for |w| < pi / h, the band the lattice carries:
//   (h / pi) int_0^(pi/h) exp(-c w) cos(w d h) dw = h dcauchy(d h, c) (1 - (-1)^d exp(-pi c / h)),
// positive, of total mass 1 and exact on smooth filtered laws at any c. For c far below h the
// factor of the even cells is -expm1(-pi c / h) (1 - exp(...) would round to 0 and lose the
// whole kernel, which then tends to a point as it must).
class CauchyKernel final : public Kernel {
 public:
  explicit CauchyKernel(double scale) : c_(scale) {}

  double cell(double d, double h) const override {
    if (c_ == 0.0) return d == 0.0 ? 1.0 : 0.0;
    const double alias = std::exp(-kPi * c_ / h);
    const double factor = even(d) ? -std::expm1(-kPi * c_ / h) : 1.0 + alias;
    const double u = d * h;
    return h * (c_ / (kPi * (u * u + c_ * c_))) * factor;
  }
  double log_cell(double d, double h) const override {
    if (c_ == 0.0) return d == 0.0 ? 0.0 : -kInf;
    const double factor = even(d) ? -std::expm1(-kPi * c_ / h) : 1.0 + std::exp(-kPi * c_ / h);
    return std::log(h) + std::log(c_) - std::log(kPi) - 2.0 * std::log(std::hypot(d * h, c_)) +
           std::log(factor);
  }
  double reach(double) const override { return c_ == 0.0 ? 0.0 : kInf; }
  double span(double tail, double h) const override {
    if (c_ == 0.0) return 0.0;
    return std::ceil(c_ * std::tan(kPi * (0.5 - tail / 2.0)) / h) + 1.0;
  }
  double cdf(double u) const override {
    if (c_ == 0.0) return u >= 0.0 ? 1.0 : 0.0;
    return 0.5 + std::atan(u / c_) / kPi;
  }
  bool sampled(double) const override { return true; }

 private:
  static bool even(double d) { return std::fmod(std::fabs(d), 2.0) == 0.0; }
  double c_;
};

bool finite_nonnegative(double v) { return std::isfinite(v) && v >= 0.0; }

class NormalNoise final : public NoiseLaw {
 public:
  explicit NormalNoise(double sysvar) : v_(sysvar) {}
  bool valid() const override { return finite_nonnegative(v_); }
  std::unique_ptr<NoiseLaw> rescaled(double unit2) const override {
    return std::make_unique<NormalNoise>(v_ / unit2);
  }
  std::unique_ptr<Kernel> steps(int k) const override {
    return std::make_unique<NormalMixtureKernel>(std::vector<double>{1.0},
                                                 std::vector<double>{k * v_});
  }
  double calm_variance() const override { return v_; }
  // Two cells per sd: the lattice sum of a sampled normal is then exact to
  // exp(-8 pi^2) = 6e-35 a step (at one cell per sd, 3e-9, which adds up to 1e-6 over a few
  // hundred steps).
  std::vector<Component> components() const override {
    return {{std::sqrt(v_), std::sqrt(v_) / 2.0}};
  }
  bool refills() const override { return false; }

 private:
  double v_;
};

class CauchyNoise final : public NoiseLaw {
 public:
  explicit CauchyNoise(double sysvar) : v_(sysvar) {}
  bool valid() const override { return finite_nonnegative(v_); }
  std::unique_ptr<NoiseLaw> rescaled(double unit2) const override {
    return std::make_unique<CauchyNoise>(v_ / unit2);
  }
  // The scales of Cauchy laws add under convolution.
  std::unique_ptr<Kernel> steps(int k) const override {
    return std::make_unique<CauchyKernel>(k * std::sqrt(v_));
  }
  std::unique_ptr<Kernel> steps_after_cauchy(int k, double scale) const override {
    return std::make_unique<CauchyKernel>(k * std::sqrt(v_) + scale);
  }
  double calm_variance() const override { return v_; }
  // Its kernel is exact at any cell width.
  std::vector<Component> components() const override { return {}; }
  bool refills() const override { return true; }

 private:
  double v_;
};

class MixtureNoise final : public NoiseLaw {
 public:
  MixtureNoise(double sysvar, double mixprob, double mixvar)
      : v_(sysvar), p_(mixprob), w_(mixvar) {}
  bool valid() const override {
    return finite_nonnegative(v_) && finite_nonnegative(w_) && p_ >= 0.0 && p_ <= 1.0;
  }
  std::unique_ptr<NoiseLaw> rescaled(double unit2) const override {
    return std::make_unique<MixtureNoise>(v_ / unit2, p_, w_ / unit2);
  }
  // The k-step law is a binomial mixture of normals: j calm steps and k - j wide ones.
  std::unique_ptr<Kernel> steps(int k) const override {
    std::vector<double> weight, variance;
    for (int j = 0; j <= k; ++j) {
      double logw = std::lgamma(k + 1.0) - std::lgamma(j + 1.0) - std::lgamma(k - j + 1.0);
      if (j > 0) logw += p_ > 0.0 ? j * std::log(p_) : -kInf;
      if (k - j > 0) logw += p_ < 1.0 ? (k - j) * std::log1p(-p_) : -kInf;
      const double wj = std::exp(logw);
      if (!(wj > kNegligibleWeight)) continue;
      weight.push_back(wj);
      variance.push_back(j * v_ + (k - j) * w_);
    }
    return std::make_unique<NormalMixtureKernel>(std::move(weight), std::move(variance));
  }
  double calm_variance() const override {
    double q = kInf;
    if (p_ >= 0.05) q = std::min(q, v_);
    if (p_ <= 0.95) q = std::min(q, w_);
    return q;
  }
  // A cell per component sd: the likelihood within 1e-4 at a quarter of the cost of two.
  std::vector<Component> components() const override {
    std::vector<Component> out;
    if (p_ > 0.0) out.push_back({std::sqrt(v_), std::sqrt(v_)});
    if (p_ < 1.0) out.push_back({std::sqrt(w_), std::sqrt(w_)});
    return out;
  }
  bool refills() const override { return true; }

 private:
  double v_, p_, w_;
};

class NormalObservation final : public ObservationLaw {
 public:
  explicit NormalObservation(double obsvar) : v_(obsvar) {}
  bool valid() const override { return std::isfinite(v_) && v_ > 0.0; }
  double unit() const override { return std::sqrt(v_); }
  std::unique_ptr<ObservationLaw> standardised() const override {
    return std::make_unique<NormalObservation>(1.0);
  }
  double log_density(double e) const override {
    return -0.5 * (e * e) / v_ - 0.5 * std::log(v_) - kLogSqrtTwoPi;
  }
  double cdf(double e) const override { return normal_cdf(e / std::sqrt(v_)); }
  double peak_log_density() const override { return -0.5 * std::log(v_) - kLogSqrtTwoPi; }
  double band(bool heavy_noise) const override {
    return (heavy_noise ? kObservationBandHeavy : kObservationBand) * std::sqrt(v_);
  }

 private:
  double v_;
};

// The regularised incomplete beta function I_x(a, b) by its continued fraction (modified
// Lentz), taken on the side where it converges fast.
double incomplete_beta(double x, double a, double b) {
  if (!(x > 0.0)) return 0.0;
  if (!(x < 1.0)) return 1.0;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log1p(-x));
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta(1.0 - x, b, a);
  constexpr double tiny = 1e-300;
  double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double f = d;
  for (int m = 1; m <= 500; ++m) {
    const double mm = static_cast<double>(m);
    for (int half = 0; half < 2; ++half) {
      const double num =
          half == 0 ? mm * (b - mm) * x / ((a + 2.0 * mm - 1.0) * (a + 2.0 * mm))
                    : -(a + mm) * (a + b + mm) * x / ((a + 2.0 * mm) * (a + 2.0 * mm + 1.0));
      d = 1.0 + num * d;
      if (std::fabs(d) < tiny) d = tiny;
      c = 1.0 + num / c;
      if (std::fabs(c) < tiny) c = tiny;
      d = 1.0 / d;
      f *= c * d;
    }
    if (std::fabs(c * d - 1.0) < 1e-16) break;
  }
  return front * f / a;
}

// Cauchy observation error of scale c (squared scale obsvar). Its unit is c / sqrt(2), where the
// curvature of the log density at its mode is 1 as for the standard normal law: the filtered law
// after an observation at the level is as narrow as under normal noise of that sd.
class CauchyObservation final : public ObservationLaw {
 public:
  explicit CauchyObservation(double obsvar) : v_(obsvar), c_(std::sqrt(obsvar)) {}
  bool valid() const override { return std::isfinite(v_) && v_ > 0.0; }
  double unit() const override { return c_ / std::sqrt(2.0); }
  std::unique_ptr<ObservationLaw> standardised() const override {
    return std::make_unique<CauchyObservation>(2.0);
  }
  double log_density(double e) const override {
    const double z = e / c_;
    return -std::log(kPi * c_) - std::log1p(z * z);
  }
  double cdf(double e) const override { return 0.5 + std::atan(e / c_) / kPi; }
  double peak_log_density() const override { return -std::log(kPi * c_); }
  double band(bool) const override { return kHeavyObservationBand * c_; }
  double edge_share() const override { return kHeavyObservationEdge; }

 private:
  double v_, c_;
};

// Student-t observation error of `df` degrees of freedom and scale s (squared scale obsvar):
//   Gamma((df + 1) / 2) / (Gamma(df / 2) sqrt(df pi) s) (1 + (e / s)^2 / df)^(-(df + 1) / 2).
// Its unit is s sqrt(df / (df + 1)), where the curvature of the log density at the mode is 1.
class TObservation final : public ObservationLaw {
 public:
  TObservation(double obsvar, double df)
      : v_(obsvar),
        df_(df),
        s_(std::sqrt(obsvar)),
        log_norm_(std::lgamma((df + 1.0) / 2.0) - std::lgamma(df / 2.0) - 0.5 * std::log(df * kPi) -
                  std::log(std::sqrt(obsvar))) {}
  bool valid() const override {
    return std::isfinite(v_) && v_ > 0.0 && std::isfinite(df_) && df_ > 0.0;
  }
  double unit() const override { return s_ * std::sqrt(df_ / (df_ + 1.0)); }
  std::unique_ptr<ObservationLaw> standardised() const override {
    return std::make_unique<TObservation>((df_ + 1.0) / df_, df_);
  }
  double log_density(double e) const override {
    const double z = e / s_;
    return log_norm_ - (df_ + 1.0) / 2.0 * std::log1p(z * z / df_);
  }
  double cdf(double e) const override {
    const double z = e / s_;
    const double lower = 0.5 * incomplete_beta(df_ / (df_ + z * z), df_ / 2.0, 0.5);
    return z < 0.0 ? lower : 1.0 - lower;
  }
  double peak_log_density() const override { return log_norm_; }
  double band(bool) const override { return kHeavyObservationBand * s_; }
  double edge_share() const override { return kHeavyObservationEdge; }

 private:
  double v_, df_, s_, log_norm_;
};

// ---- Student-t system noise ---------------------------------------------------------------------

// The Student-t law of `df` degrees of freedom and scale s: its log density, and its upper tail
// P(T > u) for u >= 0 by the incomplete beta function, which keeps its digits far out.
struct StudentT {
  StudentT(double scale, double df)
      : s(scale),
        nu(df),
        log_norm(std::lgamma((df + 1.0) / 2.0) - std::lgamma(df / 2.0) - 0.5 * std::log(df * kPi) -
                 std::log(scale)) {}
  double log_density(double u) const {
    const double z = u / s;
    return log_norm - (nu + 1.0) / 2.0 * std::log1p(z * z / nu);
  }
  double upper(double u) const {
    const double z = u / s;
    return 0.5 * incomplete_beta(nu / (nu + z * z), nu / 2.0, 0.5);
  }
  double cdf(double u) const { return u < 0.0 ? upper(-u) : 1.0 - upper(u); }
  // The u >= 0 with 2 upper(u) = tail, by bisection on log u (the quantiles of a law of few
  // degrees of freedom lie beyond any lattice, which the callers cap).
  double two_sided_quantile(double tail) const {
    double a = std::log(s) - 20.0, b = std::log(s) + 700.0;
    for (int i = 0; i < 200 && b - a > 1e-12; ++i) {
      const double m = (a + b) / 2.0;
      if (2.0 * upper(std::exp(m)) > tail)
        a = m;
      else
        b = m;
    }
    return std::exp(b);
  }
  double s, nu, log_norm;
};

// Offsets, in cells, out to which the k-step t kernel is a lattice convolution; beyond them it is
// k times the one-step kernel (a sum of heavy-tailed steps is far out because one step is).
constexpr std::int64_t kTConvolutionCells = 1024;
// Offsets of the one-step kernel summed directly for its lattice sum; the tail beyond is the
// law's own tail mass (a midpoint rule on a density smooth at that scale).
constexpr std::int64_t kTSumCells = 20000;

// The lattice kernel of k steps of t noise of scale s and df degrees of freedom. One step: a
// law about a cell wide or more is sampled (h times its density) and divided by the lattice sum
// of the samples, so that its mass is 1; a narrower one keeps the mass of each cell exactly
// (differences of the distribution function). k steps: the k-fold lattice convolution of the
// one-step kernel within kTConvolutionCells (by repeated squaring), continued beyond by k times
// the one-step kernel, and the window's cells scaled so that the whole has mass 1 (the products
// drop the pairs whose partial sums leave the window). The table is built at the first call (the
// filter asks at one cell width only) under a once flag, so threads may read it.
class TKernel final : public Kernel {
 public:
  TKernel(double scale, double df, int k) : t_(scale, df), k_(k) {}

  double cell(double d, double h) const override {
    if (t_.s == 0.0) return d == 0.0 ? 1.0 : 0.0;
    if (k_ == 1) return one(d, h);
    build(h);
    const double a = std::fabs(d);
    if (h == table_h_ && a <= static_cast<double>(kTConvolutionCells))
      return table_[static_cast<std::size_t>(a)];
    return k_ * one(d, h);
  }
  double log_cell(double d, double h) const override {
    if (t_.s == 0.0) return d == 0.0 ? 0.0 : -kInf;
    const double c = cell(d, h);
    if (c > 1e-280) return std::log(c);
    // Far out, where the cells underflow: the sampled density (its cell's mass to (h / u)^2).
    return std::log(static_cast<double>(k_)) + std::log(h) + t_.log_density(d * h) -
           (sampled_one(h) ? std::log(lattice_sum(h)) : 0.0);
  }
  double reach(double) const override { return t_.s == 0.0 ? 0.0 : kInf; }
  double span(double tail, double h) const override {
    if (t_.s == 0.0) return 0.0;
    // All k steps within q(tail / k) hold all but `tail` of the sum's mass.
    const double q = t_.two_sided_quantile(tail / k_);
    return std::min(std::ceil(k_ * q / h) + 1.0, 1e18);
  }
  double cdf(double u) const override {
    if (t_.s == 0.0) return u >= 0.0 ? 1.0 : 0.0;
    if (k_ == 1) return t_.cdf(u);
    // k steps: the table's masses up to u, with the continuation's tail beyond it.
    const double h = table_h_;
    if (!(h > 0.0)) return t_.cdf(u / k_);
    const double w = static_cast<double>(kTConvolutionCells);
    const double a = std::fabs(u) / h;
    double upper;
    if (a >= w + 0.5) {
      upper = k_ * t_.upper(std::fabs(u));
    } else {
      upper = k_ * t_.upper((w + 0.5) * h);
      const std::int64_t from = static_cast<std::int64_t>(std::floor(a + 0.5));
      for (std::int64_t d = kTConvolutionCells; d > from; --d) upper += table_[d];
      // The cell holding u, by the share of it beyond u.
      upper += table_[from] * (from + 0.5 - a);
    }
    upper = std::min(upper, 0.5);
    return u < 0.0 ? upper : 1.0 - upper;
  }
  bool sampled(double h) const override { return k_ == 1 && sampled_one(h); }

 private:
  bool sampled_one(double h) const { return t_.s >= kSampledWidth * h; }
  // The one-step cell at offset d.
  double one(double d, double h) const {
    if (sampled_one(h)) return h * std::exp(t_.log_density(d * h)) / lattice_sum(h);
    const double a = std::fabs(d);
    if (a == 0.0) return 1.0 - 2.0 * t_.upper(h / 2.0);
    return t_.upper((a - 0.5) * h) - t_.upper((a + 0.5) * h);
  }
  // The lattice sum of the sampled density, h sum over d of f(d h).
  double lattice_sum(double h) const {
    std::call_once(sum_once_, [&] {
      const double wanted = std::ceil(50.0 * t_.s / h);
      const std::int64_t far = wanted < static_cast<double>(kTSumCells)
                                   ? static_cast<std::int64_t>(wanted)
                                   : kTSumCells;  // NaN too
      double sum = 0.0;
      for (std::int64_t d = far; d >= 1; --d) sum += 2.0 * h * std::exp(t_.log_density(d * h));
      sum += h * std::exp(t_.log_density(0.0));
      sum_ = sum + 2.0 * t_.upper((static_cast<double>(far) + 0.5) * h);
      sum_h_ = h;
    });
    if (h == sum_h_) return sum_;
    return 1.0;  // another cell width than the first call's: the density's own mass
  }
  void build(double h) const {
    std::call_once(table_once_, [&] {
      const std::int64_t w = kTConvolutionCells;
      std::vector<double> step(static_cast<std::size_t>(2 * w + 1));
      for (std::int64_t d = -w; d <= w; ++d) step[d + w] = one(static_cast<double>(d), h);
      std::vector<double> power, base = step;
      for (int k = k_; k > 0; k >>= 1) {
        if (k & 1) power = power.empty() ? base : convolved(power, base, w);
        if (k > 1) base = convolved(base, base, w);
      }
      // Each product dropped the pairs whose partial sums leave the window; what the window
      // holds is scaled to all but the continuation's mass beyond it.
      double held = 0.0;
      for (double c : power) held += c;
      const double beyond = 2.0 * k_ * t_.upper((static_cast<double>(w) + 0.5) * h);
      const double scale = held > 0.0 && beyond < 1.0 ? (1.0 - beyond) / held : 1.0;
      table_.assign(power.begin() + w, power.end());
      for (double& c : table_) c *= scale;
      table_h_ = h;
    });
  }
  // The convolution of two kernels on offsets -w .. w, kept on -w .. w.
  static std::vector<double> convolved(const std::vector<double>& a, const std::vector<double>& b,
                                       std::int64_t w) {
    std::vector<double> out(static_cast<std::size_t>(2 * w + 1), 0.0);
    for (std::int64_t d = -w; d <= w; ++d) {
      double s = 0.0;
      const std::int64_t lo = std::max(-w, d - w), hi = std::min(w, d + w);
      for (std::int64_t i = lo; i <= hi; ++i) s += a[i + w] * b[d - i + w];
      out[d + w] = s;
    }
    return out;
  }

  StudentT t_;
  int k_;
  mutable std::once_flag sum_once_, table_once_;
  mutable double sum_ = 1.0, sum_h_ = 0.0, table_h_ = 0.0;
  mutable std::vector<double> table_;
};

// Student-t system noise of squared scale sysvar and df degrees of freedom.
class TNoise final : public NoiseLaw {
 public:
  TNoise(double sysvar, double df) : v_(sysvar), df_(df) {}
  bool valid() const override { return finite_nonnegative(v_) && std::isfinite(df_) && df_ > 0.0; }
  std::unique_ptr<NoiseLaw> rescaled(double unit2) const override {
    return std::make_unique<TNoise>(v_ / unit2, df_);
  }
  std::unique_ptr<Kernel> steps(int k) const override {
    return std::make_unique<TKernel>(std::sqrt(v_), df_, k);
  }
  double calm_variance() const override { return v_; }
  // Two cells per scale, as for normal noise: the sampled density is then within the aliasing
  // of its characteristic function at 4 pi / scale, which the lattice sum corrects in mass (at
  // one cell per scale the likelihood of one degree of freedom is 0.03 off on 300 points).
  std::vector<Component> components() const override {
    return {{std::sqrt(v_), std::sqrt(v_) / 2.0}};
  }
  bool refills() const override { return true; }

 private:
  double v_, df_;
};

// Two-component normal mixture: variance obsvar with probability mixprob (the calm
// observations), mixvar otherwise (the outliers). Its tails are those of the wider component,
// its unit the sd of the narrower one that has weight.
class MixtureObservation final : public ObservationLaw {
 public:
  MixtureObservation(double obsvar, double mixprob, double mixvar)
      : v_(obsvar), p_(mixprob), w_(mixvar) {}
  bool valid() const override {
    return std::isfinite(v_) && v_ > 0.0 && std::isfinite(w_) && w_ > 0.0 && p_ >= 0.0 && p_ <= 1.0;
  }
  double unit() const override {
    double v = kInf;
    if (p_ > 0.0) v = std::min(v, v_);
    if (p_ < 1.0) v = std::min(v, w_);
    return std::sqrt(v);
  }
  std::unique_ptr<ObservationLaw> standardised() const override {
    const double u2 = unit() * unit();
    return std::make_unique<MixtureObservation>(v_ / u2, p_, w_ / u2);
  }
  double log_density(double e) const override {
    double out = -kInf;
    if (p_ > 0.0) out = log_sum(out, std::log(p_) + normal_log(e, v_));
    if (p_ < 1.0) out = log_sum(out, std::log1p(-p_) + normal_log(e, w_));
    return out;
  }
  double cdf(double e) const override {
    return p_ * normal_cdf(e / std::sqrt(v_)) + (1.0 - p_) * normal_cdf(e / std::sqrt(w_));
  }
  double peak_log_density() const override { return log_density(0.0); }
  double band(bool heavy_noise) const override {
    double v = 0.0;
    if (p_ > 0.0) v = std::max(v, v_);
    if (p_ < 1.0) v = std::max(v, w_);
    return (heavy_noise ? kObservationBandHeavy : kObservationBand) * std::sqrt(v);
  }
  double edge_share() const override { return kMixtureObservationEdge; }

 private:
  static double normal_log(double e, double v) {
    return -0.5 * (e * e) / v - 0.5 * std::log(v) - kLogSqrtTwoPi;
  }
  double v_, p_, w_;
};

// The answer of cells() when a start needs more than `most` cells.
std::vector<double> too_many(std::int64_t most) {
  return std::vector<double>(static_cast<std::size_t>(most) + 1, 0.0);
}

// A point at lattice cell `at` (a start of no spread).
std::vector<double> point(std::int64_t at, std::int64_t* first) {
  *first = at;
  return {1.0};
}

class UniformStart final : public InitialLaw {
 public:
  bool valid() const override { return true; }
  std::unique_ptr<InitialLaw> rescaled(double) const override {
    return std::make_unique<UniformStart>();
  }
  double variance(double lo, double hi) const override { return (hi - lo) * (hi - lo) / 12.0; }
  double origin(double lo, double) const override { return lo; }
  std::vector<double> cells(double lo, double hi, double origin, double h, std::int64_t from,
                            std::int64_t to, std::int64_t most,
                            std::int64_t* first) const override {
    if (!(hi > lo)) return point(static_cast<std::int64_t>(std::llround((lo - origin) / h)), first);
    const std::int64_t a = std::max(static_cast<std::int64_t>(std::floor((lo - origin) / h)), from);
    const std::int64_t b = std::min(static_cast<std::int64_t>(std::ceil((hi - origin) / h)), to);
    *first = a;
    std::vector<double> p;
    if (a > b) return p;
    if (b - a >= most) return too_many(most);
    p.resize(static_cast<std::size_t>(b - a + 1));
    for (std::int64_t k = a; k <= b; ++k) {
      const double x = origin + k * h;
      p[k - a] = std::max(std::min(x + h / 2, hi) - std::max(x - h / 2, lo), 0.0) / (hi - lo);
    }
    return p;
  }
  // h times the density at x of the noise added to a uniform level on [lo, hi]: differences of
  // the distribution function, taken in the tail nearer to x so that far cells keep digits.
  bool smooth_predictive(const Kernel& kernel, double lo, double hi, double h, const double* x,
                         std::int64_t count, double* out) const override {
    if (!(hi > lo) || !kernel.sampled(h)) return false;
    // A kernel so wide that its distribution function barely changes across the range would
    // lose every digit to cancellation; the start's cells serve it exactly enough (its density
    // is flat across each cell).
    if (!(kernel.cdf(hi - lo) - kernel.cdf(0.0) > 1e-6)) return false;
    for (std::int64_t r = 0; r < count; ++r) {
      const double mass = x[r] > (lo + hi) / 2 ? kernel.cdf(hi - x[r]) - kernel.cdf(lo - x[r])
                                               : kernel.cdf(x[r] - lo) - kernel.cdf(x[r] - hi);
      out[r] = h * mass / (hi - lo);
    }
    return true;
  }
};

// A centred start of variance (squared scale) initvar, cut to the window, from its kernel.
class CentredStart : public InitialLaw {
 public:
  explicit CentredStart(double initvar) : v_(initvar) {}
  bool valid() const override { return finite_nonnegative(v_); }
  double variance(double, double) const override { return v_; }
  double origin(double, double) const override { return 0.0; }
  std::vector<double> cells(double, double, double origin, double h, std::int64_t from,
                            std::int64_t to, std::int64_t most,
                            std::int64_t* first) const override {
    if (v_ == 0.0) return point(static_cast<std::int64_t>(std::llround(-origin / h)), first);
    const std::unique_ptr<Kernel> law = kernel();
    const double far = static_cast<double>(std::max(std::llabs(from), std::llabs(to))) + 1.0;
    const double reach = std::min(law->reach(h), far);
    const std::int64_t a = std::max(static_cast<std::int64_t>(-reach), from);
    const std::int64_t b = std::min(static_cast<std::int64_t>(reach), to);
    *first = a;
    std::vector<double> p;
    if (a > b) return p;
    if (b - a >= most) return too_many(most);
    p.resize(static_cast<std::size_t>(b - a + 1));
    for (std::int64_t k = a; k <= b; ++k) p[k - a] = law->cell(static_cast<double>(k), h);
    return p;
  }

 protected:
  virtual std::unique_ptr<Kernel> kernel() const = 0;
  double v_;
};

class NormalStart final : public CentredStart {
 public:
  using CentredStart::CentredStart;
  std::unique_ptr<InitialLaw> rescaled(double unit) const override {
    return std::make_unique<NormalStart>(v_ / (unit * unit));
  }

 private:
  std::unique_ptr<Kernel> kernel() const override {
    return std::make_unique<NormalMixtureKernel>(std::vector<double>{1.0}, std::vector<double>{v_});
  }
};

class CauchyStart final : public CentredStart {
 public:
  using CentredStart::CentredStart;
  std::unique_ptr<InitialLaw> rescaled(double unit) const override {
    return std::make_unique<CauchyStart>(v_ / (unit * unit));
  }
  // A Cauchy start with Cauchy noise is again a Cauchy law (the scales add): a point start with
  // a wider first kernel, which no window has to cut.
  std::unique_ptr<Kernel> merged_steps(const NoiseLaw& noise, int k) const override {
    return noise.steps_after_cauchy(k, std::sqrt(v_));
  }

 private:
  std::unique_ptr<Kernel> kernel() const override {
    return std::make_unique<CauchyKernel>(std::sqrt(v_));
  }
};

class ZeroStart final : public InitialLaw {
 public:
  bool valid() const override { return true; }
  std::unique_ptr<InitialLaw> rescaled(double) const override {
    return std::make_unique<ZeroStart>();
  }
  double variance(double, double) const override { return 0.0; }
  double origin(double, double) const override { return 0.0; }
  std::vector<double> cells(double, double, double origin, double h, std::int64_t, std::int64_t,
                            std::int64_t, std::int64_t* first) const override {
    return point(static_cast<std::int64_t>(std::llround(-origin / h)), first);
  }
};

}  // namespace

std::unique_ptr<NoiseLaw> normal_noise(double sysvar) {
  return std::make_unique<NormalNoise>(sysvar);
}
std::unique_ptr<NoiseLaw> cauchy_noise(double sysvar) {
  return std::make_unique<CauchyNoise>(sysvar);
}
std::unique_ptr<NoiseLaw> mixture_noise(double sysvar, double mixprob, double mixvar) {
  return std::make_unique<MixtureNoise>(sysvar, mixprob, mixvar);
}
std::unique_ptr<NoiseLaw> t_noise(double sysvar, double df) {
  return std::make_unique<TNoise>(sysvar, df);
}
std::unique_ptr<ObservationLaw> normal_observation(double obsvar) {
  return std::make_unique<NormalObservation>(obsvar);
}
std::unique_ptr<ObservationLaw> cauchy_observation(double obsvar) {
  return std::make_unique<CauchyObservation>(obsvar);
}
std::unique_ptr<ObservationLaw> t_observation(double obsvar, double df) {
  return std::make_unique<TObservation>(obsvar, df);
}
std::unique_ptr<ObservationLaw> mixture_observation(double obsvar, double mixprob, double mixvar) {
  return std::make_unique<MixtureObservation>(obsvar, mixprob, mixvar);
}
std::unique_ptr<InitialLaw> uniform_start() { return std::make_unique<UniformStart>(); }
std::unique_ptr<InitialLaw> normal_start(double initvar) {
  return std::make_unique<NormalStart>(initvar);
}
std::unique_ptr<InitialLaw> cauchy_start(double initvar) {
  return std::make_unique<CauchyStart>(initvar);
}
std::unique_ptr<InitialLaw> zero_start() { return std::make_unique<ZeroStart>(); }

}  // namespace quavlen::grid
