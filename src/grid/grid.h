#ifndef QUAVLEN_GRID_GRID_H
#define QUAVLEN_GRID_GRID_H

// Point-mass (grid) filter and smoother of the one-dimensional trend model
//   x(t) = x(t-1) + v(t),  y(t) = x(t) + e(t),
// for any system noise law v and observation law e. The level's law is held as masses on a
// lattice x(k) = origin + k h, of which only windows are stored: a step convolves the filtered
// masses with the noise's k-step kernel (k - 1 missing observations in between) and weighs the
// result by the observation's density. Every sum is a direct sum of non-negative terms, so its
// relative round-off is below (terms) x 2^-53 wherever it lands; where the terms themselves
// underflow (an observation far beyond the kernel's reach), the step is redone in the log domain.
// Nothing here knows about R.
//
// The laws are objects: a noise law gives its k-step kernel, a kernel its cells, their
// logarithms, its reach and its distribution function; an observation law its density, its
// distribution function and the band about y where its density matters; an initial law its cells.
// The numerics never ask which law they hold.

#include <cstdint>
#include <memory>
#include <vector>

namespace quavlen::grid {

// ---- laws ---------------------------------------------------------------------------------------

// The law of the sum of k steps of the system noise, on a lattice of width h.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // The mass the lattice kernel puts on the cell at offset d (in cells), and its logarithm
  // (-Inf where the mass is 0; finite far beyond where cell() underflows).
  virtual double cell(double d, double h) const = 0;
  virtual double log_cell(double d, double h) const = 0;
  // Offsets beyond which cell() is 0 (below 1e-22 of the law), +Inf for unbounded support.
  virtual double reach(double h) const = 0;
  // Offsets holding all but `tail` of the mass (finite for every law).
  virtual double span(double tail, double h) const = 0;
  // The distribution function of the continuous law at u.
  virtual double cdf(double u) const = 0;
  // Whether cell() samples a density (the law is at least about a cell wide).
  virtual bool sampled(double h) const = 0;
};

class NoiseLaw {
 public:
  virtual ~NoiseLaw() = default;
  // Whether the parameters lie in the law's domain.
  virtual bool valid() const = 0;
  // The law in units where the observation variance is 1 (variances divided by `unit2`).
  virtual std::unique_ptr<NoiseLaw> rescaled(double unit2) const = 0;
  // The k-step kernel (k >= 1).
  virtual std::unique_ptr<Kernel> steps(int k) const = 0;
  // The k-step kernel after a Cauchy start of scale `scale` when their sum has a closed form;
  // nullptr otherwise.
  virtual std::unique_ptr<Kernel> steps_after_cauchy(int k, double scale) const {
    (void)k;
    (void)scale;
    return nullptr;
  }
  // The variance of the narrowest component that carries the level most of the time (sets the
  // steady-state width of the filtered law), and for each normal component its sd and the
  // largest cell that samples it to the law's accuracy (a component whose sd is below
  // 1 / kNarrowKernel of the cell the filtered law asks for does not narrow the cells: it keeps
  // its variance on three cells).
  struct Component {
    double sd, cell;
  };
  virtual double calm_variance() const = 0;
  virtual std::vector<Component> components() const = 0;
  // True when the kernel refills every cell at each step (heavy tails): windows of the filtered
  // law may then be cut closer.
  virtual bool refills() const = 0;
};

class ObservationLaw {
 public:
  virtual ~ObservationLaw() = default;
  virtual bool valid() const = 0;
  // The scale that makes the law's unit (variance 1 for the normal law), and the law in those
  // units.
  virtual double unit() const = 0;
  virtual std::unique_ptr<ObservationLaw> standardised() const = 0;
  // log density and distribution function of e = y - x.
  virtual double log_density(double e) const = 0;
  virtual double cdf(double e) const = 0;
  // log density at its mode.
  virtual double peak_log_density() const = 0;
  // Half-width about y (in the law's units) beyond which the density is negligible for the
  // update, +Inf for laws whose tails carry the likelihood.
  virtual double band(bool heavy_noise) const = 0;
  // The largest share of an update's weight that may lie in the edge cell where a window is cut
  // at the band; 0 keeps the filter's own (a thin-tailed law's). A heavy-tailed law, whose
  // product with a heavy-tailed predictive falls only as a power, asks for a coarser one, which
  // ends the window at a finite distance (the mass left beyond it falls as its cube).
  virtual double edge_share() const { return 0.0; }
};

class InitialLaw {
 public:
  virtual ~InitialLaw() = default;
  virtual bool valid() const = 0;
  virtual std::unique_ptr<InitialLaw> rescaled(double unit) const = 0;
  // The start's variance (squared scale), for the width of the first filtered law; `lo`, `hi`:
  // the data's range.
  virtual double variance(double lo, double hi) const = 0;
  // Where the lattice starts: the lower end of the data's range for a law spread over it, 0
  // otherwise. `lo`, `hi`: the data's range.
  virtual double origin(double lo, double hi) const = 0;
  // The masses of the cells first, first + 1, ..., within [from, to] (lattice indices), on the
  // lattice origin + k h. `first` is set; an empty vector means no mass there. More than `most`
  // cells are not made: the vector then has most + 1 entries of no meaning (the window cannot
  // hold the start), so that no window of any width is allocated.
  virtual std::vector<double> cells(double lo, double hi, double origin, double h,
                                    std::int64_t from, std::int64_t to, std::int64_t most,
                                    std::int64_t* first) const = 0;
  // The first predictive, directly, when the start is smooth under a sampled kernel (h times
  // the predictive density at x); false when it has no such form. With count 0 it only answers.
  virtual bool smooth_predictive(const Kernel& kernel, double lo, double hi, double h,
                                 const double* x, std::int64_t count, double* out) const {
    (void)kernel, (void)lo, (void)hi, (void)h, (void)x, (void)count, (void)out;
    return false;
  }
  // The first kernel when the start merges into the noise (a Cauchy start with Cauchy noise);
  // nullptr otherwise: the start is then a point at 0.
  virtual std::unique_ptr<Kernel> merged_steps(const NoiseLaw& noise, int k) const {
    (void)noise, (void)k;
    return nullptr;
  }
};

std::unique_ptr<NoiseLaw> normal_noise(double sysvar);
std::unique_ptr<NoiseLaw> cauchy_noise(double sysvar);  // sysvar: the squared scale
std::unique_ptr<NoiseLaw> mixture_noise(double sysvar, double mixprob, double mixvar);
// Student-t of `df` degrees of freedom, squared scale sysvar.
std::unique_ptr<NoiseLaw> t_noise(double sysvar, double df);

std::unique_ptr<ObservationLaw> normal_observation(double obsvar);
std::unique_ptr<ObservationLaw> cauchy_observation(double obsvar);  // obsvar: the squared scale
// Student-t of `df` degrees of freedom, squared scale obsvar.
std::unique_ptr<ObservationLaw> t_observation(double obsvar, double df);
// Variance obsvar with probability mixprob, mixvar otherwise.
std::unique_ptr<ObservationLaw> mixture_observation(double obsvar, double mixprob, double mixvar);

std::unique_ptr<InitialLaw> uniform_start();               // over the range of the data
std::unique_ptr<InitialLaw> normal_start(double initvar);  // about 0
std::unique_ptr<InitialLaw> cauchy_start(double initvar);  // about 0, squared scale initvar
std::unique_ptr<InitialLaw> zero_start();

// ---- the call -----------------------------------------------------------------------------------

// Lattice controls: `refine` divides the cell width (convergence checks), `max_cells` bounds
// every window (beyond it the call fails with too_many_cells).
struct Controls {
  double refine = 1.0;
  double max_cells = 2e6;
};

// What a call computes: the log-likelihood always; the per-time summaries when `summaries`.
// `lag` < 0 or >= n: full smoothing; else fixed-lag smoothing at that lag.
struct TrendProblem {
  const double* y = nullptr;  // n values, NaN missing (an infinite one is outside the domain)
  std::int64_t n = 0;
  const NoiseLaw* noise = nullptr;
  const ObservationLaw* observation = nullptr;
  const InitialLaw* initial = nullptr;
  Controls controls;
  bool summaries = false;
  std::int64_t lag = -1;
};

// Why a log-likelihood is -Inf.
enum class Reason : int {
  ok = 0,
  outside_domain = 1,  // a parameter outside its law's domain, or a non-finite one
  no_mass = 2,         // an observation that no predictive mass reaches, even in log form
  too_many_cells = 3,  // a window beyond controls.max_cells, or beyond 64-bit cell indices
  interrupted = 4,     // the poll hook asked for a stop
};

// The seven probabilities of the particle quantile summary.
constexpr int kQuantiles = 7;
extern const double kProbabilities[kQuantiles];

// Per time point (column-major n x 7 for the quantiles, n values for the rest); empty unless
// summaries were asked for (and the call succeeded).
struct Marginals {
  std::vector<double> quantiles, mean, sd;
};
struct TrendResult {
  double loglik = 0.0;
  Reason reason = Reason::ok;
  double cell_width = 0.0;  // h, in the data's units
  std::int64_t cells = 0;   // cells held over the whole pass (the storage it needed)
  Marginals filtered, smoothed;
  std::vector<double> pit;  // P(y(t) <= y | y(1..t-1)); NaN at missing y
};

// Runs the filter (and the smoother when asked). Never throws; an allocation failure is
// reported as too_many_cells.
TrendResult run_trend(const TrendProblem& problem);

// The quantiles (at kProbabilities), mean and sd of masses p[0..m-1] (summing to 1) on the
// cells origin + (first + i) h, the mass of each cell spread evenly over its width. Writes
// q[0], q[stride], ..., q[6 stride].
void summarise(const double* p, std::int64_t m, double origin, std::int64_t first, double h,
               double* q, std::int64_t stride, double* mean, double* sd);

}  // namespace quavlen::grid

#endif  // QUAVLEN_GRID_GRID_H
