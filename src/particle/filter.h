#ifndef QUAVLEN_PARTICLE_FILTER_H
#define QUAVLEN_PARTICLE_FILTER_H

// The frame shared by the particle filters: the work arrays of a call, ParticleFilter (the steps
// of one call, for any model that meets the contract of model.h) and run_filter, which the
// registered routines call.
//
// A step of ParticleFilter is four phases, each a member function of (thread id, team size nt)
// that every thread of a team calls: weigh_part, cumulate_part, resample_part and the output
// (count_oldest_part, write_output_row). steps_together runs them in one region per batch of
// steps, step_alone with a team of one on the calling thread, the resampling and the count of
// the oldest generation in regions of their own. The barriers of a step: (1) after the weighing,
// (2) at the end of the cumulation, (3) after the resampling and thread 0's bookkeeping; a team
// of one has none. Who writes what, and from when another thread may read it:
//
//   written                                  by (phase: threads)                 read after
//   xp, w (the weights), chunk_sum           weigh: the chunks, on demand         (1)
//   threshold (drawn), window_               weigh: thread 0, before its chunk 0  (1)
//   pending_ (started)                       weigh: thread 0, after its chunk 0   (1)
//   total_                                   cumulate (weight_sum): thread 0      the call's end
//   word_counts                              cumulate: each its own entry         the barrier
//                                                                                 before place
//   threshold (the strata), the next noise   cumulate: tempered, each its block,  (2)
//                                            or with the chunks, the noise drawn
//                                            by thread 0 (a team of one forms the
//                                            strata as it weighs)
//   w (the distribution), chunk_total,       cumulate: the chunks, on demand      (2)
//   chunk_first_nan
//   the generator, the cache, the model's    after (2): thread 0 (commit_window)  (3)
//   step (made ahead)
//   thread_offsets                           resample: each its own column        itself only
//   first_child, the history's flags         resample: each its block             the barrier of
//                                                                                 resample_part
//   ancestor                                 resample: each its block             itself only
//   the history                              LineageHistory::advance              (3)
//   xf (the new cloud), counts (lag 0)       resample: each its block/histogram   (3)
//   counts (lag > 0)                         after (3): each its histogram        the next (1), or
//                                                                                 the last barrier
//   chunk_next (cumulating)                  weigh: each its own counter          (1)
//   chunk_next (weighing)                    cumulate: each its own counter       (2) (the region's
//                                                                                 first: a barrier)
//   next_step_, limit_, cap_, step_start_,   after resample: thread 0             (3)
//   go_on_, interrupted_
//   pending_row_                             after (1) and (3): thread 0          thread 0 only

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/constants.h"
#include "core/core.h"
#include "core/poll.h"
#include "particle/history.h"
#include "particle/model.h"
#include "particle/quantiles.h"
#include "particle/resampling.h"
#include "particle/storage.h"
#include "particle/team_cap.h"
#include "random/random.h"

namespace quavlen::particle {

// Whether the sizes of a filter call describe a history and an output layout: nobs >= 0,
// npart >= 1 and 0 <= lag <= nobs.
inline bool sizes_in_domain(std::int64_t nobs, std::int64_t npart, std::int64_t lag) {
  return nobs >= 0 && npart >= 1 && lag >= 0 && lag <= nobs;
}
// The same within the sizes a routine takes (int), for which every size and count of a call's
// arrays fits in 64 bits.
inline bool int_sizes_in_domain(std::int64_t nobs, std::int64_t npart, std::int64_t lag) {
  return sizes_in_domain(nobs, npart, lag) && nobs <= INT32_MAX && npart <= INT32_MAX;
}

// The weight sum S of a step is formed over fixed chunks of kSumChunk particles: each chunk summed
// in particle order from 0, the chunk sums added in chunk order from 0. The chunks, not the
// threads, fix the grouping of the additions, so S is the same bits for every number of threads;
// for npart <= kSumChunk it is the plain sequential sum.
constexpr std::int64_t kSumChunk = 1024;
inline std::int64_t sum_chunks(std::int64_t npart) { return (npart + kSumChunk - 1) / kSumChunk; }

// Entries of a thread's histogram in the counts: the bins and a cache line of gap, so that no two
// threads' histograms share a line.
constexpr std::int64_t kCountsStride = kHistogramBins + 8;

// Entries between two threads' chunk counters, a cache line.
constexpr std::int64_t kCounterStride = 8;

// Strata whose ancestors a thread holds at a time, in a buffer of its own that stays in the
// cache while the run is gathered.
constexpr std::int64_t kAncestorRun = 2048;

// The cumulative distribution as the resampling reads it: entry j is w(j) when w holds the
// whole distribution (kChunkLocal false), otherwise O(q) + L(j), formed on reading from the
// chunk-local L(j) in w and the offsets of the chunks, the very sum the whole one stores.
// numbers: the length of its number prefix.
template <bool kChunkLocal>
struct Distribution {
  const double* w;
  const double* offset;
  std::int64_t numbers;
  double operator[](std::int64_t j) const {
    if constexpr (kChunkLocal)
      return offset[j / kSumChunk] + w[j];
    else
      return w[j];
  }
};

// Work per thread below which a region of a filter call gets no further thread (team_size), so
// that a small cloud runs on the calling thread without a region. A cloud of at least two
// particle grains runs its steps in one region per batch (ParticleFilter::steps_together), where
// a step costs barriers instead of regions of its own, so the particle grain can be small. On a
// loaded machine a large team stalls at its barriers; TeamCap then lowers the thread count within
// a few steps. (How the defaults were chosen: DESIGN.md, "Particle filter grains".)
//   particles:     particles per thread of the steps' region (and of the weights, cumulation,
//                  resampling and gather regions of a step on its own);
//   history:       history entries per thread of the lineage compaction (a few ns each);
//   histogram:     values per thread of a threaded histogram count (about 2 ns each);
//   history_round: entries a thread compacts in one round of the lineage history, each round
//                  ending at a barrier (see LineageHistory).
// Tests lower them to run small clouds on many threads and in many rounds; the results do not
// depend on them.
struct Grains {
  std::int64_t particles = 1024;
  std::int64_t history = 32768;
  std::int64_t histogram = 32768;
  std::int64_t history_round = 65536;
};


// Whether a step's noise can be made from words twisted ahead: for uniforms alone (one word each),
// normals alone (a run of the polar method over the stream) and one uniform before one normal (a
// mixture's draws, which WindowNormals finds by a scan of the window); other mixes of the two
// place their uniforms after rejections that only drawing them one by one finds.
constexpr bool noise_made_ahead(Variates step) {
  return step.uniforms == 0 || step.normals == 0 || (step.uniforms == 1 && step.normals == 1);
}

// The particle arrays of one filter call, owned (heap arrays freed with the struct) and lent to
// the ParticleFilter for the call: all allocated before the generator is seeded so that a failed
// allocation leaves the generator and the normal variate's cache untouched. The state arrays
// hold shape.dimension planes of npart, the noise arrays npart particles' slots of each kind.
struct ParticleArrays {
  ParticleArrays(std::int64_t npart, std::int64_t lag, int nthreads, std::int64_t history_round,
                 const ModelShape& shape)
      : xf(npart, shape.dimension),
        xp(npart, shape.dimension),
        w(npart),
        noise_normal(npart, shape.step.normals),
        noise_s(npart, shape.step.normals),
        noise_uniform(npart, shape.step.uniforms),
        threshold(npart + 3),
        children(lag > 0 ? 0 : npart + 1),
        ancestor(kAncestorRun, nthreads),
        chunk_sum(sum_chunks(npart)),
        chunk_total(sum_chunks(npart)),
        chunk_first_nan(sum_chunks(npart)),
        thread_offsets(sum_chunks(npart), nthreads),
        counts(kCountsStride, nthreads, shape.outputs),
        words_ahead(nthreads > 1 && noise_made_ahead(shape.step)),
        words(words_ahead ? random::window_storage(npart + noise_words(npart, shape.step)) : 0),
        word_counts(nthreads * random::WindowNormals::kCountsPerThread),
        chunk_next(kCounterStride, 2, nthreads),
        history(npart, lag, nthreads, history_round, shape.outputs),
        output_planes(shape.outputs) {}
  // Pairs of words twisted ahead for a step's n normals.
  static std::int64_t ahead_pairs(std::int64_t n) { return random::WindowNormals::window_pairs(n); }
  // Words of a window for the noise of one step of npart particles that take `step` each
  // (noise_made_ahead): a word per uniform and the pairs for the normals.
  static std::int64_t noise_words(std::int64_t npart, Variates step) {
    return npart * step.uniforms +
           (step.normals == 0 ? 0
                              : 2 * ahead_pairs(npart * static_cast<std::int64_t>(step.normals)));
  }
  // The bytes that a call's arrays ask of the heap, by group, from the dimensions of the
  // constructor's allocations (each term below is one array of it); a group is 0 when one of its
  // requests overflows. kept_quantiles: the caller's quantile rows that run_filter keeps when a
  // poll hook is installed (nobs rows of every output).
  using Storage = FilterStorage;
  static Storage storage(std::int64_t nobs, std::int64_t npart, std::int64_t lag, int nthreads,
                         std::int64_t history_round, const ModelShape& shape) {
    using D = HeapArray<double>;
    using I64 = HeapArray<std::int64_t>;
    const std::int64_t nchunks = sum_chunks(npart);
    const bool ahead = nthreads > 1 && noise_made_ahead(shape.step);
    Storage s{};
    s.particles = sum_of_requests(
        {D::request_bytes(npart, shape.dimension, 1), D::request_bytes(npart, shape.dimension, 1),
         D::request_bytes(npart, 1, 1), D::request_bytes(npart, shape.step.normals, 1),
         D::request_bytes(npart, shape.step.normals, 1),
         D::request_bytes(npart, shape.step.uniforms, 1), D::request_bytes(npart + 3, 1, 1),
         HeapArray<std::int32_t>::request_bytes(lag > 0 ? 0 : npart + 1, 1, 1),
         HeapArray<std::int32_t>::request_bytes(kAncestorRun, nthreads, 1),
         HeapArray<const double*>::request_bytes(shape.outputs, 1, 1)});
    s.chunks =
        sum_of_requests({D::request_bytes(nchunks, 1, 1), D::request_bytes(nchunks, 1, 1),
                         I64::request_bytes(nchunks, 1, 1), D::request_bytes(nchunks, nthreads, 1),
                         I64::request_bytes(kCounterStride, 2, nthreads)});
    s.histograms = I64::request_bytes(kCountsStride, nthreads, shape.outputs);
    s.words = sum_of_requests(
        {HeapArray<std::uint64_t>::request_bytes(
             ahead ? random::window_storage(npart + noise_words(npart, shape.step)) : 0, 1, 1),
         I64::request_bytes(nthreads, random::WindowNormals::kCountsPerThread, 1)});
    s.history = LineageHistory::storage(npart, lag, nthreads, history_round, shape.outputs);
    s.kept_quantiles = D::request_bytes(nobs, kQuantColumns, shape.outputs);
    return s;
  }
  bool ok() const {
    return xf.ok() && xp.ok() && w.ok() && noise_normal.ok() && noise_s.ok() &&
           noise_uniform.ok() && threshold.ok() && children.ok() && ancestor.ok() &&
           chunk_sum.ok() && chunk_total.ok() && chunk_first_nan.ok() && thread_offsets.ok() &&
           counts.ok() && words.ok() && word_counts.ok() && chunk_next.ok() && history.ok() &&
           output_planes.ok();
  }
  HeapArray<double> xf;                // current particles, a plane per state component
  HeapArray<double> xp;                // predicted particles of the step, likewise
  HeapArray<double> w;                 // weights, then in place their cumulative distribution
  HeapArray<double> noise_normal;      // the drawn noise of the next step to be weighed
  HeapArray<double> noise_s;           //   (StepNoiseView: normal, polar_s, uniform)
  HeapArray<double> noise_uniform;
  HeapArray<double> threshold;         // the strata of the resampling, padded (resampling.h):
                                       // -Inf, the uniforms u(k), then (k + u(k)) / npart, +Inf x 2
  HeapArray<std::int32_t> children;    // first_child of the resampling when no history keeps it
  HeapArray<std::int32_t> ancestor;    // per thread: a run of ancestors (0-based) of the strata
  HeapArray<double> chunk_sum;         // the weight sum of each chunk of kSumChunk particles
  HeapArray<double> chunk_total;       // the chunk's own cumulated total L at its last particle
  HeapArray<std::int64_t> chunk_first_nan;  // first particle of a chunk whose entry is NaN
  HeapArray<double> thread_offsets;    // per thread of a region: every chunk's offset O(q)
  HeapArray<std::int64_t> counts;      // one histogram per counting thread and output
  bool words_ahead;                    // whether the stream may be made ahead (several threads)
  HeapArray<std::uint64_t> words;      // the window of state words twisted ahead
  HeapArray<std::int64_t> word_counts;  // WindowNormals' counts of the window, per thread
  HeapArray<std::int64_t> chunk_next;   // per thread and phase: the next of its own chunks
  LineageHistory history;
  HeapArray<const double*> output_planes;  // the plane of xf of each output
};

// One call of a particle filter with fixed-lag smoothing, for any model that meets the contract of
// model.h; sizes must satisfy sizes_in_domain. Per step t:
//   weigh    predictions, weights and their sum over the chunks, from the step's noise drawn
//            before; meanwhile the calling thread draws the resampling uniforms, or makes their
//            words and those of the next step's noise ahead;
//   cumulate the cumulative distribution within each chunk, while the calling thread draws the
//            next step's noise (or every thread makes it from the words made ahead), and the
//            chunks' offsets;
//   resample the ancestors; when the history is kept, first_child and the history's advance
//            (runs mapped onto the new cloud, the previous cloud added); the new cloud from
//            the ancestors' predictions;
//   output   from t > lag, the quantiles of the generation t - lag.
// A cloud that gives several threads work runs its steps in one region per batch of steps
// (steps_together), the phases separated by barriers; a batch ends when TeamCap changes the
// team size. A smaller cloud runs each step on the calling thread (step_alone: the same phases
// with a team of one, and regions where the history has the work).
// A missing observation (NaN) is predicted over: the step weighs nothing, adds nothing to the
// log-likelihood and keeps every particle with its own trajectory (ancestor k is particle k); it
// still draws its resampling uniforms, so that which words of the stream go where does not depend
// on the data. The regions have at most TeamCap's threads, and never more than thread_limit().
// The generator is used by the calling thread alone, in the order of the stream: the initial
// particles, the noise of step 1, then per step t its resampling uniforms and the noise of step
// t + 1 (none after the last step). No other thread touches it, and a barrier or a join lies
// between its draws and their use. Every value is the one the plain sequential algorithm gives,
// with the cumulative distribution formed over the chunks of the weight sum.
//
// Between steps the calling thread polls (Poller, one unit per step). When the poll asks for a
// stop, run() returns at once with the generator and the normal variate's cache as they were
// before the call (the caller saved them) and NaN.
template <class Model>
class ParticleFilter {
 public:
  // lower, upper: the histogram range of each output (model.outputs() values each).
  ParticleFilter(Model& model, const double* y, std::int64_t nobs, std::int64_t npart,
                 std::int64_t lag, const double* lower, const double* upper, int limit,
                 const Grains& grains, ParticleArrays& work)
      : model_(model),
        y_(y),
        nobs_(nobs),
        npart_(npart),
        lag_(lag),
        dimension_(model.dimension()),
        outputs_(model.outputs()),
        step_(model.step_variates()),
        lower_(lower),
        upper_(upper),
        limit_all_(limit),
        limit_(limit),
        cap_(limit),
        grains_(grains),
        work_(work),
        xf_(work.xf.data()),
        xp_(work.xp.data()),
        w_(work.w.data()),
        threshold_(work.threshold.data() + 1),
        ancestor_(work.ancestor.data()),
        first_child_(lag > 0 ? work.history.first_child() : work.children.data()),
        noise_{work.noise_normal.data(), work.noise_s.data(), work.noise_uniform.data(),
               model.step_variates()},
        output_planes_(work.output_planes.data()) {
    for (int o = 0; o < outputs_; ++o)
      work.output_planes[o] = xf_ + model.output_component(o) * npart_;
    threshold_[-1] = -std::numeric_limits<double>::infinity();
    threshold_[npart_] = threshold_[npart_ + 1] = std::numeric_limits<double>::infinity();
  }

  // Seeds the generator, runs the filter over the series and returns the log-likelihood; sets
  // interrupted() and returns NaN when the poller asks for a stop between two steps.
  double run(int seed, double* quant, Poller& poller) {
    place_pages();
    random::initseed(&seed);
    model_.initialise(xf_, npart_);
    if (nobs_ > 0) draw_noise(1);
    total_ = 0.0;
    next_step_ = 1;
    while (next_step_ <= nobs_) {
      if (poller.poll(static_cast<double>(next_step_ - 1))) {
        interrupted_ = true;
        return quiet_nan;
      }
      limit_ = cap_.cap();
      together_ = steps_team();
      if (together_ > 1) {
        run_team(together_, [&](int id, int nt) { steps_together(quant, poller, id, nt); });
        if (interrupted_) return quiet_nan;
      } else {
        step_alone(quant);
      }
    }
    limit_ = cap_.cap();
    output_last_columns(quant);
    return total_;
  }
  bool interrupted() const { return interrupted_; }

 private:
  int team(std::int64_t work, std::int64_t grain) const { return team_size(work, grain, limit_); }
  // Threads of the steps' region: a particle grain each, but no more than a large cloud's
  // regions of a step on its own would have with eight grains per thread.
  int steps_team() const {
    const int large = team(npart_, 8 * grains_.particles);
    return large > 1 ? large : team(npart_, grains_.particles);
  }

  // The particle arrays' pages placed by first touch: each thread of the steps' team writes its
  // static block first (the block it resamples and gathers), so that on a machine of several
  // memory nodes a block lies on the node of the thread that uses it. Every value written here
  // is written again before it is read.
  void place_pages() {
    const int nt = steps_team();
    if (nt <= 1) return;
    run_team(nt, [&](int id, int granted) {
      const Block block = static_block(npart_, id, granted);
      const std::int64_t n = block.end - block.begin;
      for (int c = 0; c < dimension_; ++c) {
        std::fill_n(xf_ + c * npart_ + block.begin, n, 0.0);
        std::fill_n(xp_ + c * npart_ + block.begin, n, 0.0);
      }
      std::fill_n(w_ + block.begin, n, 0.0);
      std::fill_n(threshold_ + block.begin, n, 0.0);
      std::fill_n(noise_.normal + block.begin * step_.normals, n * step_.normals, 0.0);
      std::fill_n(noise_.polar_s + block.begin * step_.normals, n * step_.normals, 0.0);
      std::fill_n(noise_.uniform + block.begin * step_.uniforms, n * step_.uniforms, 0.0);
    });
  }

  // What every thread of a team knows of step t before it starts, the same on each.
  struct Step {
    std::int64_t t;
    double y;
    bool missing;   // y is NaN: the step weighs nothing
    bool draw;      // a step follows, whose noise this step takes from the stream
    bool ahead;     // the stream is made ahead from a window of words (several threads)
    bool normals;   // with ahead and draw: the next step's noise is normals from the window
    bool uniforms;  // likewise uniforms
  };
  Step step_of(std::int64_t t, int nt) const {
    Step s;
    s.t = t;
    s.y = y_[t - 1];
    s.missing = std::isnan(s.y);
    s.draw = t < nobs_;
    s.ahead = nt > 1 && makes_ahead();
    s.normals = s.ahead && s.draw && step_.normals > 0;
    s.uniforms = s.ahead && s.draw && step_.normals == 0;  // uniforms alone
    return s;
  }
  // A barrier of the team of nt threads that calls a phase; nothing for a team of one, which may
  // run outside a region.
  static void barrier(int nt) {
    if (nt > 1) {
      QUAVLEN_OMP(barrier)
    }
  }

  // Steps from next_step_ on in one region, thread id of nt, every thread of the region calling it:
  // the phases of a step are separated by barriers instead of regions of their own. Thread 0, the
  // calling thread, is the only one that touches the generator and the cache, and does the serial
  // bits of a step between the barriers. After each step it records the step's time, polls and
  // decides whether the region goes on with the next step: not after the last step, nor after a
  // stop, nor when TeamCap asks for another team size (run() then opens a region of that size).
  void steps_together(double* quant, Poller& poller, int id, int nt) {
    if (id == 0) step_start_ = std::chrono::steady_clock::now();
    first_own(0, id, nt, id == 0 ? 1 : 0);
    barrier(nt);  // every thread's weighing counter is set
    for (;;) {
      const Step s = step_of(next_step_, nt);
      weigh_part(s, id, nt);
      barrier(nt);  // (1) the weights, the window and the pending normals' start are in
      if (id == 0 && pending_row_ >= 0) write_output_row(quant, pending_row_, nt);
      const bool counted = cumulate_part(s, weight_sum(s, id), id, nt);  // ends at (2)
      resample_part(s, counted, id, nt);
      if (id == 0) {
        finish_step(s.t);
        go_on_ = next_step_ <= nobs_ && steps_team() == together_;
        if (go_on_ && poller.poll(static_cast<double>(s.t))) {
          interrupted_ = true;
          go_on_ = false;
        }
      }
      barrier(nt);  // (3) the new cloud, the history, the histograms and the decision are in
      if (s.t > lag_) {
        const std::int64_t row = s.t - lag_ - 1;
        if (lag_ == 0) {
          if (id == 0) write_output_row(quant, row, nt);
        } else {
          // The oldest generation stays as it is until the next step's resampling; thread 0
          // merges the counts after the next step's barrier (1), or before the region ends.
          count_oldest_part(id, nt);
          if (id == 0) pending_row_ = row;
        }
      }
      if (!go_on_) {
        if (s.t > lag_ && lag_ > 0) {
          barrier(nt);  // every thread's histogram is in
          if (id == 0) write_output_row(quant, pending_row_, nt);
        }
        return;
      }
    }
  }

  // Step next_step_ on the calling thread, with regions of their own where the history and the
  // counts of its oldest generation have the work.
  void step_alone(double* quant) {
    step_start_ = std::chrono::steady_clock::now();
    first_own(0, 0, 1, 1);
    const Step s = step_of(next_step_, 1);
    weigh_part(s, 0, 1);
    const bool counted = cumulate_part(s, weight_sum(s, 0), 0, 1);
    int granted = 1;
    run_team(resample_team(s), [&](int id, int nt) {
      if (id == 0) granted = nt;
      resample_part(s, counted, id, nt);
    });
    if (s.t > lag_) output(quant, s.t - lag_ - 1, granted);
    finish_step(s.t);
  }
  // The team of a step's resampling on its own: a particle grain per thread, or a history grain
  // when the history advances and that gives more threads.
  int resample_team(const Step& s) const {
    const int particles = team(npart_, grains_.particles);
    if (!advances_history(s)) return particles;
    const int for_history = team(work_.history.entries() + npart_, grains_.history);
    return for_history > particles ? for_history : particles;
  }
  // The cloud of step t - 1 joins the history from step 2 on: time 0 is never output.
  bool advances_history(const Step& s) const { return lag_ > 0 && s.t >= 2; }

  // After step t, on thread 0: TeamCap gets the step's time from the previous step's mark, and the
  // next step is set.
  void finish_step(std::int64_t t) {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = now - step_start_;
    step_start_ = now;
    cap_.record(took.count());
    limit_ = cap_.cap();
    next_step_ = t + 1;
  }

  // The chunks of a phase by affinity (phase 0 weighs, 1 cumulates): thread u of a team of nt
  // owns the chunks of static_block(nchunks, u, nt), the particles it later resamples and
  // gathers, and takes them from the front of its own counter; once they are done it takes those
  // left behind the other threads' counters in turn, so that a descheduled thread delays only the
  // chunk it holds. Which thread forms a chunk changes no bit. Each thread sets its own counter
  // (first_own) at least one barrier before the phase and after the phase's previous use.
  std::int64_t* chunk_counter(int phase, int u) {
    return work_.chunk_next.data() + kCounterStride * (phase + 2 * static_cast<std::int64_t>(u));
  }
  void first_own(int phase, int id, int nt, std::int64_t skip) {
    *chunk_counter(phase, id) = static_block(sum_chunks(npart_), id, nt).begin + skip;
  }
  template <class Body>
  void take_chunks(int phase, int id, int nt, Body body) {
    const std::int64_t nchunks = sum_chunks(npart_);
    for (int v = 0; v < nt; ++v) {
      const int u = id + v < nt ? id + v : id + v - nt;
      std::int64_t* const next = chunk_counter(phase, u);
      const std::int64_t end = static_block(nchunks, u, nt).end;
      for (;;) {
        std::int64_t c;
        QUAVLEN_OMP(atomic capture)
        c = (*next)++;
        if (c >= end) break;
        body(c);
      }
    }
  }

  // Phase weigh: the predictions of step t and their weights over the chunks, from the step's
  // noise drawn before. Thread 0 first takes the step's share of the stream: with s.ahead the
  // words of the resampling uniforms and of the next step's noise (the window), otherwise the
  // uniforms themselves; then it weighs chunk 0 and, with normals made ahead, starts them, which
  // may put the cached normal into particle 0's noise, which chunk 0 has then read. The other
  // chunks go by affinity (take_chunks): a chunk's sum does not depend on who forms it. A team
  // of one, which weighs the chunks in order, draws each chunk's uniforms as it comes to it (the
  // stream's order is kept) and turns them into strata as it weighs, while they are in the cache
  // (strata_in_weighing).
  void weigh_part(const Step& s, int id, int nt) {
    const std::int64_t nchunks = sum_chunks(npart_);
    const bool strata = strata_in_weighing(s, nt);
    if (id == 0) {
      if (s.ahead)
        window_ = random::produce_words(work_.words.data(), window_words(s.draw));
      else if (!strata)
        random::unifrand_fill(threshold_, npart_);
      weigh_chunk(0, nchunks, s.y, s.missing, strata);
      if (s.normals)
        pending_.start(window_, npart_, step_normals(), noise_.normal, noise_.polar_s,
                       work_.word_counts.data(), uniforms_before());
    }
    take_chunks(0, id, nt,
                [&](std::int64_t c) { weigh_chunk(c, nchunks, s.y, s.missing, strata); });
    first_own(1, id, nt, 0);
  }
  // Where the drawn uniforms become strata: in the weighing on a team of one, otherwise in the
  // cumulation (the words made ahead are tempered into strata directly).
  static bool strata_in_weighing(const Step& s, int nt) { return nt == 1 && !s.ahead; }
  // The weight sum S of the step (after the weighing), formed by each thread that asks in chunk
  // order, the same bits on each; thread 0 adds log(S / npart) to the log-likelihood. A missing
  // observation has S = 0, which is not used.
  double weight_sum(const Step& s, int id) {
    double sum = 0.0;
    if (s.missing) return sum;
    for (std::int64_t c = 0, n = sum_chunks(npart_); c < n; ++c) sum += work_.chunk_sum[c];
    if (id == 0) total_ += std::log(sum / static_cast<double>(npart_));
    return sum;
  }

  // Predictions of chunk c of nchunks and, unless the observation is missing, their weights and
  // the chunk's sum, in particle order from 0; with strata, the chunk's uniforms are drawn and,
  // unless the observation is missing, become strata.
  QUAVLEN_INLINE void weigh_chunk(std::int64_t c, std::int64_t nchunks, double yt, bool missing,
                                  bool strata) {
    const std::int64_t end = c + 1 < nchunks ? (c + 1) * kSumChunk : npart_;
    if (strata) random::unifrand_fill(threshold_ + c * kSumChunk, end - c * kSumChunk);
    if (missing) {
      for (std::int64_t j = c * kSumChunk; j < end; ++j)
        model_.predict(noise_, j, ConstParticleState{xf_ + j, npart_},
                       ParticleState{xp_ + j, npart_});
      return;
    }
    if (strata)
      weigh_run<true>(c, end, yt);
    else
      weigh_run<false>(c, end, yt);
  }
  template <bool kStrata>
  QUAVLEN_INLINE void weigh_run(std::int64_t c, std::int64_t end, double yt) {
    double local = 0.0;
    for (std::int64_t j = c * kSumChunk; j < end; ++j) {
      model_.predict(noise_, j, ConstParticleState{xf_ + j, npart_},
                     ParticleState{xp_ + j, npart_});
      w_[j] = model_.density(yt, ConstParticleState{xp_ + j, npart_});
      local += w_[j];
      if constexpr (kStrata) threshold_[j] = stratum(j, threshold_[j]);
    }
    work_.chunk_sum[c] = local;
  }

  // Phase cumulate: the cumulative distribution of step t over the chunks, and the next step's
  // noise, which the weighing no longer needs. With s.ahead every thread first turns its share of
  // the window into the strata and the noise (temper_uniforms, WindowNormals); otherwise thread 0
  // first draws the noise. Then a team of several forms the distribution chunk-local, to be read
  // through the chunks' offsets, the chunks going by affinity (take_chunks; thread 0 too, once it
  // has drawn); a team of one, whose strata are complete, forms it whole without storing it and
  // counts every first child as it goes (then it returns true). Ends at the team's barrier (2),
  // after which thread 0 moves the generator past the window; nothing reads the generator, the
  // cache or the next step's noise before the next step.
  bool cumulate_part(const Step& s, double sum, int id, int nt) {
    if (s.ahead) {
      temper_uniforms(window_.words + window_.first, s.uniforms, id, nt);
      if (s.normals) pending_.count(id, nt);
    } else if (s.draw && id == 0) {
      draw_noise(s.t + 1);
    }
    const bool children = !s.missing && nt == 1;
    if (children) {
      cumulate_counting_children(sum);
    } else if (!s.missing) {
      take_chunks(1, id, nt, [&](std::int64_t c) {
        if (s.ahead)
          cumulate_chunk<false>(sum, c);
        else
          cumulate_chunk<true>(sum, c);
      });
    }
    first_own(0, id, nt, id == 0 ? 1 : 0);  // the next step's weighing
    if (s.normals) {
      barrier(nt);  // every thread's count of accepted pairs is in
      pending_.place(id, nt);
    }
    barrier(nt);  // (2) the chunks of the distribution, the uniforms and the next step's noise
    if (s.ahead && id == 0) commit_window(pending_, s.normals, s.uniforms, s.draw, s.t);
    return children;
  }
  // The whole distribution on one thread, never stored: first_child(j + 1) is counted from each
  // entry c(j) as it is formed, and w keeps the weights. An entry beyond the number prefix counts
  // nonsense, which is then replaced by the count at the prefix's end.
  void cumulate_counting_children(double sum) {
    const std::int64_t nchunks = sum_chunks(npart_);
    double offset = 0.0;
    for (std::int64_t c = 0; c < nchunks; ++c)
      offset = offset + count_chunk_children(sum, c, offset);
    double* const offsets_of_chunks = work_.thread_offsets.data();
    const std::int64_t numbers = offsets(nchunks, offsets_of_chunks);
    first_child_[0] = 0;
    first_child_[npart_] = static_cast<std::int32_t>(npart_);
    if (numbers == npart_) return;
    std::int64_t beyond = 0;
    if (numbers > 0) {  // c(numbers - 1) formed again, as its chunk formed it
      const std::int64_t q = (numbers - 1) / kSumChunk;
      double local = 0.0;
      for (std::int64_t j = q * kSumChunk; j < numbers; ++j) local = local + w_[j] / sum;
      beyond = strata_at_most(offsets_of_chunks[q] + local, threshold_, npart_);
    }
    for (std::int64_t j = numbers + 1; j < npart_; ++j)
      first_child_[j] = static_cast<std::int32_t>(beyond);
  }
  // Chunk c of the whole distribution from the running offset, counted into first_child(j + 1)
  // for its particles j, with the chunk's final L and its first particle whose L is NaN recorded
  // as cumulate_chunk records them; returns L.
  double count_chunk_children(double sum, std::int64_t c, double offset) {
    const std::int64_t begin = c * kSumChunk;
    const std::int64_t end = begin + kSumChunk < npart_ ? begin + kSumChunk : npart_;
    double local = 0.0;
    for (std::int64_t j = begin; j < end; ++j) {
      local = local + w_[j] / sum;
      first_child_[j + 1] =
          static_cast<std::int32_t>(strata_at_most(offset + local, threshold_, npart_));
    }
    work_.chunk_total[c] = local;
    std::int64_t first_nan = npart_;
    if (std::isnan(local)) {
      double again = 0.0;
      for (first_nan = begin;; ++first_nan) {
        again = again + w_[first_nan] / sum;
        if (std::isnan(again)) break;
      }
    }
    work_.chunk_first_nan[c] = first_nan;
    return local;
  }

  // The noise of step t drawn on the calling thread, then what else the step needs.
  void draw_noise(std::int64_t t) {
    draw_step_noise(noise_, npart_);
    model_.begin_step(t);
  }
  std::int64_t step_normals() const { return npart_ * static_cast<std::int64_t>(step_.normals); }
  // A uniform before each normal (noise_made_ahead): WindowNormals writes them too.
  double* uniforms_before() const { return step_.uniforms > 0 ? noise_.uniform : nullptr; }

  // Thread id's share of the words made ahead turned into uniforms: the strata of the resampling
  // from the first npart words and, for noise of uniforms alone, the noise from the next
  // npart × uniforms, in the order of the slots.
  QUAVLEN_INLINE void temper_uniforms(const std::uint64_t* words, bool uniforms, int id, int nt) {
    const Block mine = static_block(npart_, id, nt);
    for (std::int64_t k = mine.begin; k < mine.end; ++k)
      threshold_[k] = stratum(k, random::word_uniform(words[k]));
    if (uniforms) {
      const std::int64_t per = step_.uniforms;
      for (std::int64_t i = mine.begin * per; i < mine.end * per; ++i)
        noise_.uniform[i] = random::word_uniform(words[npart_ + i]);
    }
  }

  // Whether a step's stream may be made ahead: on several threads, for a model whose prediction
  // takes a fixed stretch of the stream per step (noise_made_ahead).
  bool makes_ahead() const { return work_.words_ahead; }
  // Words of the window for a step's npart resampling uniforms and, with draw, the next step's
  // noise: its uniforms, or the pairs of words for its normals (WindowNormals).
  std::int64_t window_words(bool draw) const {
    return npart_ + (draw ? ParticleArrays::noise_words(npart_, step_) : 0);
  }
  // After the threads have used the window of step t: the generator moves past the words used
  // (the thresholds', then the noise's), the pending normals set the cache, and with draw the
  // model begins step t + 1.
  void commit_window(random::WindowNormals& pending, bool normals, bool uniforms, bool draw,
                     std::int64_t t) {
    random::commit_words(window_, npart_ + (normals    ? pending.words_used()
                                            : uniforms ? npart_ * step_.uniforms
                                                       : 0));
    if (normals) pending.finish();
    if (draw) model_.begin_step(t + 1);
  }

  // Chunk c of the chunk-local cumulative distribution, in place in w: a local total L starts at
  // 0 and adds each weight divided by the sum, in particle order, and the particle gets L (the
  // chunk's offset O(q) is added on reading, Distribution). Records the chunk's final L and its
  // first particle whose L is NaN (npart when none is); returns L. With kStrata the chunk's
  // uniforms become its strata.
  template <bool kStrata>
  double cumulate_chunk(double sum, std::int64_t c) {
    const std::int64_t begin = c * kSumChunk;
    const std::int64_t end = begin + kSumChunk < npart_ ? begin + kSumChunk : npart_;
    double local = 0.0;
    for (std::int64_t j = begin; j < end; ++j) {
      local = local + w_[j] / sum;
      w_[j] = local;
      if constexpr (kStrata) threshold_[j] = stratum(j, threshold_[j]);
    }
    work_.chunk_total[c] = local;
    std::int64_t first_nan = npart_;
    if (std::isnan(local))
      for (first_nan = begin; !std::isnan(w_[first_nan]);) ++first_nan;
    work_.chunk_first_nan[c] = first_nan;
    return local;
  }

  // The chunks' offsets O(0) = 0, O(q + 1) = O(q) + the final L of chunk q, in chunk order, into
  // offset (nchunks entries; each thread forms them itself, the same bits on each, so that none
  // waits for another); returns the length of the distribution's number prefix, the particles
  // before the first NaN entry.
  //
  // Why the distribution is nondecreasing up to that prefix's end and NaN after it: a weight is
  // >= 0 or NaN (a density, ±Inf and NaN only where the quotient is NaN), and S >= every weight,
  // so each added w(j) / S is >= 0 or NaN. Adding a value >= 0 never lowers a rounded sum, so L
  // and O(q) + L never decrease within a chunk; the last entry of chunk q is O(q) + L(end), the
  // very sum that O(q + 1) is, and the next chunk's entries are O(q + 1) + (L >= 0). A NaN makes
  // the rest of its chunk NaN and every later offset NaN. So the first entry of the prefix at
  // least a threshold, which the resampling's count of first children rests on, is the first entry
  // of the whole distribution at least the threshold.
  std::int64_t offsets(std::int64_t nchunks, double* offset) const {
    double running = 0.0;
    std::int64_t numbers = npart_;
    for (std::int64_t c = 0; c < nchunks; ++c) {
      offset[c] = running;
      if (numbers == npart_) numbers = work_.chunk_first_nan[c];
      running = running + work_.chunk_total[c];
    }
    return numbers;
  }
  // Threshold (k + u) / npart of stratum k (0-based) with uniform u, the sum formed first.
  double stratum(std::int64_t k, double u) const {
    return (static_cast<double>(k) + u) / static_cast<double>(npart_);
  }

  // Phase resample: stratified resampling, the history's advance and the new cloud, thread id of
  // a team of nt (after barrier (2)). The ancestors follow from first_child, counted from the
  // strata without a search (resampling.h): each thread counts first_child(j) for j of its block
  // (shifted by one, first_child(0) and first_child(npart) included) unless the cumulation has,
  // and after a barrier finds the ancestors of its block of strata. For a missing observation
  // ancestor k is k, and first_child(j) = j. The ancestors are nondecreasing.
  //   When the history advances, it does so with the previous cloud and first_child.
  //   Then new particle k becomes its ancestor's prediction; a thread gathers the same block of
  //   particles that it added to the history, so it overwrites only previous values it has read.
  //   Without a history to advance, no thread needs first_child beyond its own strata, so each
  //   counts what they need as it goes (CountedChildren) and no barrier is passed.
  // counted: the cumulation has counted first_child (a team of one).
  void resample_part(const Step& s, bool counted, int id, int nt) {
    const Block block = static_block(npart_, id, nt);
    if (!counted && !advances_history(s)) {
      if (s.missing)
        gather(block, id, [](std::int64_t i) { return i; });
      else
        gather(block, id,
               CountedChildren<Distribution<true>>(distribution(id), threshold_, npart_));
      return;
    }
    const bool one_child = count_children(s, counted, block, id);
    barrier(nt);  // first_child and the history's flags are complete
    if (advances_history(s)) {
      bool all_one = one_child;
      for (int u = 0; u < nt; ++u) all_one &= work_.history.thread_flags()[u] != 0;
      work_.history.advance(output_planes_, all_one, id, nt);
    }
    gather(block, id, first_child_);
  }
  // The new cloud over block, thread id's strata: their ancestors kAncestorRun at a time into the
  // thread's own run of ancestors, each run gathered from the predictions and, for lag 0, counted
  // into the thread's histograms while it is in the cache.
  template <class FirstChild>
  void gather(Block block, int id, const FirstChild& first_child) {
    std::int32_t* const ancestor = ancestor_ + colmajor(0, id, kAncestorRun);
    if (lag_ == 0)
      for (int o = 0; o < outputs_; ++o) cleared_counts(id, o);
    for (std::int64_t begin = block.begin; begin < block.end; begin += kAncestorRun) {
      const std::int64_t end = std::min(block.end, begin + kAncestorRun);
      ancestors_from_children(first_child, npart_, begin, end, ancestor);
      for (int c = 0; c < dimension_; ++c) {
        double* const to = xf_ + c * npart_ + begin;
        const double* const from = xp_ + c * npart_;
        for (std::int64_t k = 0; k < end - begin; ++k) to[k] = from[ancestor[k]];
      }
      if (lag_ == 0)
        for (int o = 0; o < outputs_; ++o)
          count_into_bins(output_planes_[o] + begin, end - begin, counts_of(id, o), lower_[o],
                          upper_[o]);
    }
  }
  // The step's chunk-local distribution as thread id reads it, the chunks' offsets formed in its
  // own column of thread_offsets (a team of several; one thread never stores its distribution).
  Distribution<true> distribution(int id) {
    const std::int64_t nchunks = sum_chunks(npart_);
    double* const offset = work_.thread_offsets.data() + colmajor(0, id, nchunks);
    return Distribution<true>{w_, offset, offsets(nchunks, offset)};
  }
  // first_child(j) for j of thread id's block (shifted by one), unless the cumulation has counted
  // them, and, when the history advances, the thread's flag of whether each of those j is its own
  // first child; returns the flag.
  bool count_children(const Step& s, bool counted, Block block, int id) {
    const std::int64_t begin = block.begin == 0 ? 0 : block.begin + 1;
    const std::int64_t end = block.begin < block.end ? block.end + 1 : begin;
    if (s.missing) {
      for (std::int64_t j = begin; j < end; ++j) first_child_[j] = static_cast<std::int32_t>(j);
    } else if (!counted) {
      first_children(distribution(id), threshold_, npart_, begin, end, first_child_);
    }
    bool one_child = true;
    if (advances_history(s)) {
      if (!s.missing)
        for (std::int64_t j = begin; j < end; ++j) one_child &= first_child_[j] == j;
      work_.history.thread_flags()[id] = one_child;
    }
    return one_child;
  }

  // Thread id's part of the oldest generation of the history counted into its histograms, every
  // thread of a team of nt calling it. The counts are integers, so any split gives the same
  // histogram.
  void count_oldest_part(int id, int nt) {
    const LineageHistory& history = work_.history;
    const std::int64_t begin = history.oldest_begin(), end = history.oldest_end();
    const Block block = static_block(end - begin, id, nt);
    for (int o = 0; o < outputs_; ++o)
      history.count_runs(o, begin + block.begin, begin + block.end, end, cleared_counts(id, o),
                         lower_[o], upper_[o]);
  }

  // Thread id's histogram of output o, every bin 0.
  std::int64_t* cleared_counts(int id, int o) {
    std::int64_t* const own = counts_of(id, o);
    for (int b = 0; b < kHistogramBins; ++b) own[b] = 0;
    return own;
  }
  std::int64_t* counts_of(int id, int o) {
    return work_.counts.data() +
           colmajor(0, id + static_cast<std::int64_t>(o) * limit_all_, kCountsStride);
  }

  // Output o's histograms of threads 1..counted-1 added into thread 0's.
  const std::int64_t* merged_counts(int counted, int o) {
    std::int64_t* const counts = counts_of(0, o);
    for (int id = 1; id < counted; ++id) {
      const std::int64_t* const other = counts_of(id, o);
      for (int b = 0; b < kHistogramBins; ++b) counts[b] += other[b];
    }
    return counts;
  }

  // Output o's block of quant: nobs rows of kQuantColumns, the blocks one after the other.
  double& quant_at(double* quant, std::int64_t row, int column, int o) const {
    return quant[colmajor(row, column, nobs_) + o * nobs_ * kQuantColumns];
  }
  void clear_row(double* quant, std::int64_t row, int o) const {
    for (int c = 0; c < kQuantColumns; ++c) quant_at(quant, row, c, o) = 0.0;
  }
  void write_row(double* quant, std::int64_t row, int o, const std::int64_t* counts) const {
    double q[kQuantiles];
    quantiles_from_counts(counts, npart_, q, lower_[o], upper_[o]);
    for (int c = 0; c < kQuantiles; ++c) quant_at(quant, row, c, o) = q[c];
  }
  // Row `row` of every output's block of quant from the histograms of `counted` threads; clears
  // the pending row.
  void write_output_row(double* quant, std::int64_t row, int counted) {
    for (int o = 0; o < outputs_; ++o) {
      clear_row(quant, row, o);
      write_row(quant, row, o, merged_counts(counted, o));
    }
    pending_row_ = -1;
  }

  // Row `row` (0-based) of every output's block of quant from column lag of the history, after a
  // step on its own: the new cloud itself for lag 0, which the `counted` threads of the
  // resampling have counted, otherwise the oldest generation held, time row + 1, counted in a
  // region of its own.
  void output(double* quant, std::int64_t row, int counted) {
    if (lag_ > 0) {
      const LineageHistory& history = work_.history;
      const std::int64_t held = history.oldest_end() - history.oldest_begin();
      run_team(team(held, grains_.histogram), [&](int id, int nt) {
        if (id == 0) counted = nt;
        count_oldest_part(id, nt);
      });
    }
    write_output_row(quant, row, counted);
  }
  // The last lag time points, smoothed over the whole series: column l of the history, time
  // nobs - l, goes to row nobs - l; column 0 is the cloud itself. Each column is counted whole by
  // one thread, output after output.
  void output_last_columns(double* quant) {
    if (lag_ == 0) return;
    LineageHistory& history = work_.history;
    const std::int64_t held = history.generations();
    const std::int64_t* const bounds = history.generation_bounds();
    const int columns_team = team_size(history.entries() + npart_, grains_.history,
                                       limit_ < lag_ ? limit_ : static_cast<int>(lag_));
    run_team(columns_team, [&](int id, int nt) {
      const Block columns = static_block(lag_, id, nt);
      for (std::int64_t l = columns.begin; l < columns.end; ++l) {
        for (int o = 0; o < outputs_; ++o) {
          std::int64_t* const counts = cleared_counts(id, o);
          if (l == 0) {
            count_into_bins(output_planes_[o], npart_, counts, lower_[o], upper_[o]);
          } else {
            const std::int64_t g = held - l;
            history.count_runs(o, bounds[g], bounds[g + 1], bounds[g + 1], counts, lower_[o],
                               upper_[o]);
          }
          write_row(quant, nobs_ - 1 - l, o, counts);
        }
      }
    });
  }

  Model& model_;
  const double* y_;
  const std::int64_t nobs_, npart_, lag_;
  const int dimension_, outputs_;
  const Variates step_;        // what a particle's prediction takes of the stream per step
  const double* const lower_;  // the histogram range of each output
  const double* const upper_;
  const int limit_all_;  // the threads of the call: the histograms per output
  int limit_;     // the most threads of a region in the current step
  TeamCap cap_;
  const Grains grains_;
  ParticleArrays& work_;
  double* const xf_;
  double* const xp_;
  double* const w_;
  double* const threshold_;  // the strata, padded
  std::int32_t* const ancestor_;
  std::int32_t* const first_child_;
  const StepNoiseView noise_;
  const double* const* const output_planes_;  // the plane of xf of each output
  random::WordWindow window_{};               // the words of the step made ahead
  bool interrupted_ = false;
  // Shared by the threads of steps_together, written by thread 0 between barriers.
  double total_ = 0.0;                       // the log-likelihood so far
  std::int64_t next_step_ = 1;               // the step the region does next
  int together_ = 1;                         // the team size of the region
  bool go_on_ = false;                       // whether the region goes on with next_step_
  random::WindowNormals pending_;            // the next step's normals from the window
  std::chrono::steady_clock::time_point step_start_{};  // the end of the previous step
  std::int64_t pending_row_ = -1;  // a row counted by the threads and not yet written
};

// The filter proper: builds the model with make_model() (whose construction reads no data: the
// sizes may not describe the arrays until the work arrays exist), allocates the work arrays for
// its shape and runs ParticleFilter over the series with regions of at most thread_limit()
// threads. Writes the log-likelihood to *loglik and the quantile rows to quant (nobs × 8 for each
// of the model's outputs, one block after the other; lower and upper: the histogram range of
// each output). If a work array cannot be
// allocated it writes NaN to *loglik and touches nothing else, the series and the generator
// included. When an installed poll hook asks for a stop, the call ends after the current step and
// leaves the same: NaN in *loglik, quant, the generator and the normal variate's cache as they
// were before the call.
template <class MakeModel>
void run_filter(MakeModel make_model, const double* y, std::int64_t nobs, std::int64_t npart,
                std::int64_t lag, const double* lower, const double* upper, int seed, double* quant,
                double* loglik, const Grains& grains = Grains()) {
  const int limit = thread_limit();
  auto model = make_model();
  const ModelShape shape = shape_of(model);
  const std::int64_t quant_size = nobs * kQuantColumns * shape.outputs;
  ParticleArrays work(npart, lag, limit, grains.history_round, shape);
  // With a poll hook the call may be abandoned: the caller's quantile rows are kept to be put
  // back then, and the generator and the cache are saved before the seeding.
  Poller poller(static_cast<double>(nobs));
  const bool may_stop = poll_hook() != nullptr;
  HeapArray<double> caller_quant(may_stop ? nobs : 0, kQuantColumns, shape.outputs);
  if (!work.ok() || !caller_quant.ok()) {
    *loglik = quiet_nan;
    return;
  }
  if (may_stop)
    for (std::int64_t i = 0; i < quant_size; ++i) caller_quant[i] = quant[i];
  random::StreamState stream;
  random::save_stream(&stream);
  ParticleFilter<decltype(model)> filter(model, y, nobs, npart, lag, lower, upper, limit, grains,
                                         work);
  *loglik = filter.run(seed, quant, poller);
  if (filter.interrupted()) {
    random::restore_stream(stream);
    if (may_stop)
      for (std::int64_t i = 0; i < quant_size; ++i) quant[i] = caller_quant[i];
  }
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_FILTER_H
