#ifndef QUAVLEN_PARTICLE_PARTICLE_H
#define QUAVLEN_PARTICLE_PARTICLE_H

// Particle filtering with fixed-lag smoothing: the quantile summary of a particle cloud, the frame
// shared by the two filters (weights, log-likelihood, cumulative distribution, stratified
// resampling, trajectory history, output rows), and the two state-space models that plug into it.
//
// Random draws happen only on the calling thread, outside the parallel regions, so the stream for a
// given seed does not depend on the number of threads. Per-thread partial sums of the weights are
// merged in thread order, so with a fixed thread count the results are reproducible bit for bit.

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/core.h"
#include "random/random.h"

namespace quavlen::particle {

constexpr int kQuantiles = 7;
// Columns of a row of the caller's quantile array: the seven quantiles and a column that the
// filter sets to 0 in the rows it writes during its pass.
constexpr int kQuantColumns = 8;

// Offset of element (row, col), both 0-based, of a column-major array with nrows rows.
inline std::int64_t at(std::int64_t row, std::int64_t col, std::int64_t nrows) {
  return row + col * nrows;
}

// Seven quantiles, for the probabilities 0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987, of
// the m values x, read off a 1000-bin histogram over [lower, upper] by linear interpolation within
// the bin where the distribution function passes the probability. Values below the range, and NaN,
// count in the first bin, values above it in the last. lower == upper gives lower for every
// quantile; NaN lower or upper gives NaN. m < 1 reads nothing and gives NaN.
void pfquant(const double* x, std::int64_t m, double* q, double lower, double upper);

// Bins of pfquant's histogram.
constexpr int kHistogramBins = 1000;

// 0-based bin of the value v in pfquant's histogram of bin width h over [lower, ...): floor of
// (v - lower) / h, clamped to the range. The comparisons send NaN to the first bin and keep values
// far outside the range away from an integer conversion.
inline int histogram_bin(double v, double lower, double h) {
  const double t = (v - lower) / h;
  if (t >= kHistogramBins - 1) return kHistogramBins - 1;
  if (t >= 1.0) return static_cast<int>(t);
  return 0;
}

// Adds the bins of the m values x to counts (kHistogramBins entries) for the range [lower, upper].
inline void count_into_bins(const double* x, std::int64_t m, std::int64_t* counts, double lower,
                            double upper) {
  const double h = (upper - lower) / kHistogramBins;
  for (std::int64_t j = 0; j < m; ++j) ++counts[histogram_bin(x[j], lower, h)];
}

// pfquant's quantiles from its histogram counts over [lower, upper] of m values; the counts are
// exact, so they may come from any split of the values. m < 1 gives NaN.
void quantiles_from_counts(const std::int64_t* counts, std::int64_t m, double* q, double lower,
                           double upper);

// Whether the sizes of a filter call describe a history and an output layout: nobs >= 0,
// npart >= 1 and 0 <= lag <= nobs.
inline bool sizes_in_domain(std::int64_t nobs, std::int64_t npart, std::int64_t lag) {
  return nobs >= 0 && npart >= 1 && lag >= 0 && lag <= nobs;
}

// Normal density of an observation error e with the given variance, with √(2π) as 2.506628275.
// NaN e gives NaN; variance 0 gives NaN (0/0), a negative variance NaN.
class ObservationDensity {
 public:
  explicit ObservationDensity(double obsvar)
      : twice_var_(obsvar + obsvar), scale_(std::sqrt(obsvar) * 2.506628275) {}
  double operator()(double e) const { return std::exp(-(e * e / twice_var_)) / scale_; }

 private:
  double twice_var_;
  double scale_;
};

// The random part of one step's prediction, drawn on the calling thread, one entry per particle:
// `value` (a normal coordinate, or a uniform for Cauchy noise), `polar_s` (the squared radius of
// a normal coordinate's pair, see random::normrand_pending) and `uniform` (the uniform that
// chooses a mixture component). The models finish the values in the parallel loop.
struct StepNoise {
  double* value;
  double* polar_s;
  double* uniform;
};

// First-order trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), with normal (0), Cauchy (1)
// or two-component normal mixture (2) system noise, and a normal (0), data-range uniform (1),
// Cauchy (2) or point-at-zero (3) initial distribution.
class TrendModel {
 public:
  TrendModel(const double* y, std::int64_t nobs, int noisetype, int inittype, double obsvar,
             double sysvar, double mixprob, double mixvar, double initvar);
  static bool flags_in_domain(int noisetype, int inittype) {
    return noisetype >= 0 && noisetype <= 2 && inittype >= 0 && inittype <= 3;
  }

  // Initial particles; draws on the calling thread.
  void initialise(double* xf, std::int64_t npart) const;
  // The random part of the prediction of step t, in particle order, on the calling thread: a
  // standard normal (noise 0), a uniform (noise 1), or a uniform choosing the component and then
  // a standard normal (noise 2).
  void draw(const StepNoise& noise, std::int64_t npart, std::int64_t t);
  // Predicted particle j from its drawn noise and its previous state; pure, runs in parallel.
  double predict(const StepNoise& noise, std::int64_t j, double previous) const {
    switch (noisetype_) {
      case 0:
        return random::finish_normal(noise.value[j], noise.polar_s[j]) * sdsys_ + previous;
      case 1:
        return std::tan(noise.value[j] * 3.1415926535) * sdsys_ + previous;
      default:
        return random::finish_normal(noise.value[j], noise.polar_s[j]) *
                   (noise.uniform[j] <= mixprob_ ? sdsys_ : sdmix_) +
               previous;
    }
  }
  double density(double y, double x) const { return density_(y - x); }

 private:
  int noisetype_, inittype_;
  double sdsys_, sdmix_, sdinit_, mixprob_;
  double ymin_, ymax_;  // range of the series, NaN values ignored; NaN when all are NaN
  ObservationDensity density_;
};

// Nonlinear benchmark model x(t) = 0.5 x(t-1) + 25 x(t-1)/(1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),
// y(t) = x(t)^2/20 + e(t), x(0) ~ N(0, 5), normal noises.
class NonlinearModel {
 public:
  NonlinearModel(double obsvar, double sysvar)
      : sdsys_(std::sqrt(sysvar)), density_(obsvar) {}

  void initialise(double* xf, std::int64_t npart) const;
  // Standard normals for the prediction of step t, and the step's term 8 cos(1.2 t).
  void draw(const StepNoise& noise, std::int64_t npart, std::int64_t t);
  double predict(const StepNoise& noise, std::int64_t j, double a) const {
    return random::finish_normal(noise.value[j], noise.polar_s[j]) * sdsys_ +
           ((a * 25 / (a * a + 1) + a * 0.5) + cosine_term_);
  }
  double density(double y, double x) const { return density_(y - x * x / 20); }

 private:
  double sdsys_;
  double cosine_term_ = 0.0;
  ObservationDensity density_;
};

// Work arrays of one filter call, all allocated before the generator is seeded so that a failed
// allocation leaves the generator and the normal variate's cache untouched.
struct FilterWork {
  FilterWork(std::int64_t npart, int nthreads)
      : xf(npart),
        xp(npart),
        w(npart),
        polar_s(npart),
        ancestor(npart),
        partial(nthreads),
        counts(nthreads, kHistogramBins) {}
  bool ok() const {
    return xf.ok() && xp.ok() && w.ok() && polar_s.ok() && ancestor.ok() && partial.ok() &&
           counts.ok();
  }
  HeapArray<double> xf;               // current particles
  HeapArray<double> xp;               // predicted particles of the step
  HeapArray<double> w;                // weights, then in place their cumulative distribution
  HeapArray<double> polar_s;          // squared radii of the step's normal draws
  HeapArray<std::int64_t> ancestor;   // 0-based index of each resampled particle's ancestor
  HeapArray<double> partial;          // one partial weight sum per thread
  HeapArray<std::int64_t> counts;     // one histogram of the output column per gathering thread
};

// Clouds from this size on have the histogram of their output column counted by the threads of
// the resampling region; smaller ones are counted on the calling thread, below the cost of
// clearing and merging one histogram per thread.
constexpr std::int64_t kThreadedCountMin = 32768;

// Writes the seven quantiles of column `column` of the history (npart rows) to row `row` of the
// quantile array (nobs rows); 0-based indices.
inline void write_quantiles(const double* history, std::int64_t npart, std::int64_t column,
                            double lower, double upper, double* quant, std::int64_t nobs,
                            std::int64_t row) {
  double q[kQuantiles];
  pfquant(history + at(0, column, npart), npart, q, lower, upper);
  for (int c = 0; c < kQuantiles; ++c) quant[at(row, c, nobs)] = q[c];
}

// First index i in 0..n-1 with w[i] >= v for nondecreasing w (n when there is none).
inline std::int64_t first_at_least(const double* w, std::int64_t n, double v) {
  std::int64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (w[mid] >= v)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The filter proper, shared by both models. xsm and xsmnew are the two npart × (lag + 1) history
// arrays (column-major, column l = l steps back); sizes must satisfy sizes_in_domain. Writes the
// log-likelihood to *loglik and the quantile rows to quant (nobs × 8). If a work array cannot be
// allocated it writes NaN to *loglik and touches nothing else, the generator included.
//
// Per step t: the calling thread draws the step's noise; one parallel region finishes the
// predictions from it, weighs them and sums the weights per thread; the calling thread adds the
// partial sums in thread order, accumulates ln(S / npart), forms the cumulative distribution and
// draws the resampling uniforms; a second parallel region finds the ancestors, gathers their
// trajectories into xsmnew, which then becomes the history by a swap of buffers, and for a large
// cloud counts the histogram of the output column. Every draw is made on the calling thread
// between the regions, in the order of the stream. Columns beyond min(t, lag) of the history are
// stale after the swap, but no step reads a column before the step that writes it. Every value
// is the one the plain sequential algorithm gives for the same partition of the weight sum.
template <class Model>
void run_filter(Model& model, const double* y, std::int64_t nobs, std::int64_t npart,
                std::int64_t lag, double lower, double upper, int seed, double* xsm_buffer,
                double* xsmnew_buffer, double* quant, double* loglik) {
  const int nthreads = thread_limit();
  FilterWork work(npart, nthreads);
  if (!work.ok()) {
    *loglik = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  double* const xf = work.xf.data();
  double* const xp = work.xp.data();
  double* const w = work.w.data();
  std::int64_t* const ancestor = work.ancestor.data();
  double* const partial = work.partial.data();
  double* xsm = xsm_buffer;
  double* xsmnew = xsmnew_buffer;
  const double npart_d = static_cast<double>(npart);
  // The step's noise lives in xp (values) and w (mixture uniforms) until the weights loop
  // replaces each particle's entries by its prediction and its weight.
  const StepNoise noise{xp, work.polar_s.data(), w};

  random::initseed(&seed);
  double total = 0.0;
  model.initialise(xf, npart);
  // Time 0 of every trajectory: carried along by the first steps, pushed out before any output.
  for (std::int64_t j = 0; j < npart; ++j) xsm[at(j, 0, npart)] = xf[j];

  for (std::int64_t t = 1; t <= nobs; ++t) {
    model.draw(noise, npart, t);

    const double yt = y[t - 1];
    int team = 1;
#pragma omp parallel num_threads(nthreads)
    {
      const int nt = region_threads(), id = region_thread();
      if (id == 0) team = nt;
      const Block block = static_block(npart, id, nt);
      double local = 0.0;
      for (std::int64_t j = block.begin; j < block.end; ++j) {
        xp[j] = model.predict(noise, j, xf[j]);
        w[j] = model.density(yt, xp[j]);
        local += w[j];
      }
      partial[id] = local;
    }
    double sum = 0.0;
    for (int id = 0; id < team; ++id) sum += partial[id];

    total += std::log(sum / npart_d);

    // Cumulative distribution. Each weight is divided by the sum before it is added; the sums
    // are nondecreasing unless a weight is NaN, which makes them all NaN.
    double c = w[0] / sum;
    w[0] = c;
    bool nondecreasing = true;
    for (std::int64_t j = 1; j < npart; ++j) {
      const double next = c + w[j] / sum;
      nondecreasing = nondecreasing && next >= c;
      c = next;
      w[j] = c;
    }

    // Stratified resampling: one uniform u(k) per stratum [k, k + 1) / npart, drawn in stratum
    // order; the threshold is (k + u(k)) / npart. xf is dead between the prediction and the
    // gather, so it holds the uniforms and then the thresholds meanwhile.
    double* const threshold = xf;
    random::unifrand_fill(threshold, npart);

    // The ancestor of stratum k is the first i at or after the previous stratum's ancestor with
    // w(i) >= threshold(k), a NaN weight never qualifying, and the last particle if none does.
    // The thresholds never decrease, so over nondecreasing weights that is the first such i
    // overall, and each thread can find its block's first ancestor by bisection. Otherwise the
    // forward search runs on the calling thread.
    if (!nondecreasing) {
      std::int64_t i = 0;
      for (std::int64_t k = 0; k < npart; ++k) {
        threshold[k] = (static_cast<double>(k) + threshold[k]) / npart_d;
        while (i < npart && !(w[i] >= threshold[k])) ++i;
        ancestor[k] = i < npart ? i : npart - 1;
      }
    }

    // New particle k takes its ancestor's trajectory shifted one step back, and the ancestor's
    // prediction as its current state. A thread reads only its own block's thresholds, all of
    // them before it overwrites them with that block's new particles. For a large cloud each
    // thread also counts its block of the column that goes out this step (column lag of the new
    // history) into its own histogram; any split gives the same ancestors, trajectories and
    // counts.
    const std::int64_t depth = t < lag ? t : lag;
    const bool output = t > lag;
    const bool threaded_count = output && npart >= kThreadedCountMin;
    int gatherers = 1;
#pragma omp parallel num_threads(nthreads)
    {
      const int nt = region_threads(), id = region_thread();
      if (id == 0) gatherers = nt;
      const Block block = static_block(npart, id, nt);
      if (nondecreasing && block.begin < block.end) {
        for (std::int64_t k = block.begin; k < block.end; ++k)
          threshold[k] = (static_cast<double>(k) + threshold[k]) / npart_d;
        std::int64_t i = first_at_least(w, npart, threshold[block.begin]);
        for (std::int64_t k = block.begin; k < block.end; ++k) {
          while (i < npart && !(w[i] >= threshold[k])) ++i;
          ancestor[k] = i < npart ? i : npart - 1;
        }
      }
      for (std::int64_t l = 0; l < depth; ++l) {
        const double* from = xsm + at(0, l, npart);
        double* to = xsmnew + at(0, l + 1, npart);
        for (std::int64_t k = block.begin; k < block.end; ++k) to[k] = from[ancestor[k]];
      }
      for (std::int64_t k = block.begin; k < block.end; ++k) {
        xf[k] = xp[ancestor[k]];
        xsmnew[at(k, 0, npart)] = xf[k];
      }
      if (threaded_count) {
        std::int64_t* const counts = work.counts.data() + at(0, id, kHistogramBins);
        for (int b = 0; b < kHistogramBins; ++b) counts[b] = 0;
        count_into_bins(xsmnew + at(block.begin, lag, npart), block.end - block.begin, counts,
                        lower, upper);
      }
    }
    std::swap(xsm, xsmnew);

    if (output) {
      const std::int64_t row = t - lag - 1;
      for (int c8 = 0; c8 < kQuantColumns; ++c8) quant[at(row, c8, nobs)] = 0.0;
      if (threaded_count) {
        // Integer counts: their total does not depend on how the cloud was split.
        std::int64_t* const counts = work.counts.data();
        for (int id = 1; id < gatherers; ++id)
          for (int b = 0; b < kHistogramBins; ++b)
            counts[b] += counts[at(b, id, kHistogramBins)];
        double q[kQuantiles];
        quantiles_from_counts(counts, npart, q, lower, upper);
        for (int c = 0; c < kQuantiles; ++c) quant[at(row, c, nobs)] = q[c];
      } else {
        write_quantiles(xsm, npart, lag, lower, upper, quant, nobs, row);
      }
    }
  }

  // The last lag time points, smoothed over the whole series; each column's quantiles are
  // computed whole by one thread.
#pragma omp parallel num_threads(nthreads)
  {
    const Block columns = static_block(lag, region_thread(), region_threads());
    for (std::int64_t l = columns.begin; l < columns.end; ++l)
      write_quantiles(xsm, npart, l, lower, upper, quant, nobs, nobs - 1 - l);
  }
  *loglik = total;
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_PARTICLE_H
