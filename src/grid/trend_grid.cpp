// The grid filter and smoother of the trend model (grid.h).
//
// Windows. After an update the filtered law keeps the contiguous cells that hold all but a tail
// mass of it. The next predictive law is needed only where the observation's density is not
// negligible (y +- the observation law's band) and where the system noise can carry the mass
// (the window widened by the kernel's reach): the intersection of the two, or, when the
// observation lands where the predictive is negligible (a jump beyond a normal kernel's reach),
// their hull, which holds the posterior in between. Missing observations add steps to the next
// kernel instead of widening windows.
//
// Round-off. Every predictive cell is a direct sum of non-negative products, so it carries a
// relative error below m 2^-53 (m: the cells summed) whatever its size relative to the others;
// no cancellation can swamp a far tail (which an FFT's absolute round-off of 1e-16 of the largest
// cell does after a jump). Where the products underflow altogether (a normal kernel after a jump
// of many of its sd), the step is redone with logarithms of the cells (log-sum-exp), which keeps
// the likelihood's digits down to any magnitude.
//
// Smoothing. With f(k) the filtered masses at the k-th observed time and e(k) the observation's
// density, the smoothed masses are f(k) b(k), where b(last) = 1 and
//   b(k)(i) = sum over j of K(j - i) e(k+1)(j) b(k+1)(j)
// (the kernels are symmetric). At a missing time s between observed times a and c, the smoothed
// law is the product of the predictive from a and the backward message of c carried to s:
//   (f(a) * K(s - a))(x) (sum over j of K(c - s)(j - x) e(c)(j) b(c)(j)).
// Fixed-lag smoothing at lag L runs this for every time s with the observations up to s + L; the
// times are independent and run in parallel, each on its own thread's scratch, so the result is
// the same at every thread count.

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/constants.h"
#include "core/core.h"
#include "core/poll.h"
#include "grid/grid.h"

namespace quavlen::grid {

const double kProbabilities[kQuantiles] = {0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987};

namespace {

// Cell indices are 64-bit: a window whose ends (in cells from the origin) lie beyond this bound,
// an observation 1e18 cells or more from the start, cannot be indexed and counts as a window
// too large; the bound leaves room for the kernels' spans added to an index.
constexpr double kIndexBound = 4.0e18;
bool indexable(double from, double to) { return from > -kIndexBound && to < kIndexBound; }

constexpr double kInf = std::numeric_limits<double>::infinity();

// Mass of the filtered law left out of its window: later data can raise the far tail of a level
// that hardly moves under a thin-tailed kernel by large factors, so that one keeps more.
constexpr double kTailMass = 1e-60;
constexpr double kTailMassHeavy = 1e-18;
// Cells per sd of the narrowest filtered law; normal components narrower than 1/kNarrowKernel of
// that cell keep their variance on three cells instead of setting the cell width.
constexpr double kCellsPerSd = 2.0;
constexpr double kNarrowKernel = 4.0;
constexpr double kNarrowStart = 10.0;
// The largest share of an update's weight in the cell where the observation's band cuts a
// window (more, and the window widens: the posterior's mass runs on beyond it).
constexpr double kEdgeWeight = 1e-16;
// The smallest normalising sum of an update that is taken in linear form.
constexpr double kLinearFloor = 1e-250;
// Mass of a k-step kernel left out of the window of a missing time's marginal.
constexpr double kOutputTail = 1e-4;
// The longest table of a kernel's cells (8 MiB); offsets beyond it are computed as needed.
constexpr std::int64_t kTableCells = 1 << 20;
// Cells of predictive work per thread below which a step stays on one thread.
constexpr std::int64_t kGrain = 1 << 15;

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Only NaN (R's NA) is missing: the data may be of any magnitude.
bool missing(double y) { return std::isnan(y); }

double log_sum(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// Masses on the contiguous cells lo, lo + 1, ...
struct Window {
  std::int64_t lo = 0;
  std::vector<double> p;
  std::int64_t hi() const { return lo + static_cast<std::int64_t>(p.size()) - 1; }
};

// The cells of a kernel at offsets -far .. far (the laws are symmetric: each is computed once),
// lengthened before each parallel use to the offsets it will reach. at(d) points to the cell
// of offset d, so that a sum over consecutive offsets reads consecutive memory.
class KernelTable {
 public:
  KernelTable(const Kernel* kernel, double h) : kernel_(kernel), h_(h) {}
  const Kernel& kernel() const { return *kernel_; }
  double h() const { return h_; }
  void reserve(std::int64_t far) {
    if (far_ >= far) return;
    const std::int64_t old = far_;
    const std::int64_t wanted =
        std::max<std::int64_t>({far, std::min<std::int64_t>(2 * far, far + 4096), 64});
    std::vector<double> half(static_cast<std::size_t>(wanted + 1));
    for (std::int64_t d = 0; d <= wanted; ++d)
      half[d] = d <= old ? cells_[far_ + d] : kernel_->cell(static_cast<double>(d), h_);
    cells_.assign(static_cast<std::size_t>(2 * wanted + 1), 0.0);
    for (std::int64_t d = 0; d <= wanted; ++d) cells_[wanted + d] = cells_[wanted - d] = half[d];
    far_ = wanted;
  }
  double operator[](std::int64_t d) const { return cells_[far_ + d]; }
  const double* at(std::int64_t d) const { return cells_.data() + (far_ + d); }

 private:
  const Kernel* kernel_;
  double h_;
  std::int64_t far_ = -1;
  std::vector<double> cells_;
};

// out[r] = sum over i of src[i] K(lo + r - (src_lo + i)), r = 0 .. count - 1, for the offsets
// within the kernel's reach; in parallel over r, each sum in the order of i.
void convolve(const double* src, std::int64_t src_lo, std::int64_t m, KernelTable& table,
              double reach, std::int64_t lo, std::int64_t count, double* out, int limit) {
  const std::int64_t src_hi = src_lo + m - 1;
  const std::int64_t unbounded = std::numeric_limits<std::int64_t>::max() / 4;
  const std::int64_t bound =
      reach < static_cast<double>(unbounded) ? static_cast<std::int64_t>(reach) : unbounded;
  const std::int64_t far =
      std::min(std::max(magnitude(lo + count - 1 - src_lo), magnitude(src_hi - lo)), bound);
  // Windows far apart (a jump under a kernel of unbounded reach) take their cells from the
  // kernel itself rather than from a table as long as the distance.
  const bool tabled = far <= kTableCells;
  if (tabled) table.reserve(far);
  const int team = team_size(count * std::min<std::int64_t>(m, 2 * bound + 1), kGrain, limit);
  run_team(team, [&](int id, int nt) {
    const Block b = static_block(count, id, nt);
    for (std::int64_t r = b.begin; r < b.end; ++r) {
      const std::int64_t c = lo + r;
      const std::int64_t i0 = std::max(src_lo, c - bound) - src_lo;
      const std::int64_t i1 = std::min(src_hi, c + bound) - src_lo;
      double s = 0.0;
      if (tabled) {
        // Four running sums over i mod 4, added in a fixed order at the end: the sum's order
        // depends only on the window, never on the threads.
        const double* k = table.at(c - src_lo);  // k[-i]: the cell of offset c - src_lo - i
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::int64_t i = i0;
        for (; i + 3 <= i1; i += 4) {
          s0 += src[i] * k[-i];
          s1 += src[i + 1] * k[-i - 1];
          s2 += src[i + 2] * k[-i - 2];
          s3 += src[i + 3] * k[-i - 3];
        }
        for (; i <= i1; ++i) s0 += src[i] * k[-i];
        s = (s0 + s1) + (s2 + s3);
      } else {
        for (std::int64_t i = i0; i <= i1; ++i)
          s += src[i] * table.kernel().cell(static_cast<double>(c - src_lo - i), table.h());
      }
      out[r] = s;
    }
  });
}

// The same with logarithms: out[r] = log sum over i of exp(src[i] + log K(...)), src holding
// logarithms; every offset is taken, since log_cell stays finite where cell underflows.
void convolve_log(const double* src, std::int64_t src_lo, std::int64_t m, const Kernel& kernel,
                  double h, std::int64_t lo, std::int64_t count, double* out, int limit) {
  const int team = team_size(count * m * 16, kGrain, limit);
  run_team(team, [&](int id, int nt) {
    const Block b = static_block(count, id, nt);
    for (std::int64_t r = b.begin; r < b.end; ++r) {
      const std::int64_t c = lo + r;
      double s = -kInf;
      for (std::int64_t i = 0; i < m; ++i) {
        if (src[i] == -kInf) continue;
        s = log_sum(s, src[i] + kernel.log_cell(static_cast<double>(c - src_lo - i), h));
      }
      out[r] = s;
    }
  });
}

double total(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The cells beyond the first and the last above tail / m hold less than `tail` together.
void keep_bulk(Window& w, double tail) {
  const std::int64_t m = static_cast<std::int64_t>(w.p.size());
  const double floor = tail / static_cast<double>(m);
  std::int64_t a = 0, b = m - 1;
  while (a < m && !(w.p[a] > floor)) ++a;
  if (a == m) {
    a = b = std::max_element(w.p.begin(), w.p.end()) - w.p.begin();
  } else {
    while (!(w.p[b] > floor)) --b;
  }
  if (a > 0 || b < m - 1) {
    w.p.erase(w.p.begin() + (b + 1), w.p.end());
    w.p.erase(w.p.begin(), w.p.begin() + a);
    w.lo += a;
  }
}

Window weigh(const Window& f, const std::vector<double>& lb);

// The logarithms of the masses of w over [min(w.lo, lo), max(w.hi, hi)], its tails beyond the
// window continued by the parabola through the logarithms of its three outermost cells on each
// side (exact for a normal filtered law; a tail that is not concave there is continued by its
// last slope, and one that does not fall is ended).
void extend_tails(const Window& w, std::int64_t lo, std::int64_t hi, std::vector<double>& out,
                  std::int64_t* out_lo) {
  const std::int64_t m = static_cast<std::int64_t>(w.p.size());
  const std::int64_t a = std::min(w.lo, lo), b = std::max(w.hi(), hi);
  *out_lo = a;
  out.assign(static_cast<std::size_t>(b - a + 1), -kInf);
  auto logp = [&](std::int64_t i) { return w.p[i] > 0.0 ? std::log(w.p[i]) : -kInf; };
  for (std::int64_t i = 0; i < m; ++i) out[w.lo - a + i] = logp(i);
  if (m < 3) return;
  for (int side = 0; side < 2; ++side) {
    const std::int64_t e = side ? m - 1 : 0, dir = side ? 1 : -1;
    const double l0 = logp(e), l1 = logp(e - dir), l2 = logp(e - 2 * dir);
    if (!std::isfinite(l0) || !std::isfinite(l1) || !std::isfinite(l2)) continue;
    const double slope = l0 - l1;  // per cell outwards
    const double curve = std::min(l0 - 2.0 * l1 + l2, 0.0);
    if (!(slope < 0.0) && !(curve < 0.0)) continue;
    const std::int64_t count = side ? b - w.hi() : w.lo - a;
    for (std::int64_t k = 1; k <= count; ++k) {
      const double kk = static_cast<double>(k);
      const double v = l0 + slope * kk + curve * kk * (kk + 1.0) / 2.0;
      out[w.lo - a + e + dir * k] = v;
    }
  }
}

// Everything one call holds: the standardised laws, the lattice and the stored windows.
class TrendGrid {
 public:
  TrendGrid(const TrendProblem& problem, TrendResult& result)
      : problem_(problem), result_(result), limit_(thread_limit()) {}

  void run();

 private:
  bool prepare();
  bool standardise();
  double cell_width() const;
  // Scratch and result of one filtered step: the window of `count` cells from `lo`, its
  // predictive masses and posterior weights, and the log normaliser.
  struct StepWindow {
    std::vector<double> pred, w, logsrc;
    std::int64_t ext_lo = 0, lo = 0, count = 0;
    double logz = -kInf;
  };
  bool filter();
  bool start_window(double first_reach);
  bool posterior_window(std::int64_t k, const Window& state, const Kernel& kernel,
                        KernelTable& table, double reach, bool smooth, StepWindow& s);
  double linear_posterior(std::int64_t k, const Window& state, const Kernel& kernel,
                          KernelTable& table, double reach, bool smooth, StepWindow& s) const;
  bool log_posterior(std::int64_t k, const Window& state, const Kernel& kernel,
                     StepWindow& s) const;
  double predictive_cdf(std::int64_t k, const Window& state, const Kernel& kernel, bool smooth,
                        const StepWindow& s) const;
  void smooth();
  void make_one_table();
  void write_filtered(std::int64_t s, std::int64_t a);
  void write_smoothed_from(std::int64_t s, std::int64_t a,
                           const std::vector<std::vector<double>>& lb);
  std::unique_ptr<Kernel> kernel_from_start(int k) const {
    std::unique_ptr<Kernel> merged = start_->merged_steps(*noise_, k);
    return merged ? std::move(merged) : noise_->steps(k);
  }
  double x(std::int64_t cell) const { return origin_ + static_cast<double>(cell) * h_; }
  double log_obs(std::int64_t step, std::int64_t cell) const {
    return observation_->log_density(y_[time_[step]] - x(cell));
  }
  bool fail(Reason reason) {
    result_.reason = reason;
    result_.loglik = -kInf;
    return false;
  }
  void write(Marginals& out, std::int64_t s, const Window& w) const;
  void predictive_window(const Window& from, const Kernel& k, Window& out) const;
  void back_step(std::int64_t k, const std::vector<double>& next_lb, std::vector<double>& lb,
                 std::vector<double>& scratch, int limit) const;
  // Backward messages (logarithms) at step `to` from the observations up to step `last`.
  void backward(std::int64_t last, std::int64_t to, std::vector<double>& lb,
                std::vector<double>& scratch) const;
  Window smoothed_at(std::int64_t s, std::int64_t last, std::vector<double>& lb,
                     std::vector<double>& scratch) const;
  void combine(const Window& a, const Kernel& ka, std::int64_t c, const Kernel& kc,
               const std::vector<double>& lb, Window& out) const;

  const TrendProblem& problem_;
  TrendResult& result_;
  int limit_;

  std::unique_ptr<NoiseLaw> noise_;
  std::unique_ptr<ObservationLaw> observation_;
  std::unique_ptr<InitialLaw> start_;
  std::vector<double> y_;  // standardised, NaN missing
  double unit_ = 1.0, lo_ = 0.0, hi_ = 0.0, origin_ = 0.0, h_ = 0.0, band_ = 0.0, tail_ = 0.0,
         edge_ = 0.0;
  double max_cells_ = 0.0;

  std::unique_ptr<Kernel> one_kernel_;      // the one-step kernel and its table, made before
  std::unique_ptr<KernelTable> one_table_;  // the smoother's parallel region (then read only)
  std::vector<std::int64_t> time_;          // the observed times, 0-based
  std::vector<Window> filtered_;            // filtered law at each observed time
  Window start_cells_;  // the initial law's cells (for missing times before y(1))
};

void TrendGrid::run() {
  if (!prepare()) return;
  if (!filter()) return;
  if (problem_.summaries) smooth();
}

// The problem's laws and controls checked, the output's arrays sized, and the data taken into
// the observation law's units, where the filter meets no overflow or underflow whatever the scale
// of the data (the density of y is that of y / unit divided by unit at each observation).
bool TrendGrid::standardise() {
  const TrendProblem& p = problem_;
  result_ = TrendResult{};
  if (p.noise == nullptr || p.observation == nullptr || p.initial == nullptr || p.n < 0 ||
      (p.n > 0 && p.y == nullptr))
    return fail(Reason::outside_domain);
  if (!p.noise->valid() || !p.observation->valid() || !p.initial->valid() ||
      !(p.controls.refine > 0.0) || !std::isfinite(p.controls.refine) ||
      !(p.controls.max_cells >= 1.0))
    return fail(Reason::outside_domain);
  max_cells_ = p.controls.max_cells;
  if (problem_.summaries) {
    const std::size_t n = static_cast<std::size_t>(p.n);
    for (Marginals* m : {&result_.filtered, &result_.smoothed}) {
      m->quantiles.assign(n * kQuantiles, quiet_nan);
      m->mean.assign(n, quiet_nan);
      m->sd.assign(n, quiet_nan);
    }
    result_.pit.assign(n, quiet_nan);
  }
  unit_ = p.observation->unit();
  noise_ = p.noise->rescaled(unit_ * unit_);
  observation_ = p.observation->standardised();
  start_ = p.initial->rescaled(unit_);
  y_.assign(p.y, p.y + p.n);
  lo_ = kInf;
  hi_ = -kInf;
  for (std::int64_t t = 0; t < p.n; ++t) {
    if (missing(y_[t])) {
      y_[t] = quiet_nan;
      continue;
    }
    y_[t] /= unit_;
    if (!std::isfinite(y_[t])) return fail(Reason::outside_domain);
    time_.push_back(t);
    lo_ = std::min(lo_, y_[t]);
    hi_ = std::max(hi_, y_[t]);
  }
  return true;
}

// The cell width: 1 / kCellsPerSd of the smallest sd that the filtered law reaches (the steady
// state of the local level model with the noise's narrowest common component, or the sd of a
// level that hardly moves after all the observations, or the first after a narrow start), or
// the width a noise component asks for when that is smaller (so that it is sampled), but not
// below 1 / kNarrowKernel of the first; divided by the controls' refinement.
double TrendGrid::cell_width() const {
  const double q = noise_->calm_variance();
  const double steady =
      q > 1.0 ? 2.0 / (1.0 + std::sqrt(1.0 + 4.0 / q)) : (std::sqrt(q * q + 4.0 * q) - q) / 2.0;
  // The first filtered law is narrower still after a narrow start, which narrows the cells by
  // at most kNarrowStart in sd (a start narrower than that is a point on the lattice).
  const double start = start_->variance(lo_, hi_) + q;
  const double first = start > 1.0 ? 1.0 / (1.0 + 1.0 / start) : start / (1.0 + start);
  const double later = std::max(steady, 1.0 / static_cast<double>(time_.size()));
  const double spread =
      std::sqrt(std::max(std::min(later, first), later / (kNarrowStart * kNarrowStart)));
  double h = spread / kCellsPerSd;
  double narrowest = kInf;
  for (const NoiseLaw::Component& c : noise_->components())
    if (c.sd >= h / kNarrowKernel) narrowest = std::min(narrowest, c.cell);
  return std::min(h, narrowest) / problem_.controls.refine;
}

// The data in the observation law's units, the lattice (cell width and origin) and the
// observation's band and the tail masses the windows may cut.
bool TrendGrid::prepare() {
  if (!standardise()) return false;
  if (time_.empty()) return true;
  h_ = cell_width();
  if (!(h_ > 0.0) || !std::isfinite(h_)) return fail(Reason::outside_domain);
  result_.cell_width = h_ * unit_;
  // A start spread over the data's range far narrower than a cell is its midpoint.
  if (hi_ - lo_ <= 1e-8 * h_) lo_ = hi_ = lo_ + (hi_ - lo_) / 2;
  origin_ = start_->origin(lo_, hi_);
  // Lattice indices stay exact integers in a double (and in 64 bits).
  for (std::int64_t t : time_)
    if (!(std::fabs((y_[t] - origin_) / h_) < 0x1p52)) return fail(Reason::too_many_cells);
  const bool heavy = noise_->refills();
  band_ = observation_->band(heavy) / h_;
  tail_ = heavy ? kTailMassHeavy : kTailMass;
  edge_ = std::max(kEdgeWeight, observation_->edge_share());
  return true;
}

// The first predictive comes from the start: a point with a merged kernel, the start's cells,
// or, for a smooth start under a sampled kernel, directly. This lays out the start's cells about
// y(t1) for the kernel of the first step, of reach `first_reach`.
bool TrendGrid::start_window(double first_reach) {
  const double centre = (y_[time_[0]] - origin_) / h_;
  const double wide = std::min(first_reach, max_cells_);
  const double from = std::floor(centre - band_ - wide), to = std::ceil(centre + band_ + wide);
  if (!indexable(from, to)) return fail(Reason::too_many_cells);
  // The most cells a start may have (more fail below).
  const std::int64_t most = static_cast<std::int64_t>(std::min(max_cells_, 1e15));
  if (start_->merged_steps(*noise_, 1)) {
    start_cells_.lo = 0;
    start_cells_.p = {1.0};
  } else {
    start_cells_.p = start_->cells(lo_, hi_, origin_, h_, static_cast<std::int64_t>(from),
                                   static_cast<std::int64_t>(to), most, &start_cells_.lo);
    // A heavy-tailed start under a kernel of unbounded reach that does not merge with it
    // (a Cauchy start with t noise) fills any window: it keeps the largest one about y,
    // which holds all but about 2 / (pi x its half width in scales) of its mass.
    if (static_cast<double>(start_cells_.p.size()) > max_cells_ && !(first_reach < kInf)) {
      const double half = std::floor((max_cells_ - 1.0) / 2.0);
      start_cells_.p = start_->cells(
          lo_, hi_, origin_, h_, static_cast<std::int64_t>(std::floor(centre - half)),
          static_cast<std::int64_t>(std::floor(centre - half) + 2.0 * half), most,
          &start_cells_.lo);
    }
  }
  if (static_cast<double>(start_cells_.p.size()) > max_cells_) return fail(Reason::too_many_cells);
  if (start_cells_.p.empty()) return fail(Reason::no_mass);
  return true;
}

// The posterior at observed step k from the law `state` before it, carried by `kernel` (of
// reach `reach`, tabulated in `table`; `smooth` when the start's predictive is taken directly).
// The window starts as the intersection of the observation's band and the predictive's extent
// (their hull when they are disjoint, a jump beyond the kernel's reach) and widens, doubling on
// each side where the posterior still has weight at its edge, up to the hull. Products that
// underflow are redone with logarithms.
bool TrendGrid::posterior_window(std::int64_t k, const Window& state, const Kernel& kernel,
                                 KernelTable& table, double reach, bool smooth,
                                 StepWindow& s) {
  const std::int64_t t = time_[k];
  const double centre = (y_[t] - origin_) / h_;
  const double olo = std::floor(centre - band_), ohi = std::ceil(centre + band_);
  // The predictive's extent; for a smooth start the start's range.
  const double slo = smooth ? std::floor((lo_ - origin_) / h_) : static_cast<double>(state.lo);
  const double shi = smooth ? std::ceil((hi_ - origin_) / h_) : static_cast<double>(state.hi());
  const double plo = slo - reach, phi = shi + reach;
  s.logz = -kInf;
  s.lo = 0;
  s.count = 0;
  std::vector<double>& w = s.w;
  const double lower = std::min(olo, plo), upper = std::max(ohi, phi);
  double a = std::max(olo, plo), b = std::min(ohi, phi);
  if (a > b) {
    a = lower;
    b = upper;
  }
  for (;;) {
    if (!(b - a + 1 <= max_cells_) || !indexable(a, b)) return fail(Reason::too_many_cells);
    const std::int64_t lo = static_cast<std::int64_t>(a);
    const std::int64_t count = static_cast<std::int64_t>(b - a) + 1;
    s.lo = lo;
    s.count = count;
    // Beyond the predictive's extent every offset is taken: the cells there hold what the
    // kernel's tail leaves.
    const double z = linear_posterior(k, state, kernel, table,
                                      a < plo || b > phi ? kInf : reach, smooth, s);
    // A cut at the band leaves what the observation's tail allows; one at the kernel's reach
    // would cut the posterior short where later data may need it, so it must leave no more
    // than the filtered law's own windows do.
    const double left_share = a == plo ? tail_ : edge_;
    const double right_share = b == phi ? tail_ : edge_;
    const bool open_left = a > lower && !(w[0] <= left_share * z);
    const bool open_right = b < upper && !(w[count - 1] <= right_share * z);
    if (z > kLinearFloor && !open_left && !open_right) {
      s.logz = std::log(z);
      for (double& v : w) v /= z;
      return true;
    }
    if (z > kLinearFloor) {
      const double width = b - a + 1;
      if (open_left) a = std::max(lower, a - width);
      if (open_right) b = std::min(upper, b + width);
      continue;
    }
    if (smooth || a > lower || b < upper) {
      // Underflow in a window short of the hull: the hull (a finite one; the smooth start's
      // cells are exact in linear form, so it has no other way).
      if (smooth || !std::isfinite(lower) || !std::isfinite(upper)) return true;
      a = lower;
      b = upper;
      continue;
    }
    // The products underflowed: the same step with logarithms.
    return log_posterior(k, state, kernel, s) || fail(Reason::no_mass);
  }
}

// Over the window of s.count cells from s.lo: the predictive (the state carried by the kernel's
// offsets up to `reach`, or for a smooth start its predictive taken directly) into s.pred, its
// products with the observation's density into s.w. Returns their sum.
double TrendGrid::linear_posterior(std::int64_t k, const Window& state, const Kernel& kernel,
                                   KernelTable& table, double reach, bool smooth,
                                   StepWindow& s) const {
  const std::int64_t lo = s.lo, count = s.count;
  std::vector<double>& pred = s.pred;
  std::vector<double>& w = s.w;
  pred.resize(static_cast<std::size_t>(count));
  w.resize(static_cast<std::size_t>(count));
  if (smooth) {
    std::vector<double> xs(static_cast<std::size_t>(count));
    for (std::int64_t r = 0; r < count; ++r) xs[r] = x(lo + r);
    start_->smooth_predictive(kernel, lo_, hi_, h_, xs.data(), count, pred.data());
  } else {
    convolve(state.p.data(), state.lo, static_cast<std::int64_t>(state.p.size()), table, reach,
             lo, count, pred.data(), limit_);
  }
  double z = 0.0;
  for (std::int64_t r = 0; r < count; ++r) {
    w[r] = pred[r] * std::exp(log_obs(k, lo + r));
    z += w[r];
  }
  return z;
}

// The posterior over the window with logarithms, where the products underflow: far beyond the
// filtered law's window (which cut its tails), where the posterior now lies, its tails are
// continued. s.w receives the weights, s.pred zeros (the predictive itself underflows here),
// s.logz the log normaliser; false when no mass reaches the window.
bool TrendGrid::log_posterior(std::int64_t k, const Window& state, const Kernel& kernel,
                              StepWindow& s) const {
  const std::int64_t lo = s.lo, count = s.count;
  std::vector<double>& pred = s.pred;
  extend_tails(state, lo, lo + count - 1, s.logsrc, &s.ext_lo);
  convolve_log(s.logsrc.data(), s.ext_lo, static_cast<std::int64_t>(s.logsrc.size()), kernel, h_,
               lo, count, pred.data(), limit_);
  double lz = -kInf;
  for (std::int64_t r = 0; r < count; ++r) {
    pred[r] += log_obs(k, lo + r);
    lz = log_sum(lz, pred[r]);
  }
  if (lz == -kInf || !std::isfinite(lz)) return false;
  s.logz = lz;
  for (std::int64_t r = 0; r < count; ++r) {
    s.w[r] = std::exp(pred[r] - lz);
    pred[r] = 0.0;
  }
  return true;
}

// P(y <= y(t) | past) at observed step k: the predictive mass left of the window (where the
// observation's distribution function is 1), plus each cell's mass times it, over the total
// mass.
double TrendGrid::predictive_cdf(std::int64_t k, const Window& state, const Kernel& kernel,
                                 bool smooth, const StepWindow& s) const {
  const std::int64_t t = time_[k];
  double left = 0.0, right = 0.0, inside = 0.0, below = 0.0;
  if (!smooth) {
    const std::int64_t m = static_cast<std::int64_t>(state.p.size());
    for (std::int64_t i = 0; i < m; ++i) {
      const double d = static_cast<double>(state.lo + i);
      left += state.p[i] * kernel.cdf((static_cast<double>(s.lo) - 0.5 - d) * h_);
      right +=
          state.p[i] * (1.0 - kernel.cdf((static_cast<double>(s.lo + s.count) - 0.5 - d) * h_));
    }
  }
  for (std::int64_t r = 0; r < s.count; ++r) {
    inside += s.pred[r];
    below += s.pred[r] * observation_->cdf(y_[t] - x(s.lo + r));
  }
  const double all = left + inside + right;
  return all > 0.0 ? std::min(1.0, (left + below) / all) : (left >= right ? 1.0 : 0.0);
}

// The forward pass: at each observed time the posterior window (filtered_), its log normaliser
// summed into the log-likelihood, and with summaries the probability integral transform.
bool TrendGrid::filter() {
  const std::int64_t steps = static_cast<std::int64_t>(time_.size());
  if (steps == 0) {
    result_.loglik = 0.0;
    return true;
  }
  try {
    filtered_.resize(static_cast<std::size_t>(steps));
  } catch (const std::bad_alloc&) {
    return fail(Reason::too_many_cells);
  }
  Poller poller(static_cast<double>(steps) * (problem_.summaries ? 2.0 : 1.0));
  const std::unique_ptr<Kernel> one_step = noise_->steps(1);
  KernelTable one_table(one_step.get(), h_);

  const std::unique_ptr<Kernel> first_kernel = kernel_from_start(static_cast<int>(time_[0] + 1));
  if (!start_window(first_kernel->reach(h_))) return false;

  double ll = 0.0;
  StepWindow s;
  const Window* state = &start_cells_;
  for (std::int64_t k = 0; k < steps; ++k) {
    if (poller.poll(static_cast<double>(k))) return fail(Reason::interrupted);
    const std::int64_t gap = k == 0 ? time_[k] + 1 : time_[k] - time_[k - 1];
    std::unique_ptr<Kernel> gap_kernel;
    const Kernel* kernel = k == 0 ? first_kernel.get() : one_step.get();
    if (k > 0 && gap > 1) {
      gap_kernel = noise_->steps(static_cast<int>(gap));
      kernel = gap_kernel.get();
    }
    KernelTable gap_table(kernel, h_);
    KernelTable& table = (k > 0 && gap == 1) ? one_table : gap_table;
    // (Asked with no cells: whether the start has that form under this kernel.)
    const bool smooth =
        k == 0 && start_->smooth_predictive(*kernel, lo_, hi_, h_, nullptr, 0, nullptr);
    if (!posterior_window(k, *state, *kernel, table, kernel->reach(h_), smooth, s)) return false;
    if (!std::isfinite(s.logz)) return fail(Reason::no_mass);
    ll += s.logz;
    if (problem_.summaries) result_.pit[time_[k]] = predictive_cdf(k, *state, *kernel, smooth, s);

    Window& out = filtered_[k];
    out.lo = s.lo;
    out.p.assign(s.w.begin(), s.w.end());
    keep_bulk(out, tail_);
    result_.cells += static_cast<std::int64_t>(out.p.size());
    if (!problem_.summaries && k > 0) {
      // Only the last window is needed for the likelihood alone.
      filtered_[k - 1].p = std::vector<double>();
    }
    state = &out;
  }
  result_.loglik = ll - static_cast<double>(steps) * std::log(unit_);
  return true;
}

// The masses of `from` carried by kernel k over the cells that hold all but kOutputTail of it.
void TrendGrid::predictive_window(const Window& from, const Kernel& k, Window& out) const {
  const double span = std::min(k.span(kOutputTail, h_), max_cells_ / 2);
  out.lo = from.lo - static_cast<std::int64_t>(span);
  const std::int64_t count =
      static_cast<std::int64_t>(from.p.size()) + 2 * static_cast<std::int64_t>(span);
  out.p.resize(static_cast<std::size_t>(count));
  KernelTable table(&k, h_);
  convolve(from.p.data(), from.lo, static_cast<std::int64_t>(from.p.size()), table, k.reach(h_),
           out.lo, count, out.p.data(), 1);
  const double z = total(out.p);
  if (z > 0.0)
    for (double& v : out.p) v /= z;
}

// One step of the backward recursion: the message at step k from the one at k + 1.
void TrendGrid::back_step(std::int64_t k, const std::vector<double>& next_lb,
                          std::vector<double>& lb, std::vector<double>& scratch, int limit) const {
  const Window& next = filtered_[k + 1];
  const Window& here = filtered_[k];
  const std::int64_t mn = static_cast<std::int64_t>(next.p.size());
  const std::int64_t mh = static_cast<std::int64_t>(here.p.size());
  // g = e(k+1) b(k+1), scaled by its largest value.
  scratch.resize(static_cast<std::size_t>(mn));
  double top = -kInf;
  for (std::int64_t j = 0; j < mn; ++j) {
    scratch[j] = log_obs(k + 1, next.lo + j) + next_lb[j];
    top = std::max(top, scratch[j]);
  }
  // One step apart: the table made for the whole pass (read only here); a gap: its own.
  const std::int64_t gap = time_[k + 1] - time_[k];
  std::unique_ptr<Kernel> gap_kernel;
  std::unique_ptr<KernelTable> gap_table;
  if (gap != 1 || !one_table_) {
    gap_kernel = noise_->steps(static_cast<int>(gap));
    gap_table = std::make_unique<KernelTable>(gap_kernel.get(), h_);
  }
  const Kernel* kernel = gap_kernel ? gap_kernel.get() : one_kernel_.get();
  KernelTable& table = gap_table ? *gap_table : *one_table_;
  std::vector<double> g(static_cast<std::size_t>(mn)), b(static_cast<std::size_t>(mh));
  for (std::int64_t j = 0; j < mn; ++j) g[j] = std::exp(scratch[j] - top);
  convolve(g.data(), next.lo, mn, table, kernel->reach(h_), here.lo, mh, b.data(), limit);
  bool reached = false;
  for (std::int64_t i = 0; i < mh; ++i) reached = reached || (b[i] > 0.0 && here.p[i] > 0.0);
  lb.resize(static_cast<std::size_t>(mh));
  if (reached) {
    for (std::int64_t i = 0; i < mh; ++i) lb[i] = b[i] > 0.0 ? std::log(b[i]) : -kInf;
  } else {
    // The message underflows on every cell that holds mass: with logarithms.
    convolve_log(scratch.data(), next.lo, mn, *kernel, h_, here.lo, mh, lb.data(), limit);
  }
}

void TrendGrid::backward(std::int64_t last, std::int64_t to, std::vector<double>& lb,
                         std::vector<double>& scratch) const {
  lb.assign(filtered_[last].p.size(), 0.0);
  std::vector<double> next;
  for (std::int64_t k = last - 1; k >= to; --k) {
    next.swap(lb);
    back_step(k, next, lb, scratch, 1);
  }
}

// The filtered masses f weighed by the backward message lb (logarithms), normalised.
Window weigh(const Window& f, const std::vector<double>& lb) {
  Window out;
  out.lo = f.lo;
  out.p.resize(f.p.size());
  double top = -kInf;
  for (std::size_t i = 0; i < f.p.size(); ++i)
    if (f.p[i] > 0.0) top = std::max(top, lb[i]);
  double z = 0.0;
  for (std::size_t i = 0; i < f.p.size(); ++i)
    z += (out.p[i] = f.p[i] > 0.0 ? f.p[i] * std::exp(lb[i] - top) : 0.0);
  if (z > 0.0)
    for (double& v : out.p) v /= z;
  return out;
}

// The smoothed law at missing time s between the window `a` (carried by ka to s) and the
// observed step c (carried back by kc), whose backward message is lb.
void TrendGrid::combine(const Window& a, const Kernel& ka, std::int64_t c, const Kernel& kc,
                        const std::vector<double>& lb, Window& out) const {
  const Window& wc = filtered_[c];
  const double span =
      std::min({ka.span(kOutputTail, h_), kc.span(kOutputTail, h_), max_cells_ / 2});
  const std::int64_t lo = std::min(a.lo, wc.lo) - static_cast<std::int64_t>(span);
  const std::int64_t hi = std::max(a.hi(), wc.hi()) + static_cast<std::int64_t>(span);
  const std::int64_t count = hi - lo + 1;
  out.lo = lo;
  out.p.clear();
  // Two windows further apart than the largest window (a jump of unbounded reach over the
  // gap): no marginal (NaN in the summaries).
  if (!(static_cast<double>(count) <= max_cells_)) return;
  const std::int64_t mc = static_cast<std::int64_t>(wc.p.size());
  std::vector<double> fwd(static_cast<std::size_t>(count)), back(static_cast<std::size_t>(count));
  std::vector<double> lg(static_cast<std::size_t>(mc)), g(static_cast<std::size_t>(mc));
  double top = -kInf;
  for (std::int64_t j = 0; j < mc; ++j) {
    lg[j] = log_obs(c, wc.lo + j) + lb[j];
    top = std::max(top, lg[j]);
  }
  for (std::int64_t j = 0; j < mc; ++j) g[j] = std::exp(lg[j] - top);
  KernelTable ta(&ka, h_), tc(&kc, h_);
  convolve(a.p.data(), a.lo, static_cast<std::int64_t>(a.p.size()), ta, ka.reach(h_), lo, count,
           fwd.data(), 1);
  convolve(g.data(), wc.lo, mc, tc, kc.reach(h_), lo, count, back.data(), 1);
  out.lo = lo;
  out.p.resize(static_cast<std::size_t>(count));
  double z = 0.0;
  for (std::int64_t r = 0; r < count; ++r) z += (out.p[r] = fwd[r] * back[r]);
  if (!(z > 0.0)) {
    // The two factors do not meet in linear form: both with logarithms.
    std::vector<double> la(a.p.size());
    for (std::size_t i = 0; i < a.p.size(); ++i) la[i] = a.p[i] > 0.0 ? std::log(a.p[i]) : -kInf;
    convolve_log(la.data(), a.lo, static_cast<std::int64_t>(a.p.size()), ka, h_, lo, count,
                 fwd.data(), 1);
    convolve_log(lg.data(), wc.lo, mc, kc, h_, lo, count, back.data(), 1);
    double t2 = -kInf;
    for (std::int64_t r = 0; r < count; ++r) t2 = std::max(t2, fwd[r] + back[r]);
    z = 0.0;
    for (std::int64_t r = 0; r < count; ++r) z += (out.p[r] = std::exp(fwd[r] + back[r] - t2));
  }
  if (z > 0.0)
    for (double& v : out.p) v /= z;
}

// The smoothed law of time s given the observed steps up to `last` (-1: none).
Window TrendGrid::smoothed_at(std::int64_t s, std::int64_t last, std::vector<double>& lb,
                              std::vector<double>& scratch) const {
  // a: the last observed step before or at s (-1: the start); c: the first after s.
  const std::int64_t a =
      static_cast<std::int64_t>(std::upper_bound(time_.begin(), time_.end(), s) - time_.begin()) -
      1;
  Window out;
  if (a >= 0 && time_[a] == s) {
    if (last == a) return filtered_[a];
    backward(last, a, lb, scratch);
    return weigh(filtered_[a], lb);
  }
  const Window& from = a >= 0 ? filtered_[a] : start_cells_;
  const std::int64_t since = a >= 0 ? s - time_[a] : s + 1;
  const std::unique_ptr<Kernel> ka =
      a >= 0 ? noise_->steps(static_cast<int>(since)) : kernel_from_start(static_cast<int>(since));
  const std::int64_t c = a + 1;
  if (last < c) {
    predictive_window(from, *ka, out);
    return out;
  }
  backward(last, c, lb, scratch);
  const std::unique_ptr<Kernel> kc = noise_->steps(static_cast<int>(time_[c] - s));
  combine(from, *ka, c, *kc, lb, out);
  return out;
}

void TrendGrid::write(Marginals& out, std::int64_t s, const Window& w) const {
  double q[kQuantiles], mean = quiet_nan, sd = quiet_nan;
  summarise(w.p.data(), static_cast<std::int64_t>(w.p.size()), origin_, w.lo, h_, q, 1, &mean, &sd);
  for (int j = 0; j < kQuantiles; ++j)
    out.quantiles[static_cast<std::size_t>(s + j * problem_.n)] = q[j] * unit_;
  out.mean[static_cast<std::size_t>(s)] = mean * unit_;
  out.sd[static_cast<std::size_t>(s)] = sd * unit_;
}

// The one-step kernel and its table, as long as the widest pair of consecutive filtered windows
// needs, so that the smoother's threads only read it.
void TrendGrid::make_one_table() {
  const std::int64_t steps = static_cast<std::int64_t>(time_.size());
  one_kernel_ = noise_->steps(1);
  one_table_ = std::make_unique<KernelTable>(one_kernel_.get(), h_);
  std::int64_t far = 0;
  for (std::int64_t k = 0; k + 1 < steps; ++k) {
    far = std::max({far, magnitude(filtered_[k + 1].hi() - filtered_[k].lo),
                    magnitude(filtered_[k].hi() - filtered_[k + 1].lo)});
  }
  const double reach1 = one_kernel_->reach(h_);
  one_table_->reserve(std::min(
      reach1 < static_cast<double>(far) ? static_cast<std::int64_t>(reach1) : far, kTableCells));
}

// The filtered law at time s, the last observed step a before it (-1: none) carried on to s
// when s is missing.
void TrendGrid::write_filtered(std::int64_t s, std::int64_t a) {
  if (a >= 0 && time_[a] == s) {
    write(result_.filtered, s, filtered_[a]);
    return;
  }
  Window w;
  const Window& from = a >= 0 ? filtered_[a] : start_cells_;
  const std::unique_ptr<Kernel> ka = a >= 0 ? noise_->steps(static_cast<int>(s - time_[a]))
                                            : kernel_from_start(static_cast<int>(s + 1));
  predictive_window(from, *ka, w);
  write(result_.filtered, s, w);
}

// The smoothed law at time s given all the observations, from the backward messages `lb` kept
// for every observed step (a as in write_filtered): the filtered law weighed by its message at
// an observed time, the two neighbouring steps combined at a missing one, and after the last
// observation the filtered law itself.
void TrendGrid::write_smoothed_from(std::int64_t s, std::int64_t a,
                                    const std::vector<std::vector<double>>& lb) {
  const std::int64_t n = problem_.n;
  const std::int64_t steps = static_cast<std::int64_t>(time_.size());
  if (a >= 0 && time_[a] == s) {
    write(result_.smoothed, s, weigh(filtered_[a], lb[a]));
  } else if (a + 1 < steps) {
    const Window& from = a >= 0 ? filtered_[a] : start_cells_;
    const std::unique_ptr<Kernel> ka = a >= 0 ? noise_->steps(static_cast<int>(s - time_[a]))
                                              : kernel_from_start(static_cast<int>(s + 1));
    const std::unique_ptr<Kernel> kc = noise_->steps(static_cast<int>(time_[a + 1] - s));
    Window w;
    combine(from, *ka, a + 1, *kc, lb[a + 1], w);
    write(result_.smoothed, s, w);
  } else {
    for (int j = 0; j < kQuantiles; ++j)
      result_.smoothed.quantiles[s + j * n] = result_.filtered.quantiles[s + j * n];
    result_.smoothed.mean[s] = result_.filtered.mean[s];
    result_.smoothed.sd[s] = result_.filtered.sd[s];
  }
}

// Each time's filtered law and smoothed law from the observations up to s + lag (all of them
// when the lag reaches the end, from one backward pass whose messages are kept); the times run
// in parallel.
void TrendGrid::smooth() {
  const std::int64_t n = problem_.n;
  const std::int64_t steps = static_cast<std::int64_t>(time_.size());
  if (steps == 0) return;
  const bool full = problem_.lag < 0 || problem_.lag >= n;
  make_one_table();
  SharedPoller poller(static_cast<double>(n));
  const int team = team_size(n, full ? 64 : 4, limit_);
  std::vector<std::vector<double>> full_lb;
  if (full) {
    full_lb.resize(static_cast<std::size_t>(steps));
    std::vector<double> scratch;
    full_lb[steps - 1].assign(filtered_[steps - 1].p.size(), 0.0);
    for (std::int64_t k = steps - 2; k >= 0; --k)
      back_step(k, full_lb[k + 1], full_lb[k], scratch, limit_);
  }
  run_team(team, [&](int id, int nt) {
    SharedPoller::Share share(poller, id, nt);
    const Block b = static_block(n, id, nt);
    std::vector<double> lb, scratch;
    for (std::int64_t s = b.begin; s < b.end; ++s) {
      if (poller.stop_requested()) break;
      const std::int64_t a = static_cast<std::int64_t>(
                                 std::upper_bound(time_.begin(), time_.end(), s) - time_.begin()) -
                             1;
      write_filtered(s, a);
      if (full) {
        write_smoothed_from(s, a, full_lb);
      } else {
        const std::int64_t horizon = std::min(n - 1, s + problem_.lag);
        const std::int64_t last =
            static_cast<std::int64_t>(std::upper_bound(time_.begin(), time_.end(), horizon) -
                                      time_.begin()) -
            1;
        write(result_.smoothed, s, smoothed_at(s, last, lb, scratch));
      }
      poller.add(1);
    }
  });
  if (poller.stopped()) {
    result_.reason = Reason::interrupted;
    result_.loglik = -kInf;
  }
}

}  // namespace

void summarise(const double* p, std::int64_t m, double origin, std::int64_t first, double h,
               double* q, std::int64_t stride, double* mean, double* sd) {
  double total = 0.0, s1 = 0.0;
  for (std::int64_t i = 0; i < m; ++i) {
    total += p[i];
    s1 += p[i] * (origin + static_cast<double>(first + i) * h);
  }
  if (!(total > 0.0)) {
    for (int j = 0; j < kQuantiles; ++j) q[j * stride] = quiet_nan;
    *mean = *sd = quiet_nan;
    return;
  }
  const double mu = s1 / total;
  double s2 = 0.0;
  for (std::int64_t i = 0; i < m; ++i) {
    const double d = origin + static_cast<double>(first + i) * h - mu;
    s2 += p[i] * d * d;
  }
  *mean = mu;
  *sd = std::sqrt(s2 / total);
  // The distribution function rises linearly across each cell [x - h/2, x + h/2].
  int j = 0;
  double cum = 0.0;
  for (std::int64_t i = 0; i < m && j < kQuantiles; ++i) {
    const double next = cum + p[i] / total;
    while (j < kQuantiles && (next >= kProbabilities[j] || i == m - 1)) {
      const double share = p[i] > 0.0 ? (kProbabilities[j] - cum) / (p[i] / total) : 0.5;
      const double left = origin + (static_cast<double>(first + i) - 0.5) * h;
      q[j * stride] = left + std::min(std::max(share, 0.0), 1.0) * h;
      ++j;
    }
    cum = next;
  }
}

TrendResult run_trend(const TrendProblem& problem) {
  TrendResult result;
  try {
    TrendGrid grid(problem, result);
    grid.run();
  } catch (const std::bad_alloc&) {
    result = TrendResult{};
    result.loglik = -kInf;
    result.reason = Reason::too_many_cells;
  }
  if (result.reason != Reason::ok || !problem.summaries) {
    result.filtered = Marginals{};
    result.smoothed = Marginals{};
    if (result.reason != Reason::ok) result.pit.clear();
  }
  return result;
}

}  // namespace quavlen::grid
