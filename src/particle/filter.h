#ifndef QUAVLEN_PARTICLE_FILTER_H
#define QUAVLEN_PARTICLE_FILTER_H

// The frame shared by the particle filters: the work arrays of a call, ParticleFilter (the steps
// of one call, for any model that meets the contract of model.h) and run_filter, which the
// registered routines call.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/core.h"
#include "core/poll.h"
#include "particle/history.h"
#include "particle/model.h"
#include "particle/quantiles.h"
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

// Work per thread below which a region of a filter call gets no further thread (team_size), so
// that a small cloud runs on the calling thread without a region. A cloud of at least two
// particle grains runs its steps in one region per batch (ParticleFilter::steps_together), where
// a step costs barriers instead of regions of its own, so the particle grain can be small. On a
// loaded machine a large team stalls at its barriers; TeamCap then lowers the thread count within
// a few steps. (How the defaults were chosen: BENCHMARKS.md, "Particle filter grains".)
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
        threshold(npart),
        ancestor(npart),
        chunk_sum(sum_chunks(npart)),
        chunk_total(sum_chunks(npart)),
        chunk_offset(sum_chunks(npart)),
        chunk_first_nan(sum_chunks(npart)),
        thread_offsets(sum_chunks(npart), nthreads),
        counts(kHistogramBins, nthreads, shape.outputs),
        words_ahead(nthreads > 1 && noise_made_ahead(shape.step)),
        words(words_ahead ? random::window_storage(npart + noise_words(npart, shape.step)) : 0),
        word_counts(nthreads * random::WindowNormals::kCountsPerThread),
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
         D::request_bytes(npart, shape.step.uniforms, 1), D::request_bytes(npart, 1, 1),
         HeapArray<std::int32_t>::request_bytes(npart, 1, 1),
         HeapArray<const double*>::request_bytes(shape.outputs, 1, 1)});
    s.chunks = sum_of_requests({D::request_bytes(nchunks, 1, 1), D::request_bytes(nchunks, 1, 1),
                                D::request_bytes(nchunks, 1, 1), I64::request_bytes(nchunks, 1, 1),
                                D::request_bytes(nchunks, nthreads, 1)});
    s.histograms = I64::request_bytes(kHistogramBins, nthreads, shape.outputs);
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
           noise_uniform.ok() && threshold.ok() && ancestor.ok() && chunk_sum.ok() &&
           chunk_total.ok() && chunk_offset.ok() && chunk_first_nan.ok() && thread_offsets.ok() &&
           counts.ok() && words.ok() && word_counts.ok() && history.ok() && output_planes.ok();
  }
  HeapArray<double> xf;                // current particles, a plane per state component
  HeapArray<double> xp;                // predicted particles of the step, likewise
  HeapArray<double> w;                 // weights, then in place their cumulative distribution
  HeapArray<double> noise_normal;      // the drawn noise of the next step to be weighed
  HeapArray<double> noise_s;           //   (StepNoiseView: normal, polar_s, uniform)
  HeapArray<double> noise_uniform;
  HeapArray<double> threshold;         // the resampling uniforms u(k) of the strata
  HeapArray<std::int32_t> ancestor;    // 0-based index of each resampled particle's ancestor
  HeapArray<double> chunk_sum;         // the weight sum of each chunk of kSumChunk particles
  HeapArray<double> chunk_total;       // the chunk's own cumulated total L at its last particle
  HeapArray<double> chunk_offset;      // the cumulative distribution's offset O(q) of chunk q
  HeapArray<std::int64_t> chunk_first_nan;  // first particle of a chunk whose entry is NaN
  HeapArray<double> thread_offsets;    // per thread of a region: every chunk's offset O(q)
  HeapArray<std::int64_t> counts;      // one histogram per counting thread and output
  bool words_ahead;                    // whether the stream may be made ahead (several threads)
  HeapArray<std::uint64_t> words;      // the window of state words twisted ahead
  HeapArray<std::int64_t> word_counts;  // WindowNormals' counts of the window, per thread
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
// team size. A smaller cloud runs each step on the calling thread (step_alone, member functions
// of their own per phase, with regions where the history has the work).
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
        threshold_(work.threshold.data()),
        ancestor_(work.ancestor.data()),
        chunk_offset_(work.chunk_offset.data()),
        noise_{work.noise_normal.data(), work.noise_s.data(), work.noise_uniform.data(),
               model.step_variates()},
        output_planes_(work.output_planes.data()) {
    for (int o = 0; o < outputs_; ++o)
      work.output_planes[o] = xf_ + model.output_component(o) * npart_;
  }

  // Seeds the generator, runs the filter over the series and returns the log-likelihood; sets
  // interrupted() and returns NaN when the poller asks for a stop between two steps.
  double run(int seed, double* quant, Poller& poller) {
    random::initseed(&seed);
    model_.initialise(xf_, npart_);
    if (nobs_ > 0) draw_noise(1);
    total_ = 0.0;
    for (std::int64_t t = 1; t <= nobs_;) {
      if (poller.poll(static_cast<double>(t - 1))) {
        interrupted_ = true;
        return std::numeric_limits<double>::quiet_NaN();
      }
      limit_ = cap_.cap();
      together_ = steps_team();
      if (together_ > 1) {
        next_step_ = t;
        next_chunk_.store(1);
        run_team(together_, [&](int id, int nt) { steps_together(quant, poller, id, nt); });
        if (interrupted_) return std::numeric_limits<double>::quiet_NaN();
        t = next_step_;
        continue;
      }
      step_alone(t, quant);
      ++t;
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

  // Steps from next_step_ on in one region, thread id of nt, every thread of the region calling it:
  // the phases of a step are separated by barriers instead of regions of their own. Thread 0, the
  // calling thread, is the only one that touches the generator and the cache, and does the serial
  // bits of a step between the barriers. After each step it records the step's time, polls and
  // decides whether the region goes on with the next step: not after the last step, nor after a
  // stop, nor when TeamCap asks for another team size (run() then opens a region of that size).
  void steps_together(double* quant, Poller& poller, int id, int nt) {
    const std::int64_t nchunks = sum_chunks(npart_);
    const bool make_ahead = makes_ahead();
    if (id == 0) step_start_ = std::chrono::steady_clock::now();
    for (;;) {
      const std::int64_t t = next_step_;
      const double yt = y_[t - 1];
      const bool missing = std::isnan(yt);
      const bool draw = t < nobs_;
      const bool normals = make_ahead && draw && step_.normals > 0;
      const bool uniforms = make_ahead && draw && step_.normals == 0;  // uniforms alone
      // Predictions and weights over the chunks, handed out on demand from chunk 1; meanwhile
      // thread 0 makes the words of the step's resampling uniforms and of the next step's noise
      // ahead, or draws the uniforms, then weighs chunk 0 and joins. Starting the next step's
      // normals may put the cached value into particle 0's noise, which chunk 0 has then read.
      if (id == 0) {
        if (make_ahead) {
          window_ = random::produce_words(work_.words.data(), window_words(draw));
        } else {
          random::unifrand_fill(threshold_, npart_);
        }
        weigh_chunk(0, nchunks, yt, missing);
        if (normals)
          pending_.start(window_, npart_, step_normals(), noise_.normal, noise_.polar_s,
                         work_.word_counts.data(), uniforms_before());
      }
      for (std::int64_t c = next_chunk_.fetch_add(1); c < nchunks; c = next_chunk_.fetch_add(1))
        weigh_chunk(c, nchunks, yt, missing);
      QUAVLEN_OMP(barrier)  // the weights, the window and the pending normals' start are in
      if (id == 0 && pending_row_ >= 0) write_output_row(quant, pending_row_, nt);
      // Every thread forms the sum itself, in chunk order: the same bits on each.
      double sum = 0.0;
      if (!missing)
        for (std::int64_t c = 0; c < nchunks; ++c) sum += work_.chunk_sum[c];
      if (id == 0 && !missing) total_ += std::log(sum / static_cast<double>(npart_));
      if (make_ahead) {
        temper_uniforms(window_.words + window_.first, uniforms, id, nt);
        if (normals) pending_.count(id, nt);
        if (!missing) {
          const Block chunks = static_block(nchunks, id, nt);
          for (std::int64_t c = chunks.begin; c < chunks.end; ++c) cumulate_chunk(sum, c, 0.0);
        }
        if (normals) {
          QUAVLEN_OMP(barrier)  // every thread's count of accepted pairs is in
          pending_.place(id, nt);
        }
        QUAVLEN_OMP(barrier)  // the chunks of the distribution and the normals are in
        // Nothing reads the generator, the cache or the next step's noise before the next step.
        if (id == 0) commit_window(pending_, normals, uniforms, draw, t);
      } else {
        // Thread 0 draws the next step's noise while the others form the chunks.
        const int workers = draw ? nt - 1 : nt;
        if (id == 0 && draw) {
          draw_noise(t + 1);
        } else if (!missing) {
          const Block chunks = static_block(nchunks, id - (nt - workers), workers);
          for (std::int64_t c = chunks.begin; c < chunks.end; ++c) cumulate_chunk(sum, c, 0.0);
        }
        QUAVLEN_OMP(barrier)  // the chunks of the distribution and the next step's noise are in
      }
      // Every thread forms all the chunks' offsets itself, the same bits on each, and reads the
      // distribution through them.
      double* const offset = work_.thread_offsets.data() + colmajor(0, id, nchunks);
      const std::int64_t numbers = missing ? npart_ : own_offsets(nchunks, offset);
      const bool advance_history = lag_ > 0 && t >= 2;
      resample_part(missing, advance_history, lag_ == 0, Distribution<true>{w_, offset, numbers},
                    id, nt);
      if (id == 0) {
        // The step's time from the previous step's mark; no thread weighs again before the
        // barrier below, so the chunk counter may be reset.
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> took = now - step_start_;
        step_start_ = now;
        cap_.record(took.count());
        limit_ = cap_.cap();
        next_step_ = t + 1;
        next_chunk_.store(1);
        go_on_ = next_step_ <= nobs_ && steps_team() == together_;
        if (go_on_ && poller.poll(static_cast<double>(t))) {
          interrupted_ = true;
          go_on_ = false;
        }
      }
      QUAVLEN_OMP(barrier)  // the new cloud, the history, the histograms and the decision are in
      if (t > lag_) {
        const std::int64_t row = t - lag_ - 1;
        if (lag_ == 0) {
          if (id == 0) write_output_row(quant, row, nt);
        } else {
          // Each thread counts its part of the oldest generation, which stays as it is until the
          // next step's resampling; thread 0 merges the counts after the next step's first
          // barrier, or before the region ends.
          const LineageHistory& history = work_.history;
          const std::int64_t begin = history.oldest_begin(), end = history.oldest_end();
          const Block block = static_block(end - begin, id, nt);
          for (int o = 0; o < outputs_; ++o)
            history.count_runs(o, begin + block.begin, begin + block.end, end,
                               cleared_counts(id, o), lower_[o], upper_[o]);
          if (id == 0) pending_row_ = row;
        }
      }
      if (!go_on_) {
        if (t > lag_ && lag_ > 0) {
          QUAVLEN_OMP(barrier)  // every thread's histogram is in
          if (id == 0) write_output_row(quant, pending_row_, nt);
        }
        return;
      }
    }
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

  // The noise of step t drawn on the calling thread, then what else the step needs.
  void draw_noise(std::int64_t t) {
    draw_step_noise(noise_, npart_);
    model_.begin_step(t);
  }
  std::int64_t step_normals() const { return npart_ * static_cast<std::int64_t>(step_.normals); }
  // A uniform before each normal (noise_made_ahead): WindowNormals writes them too.
  double* uniforms_before() const { return step_.uniforms > 0 ? noise_.uniform : nullptr; }

  // Step t on the calling thread, with regions of their own for the parts that have the work.
  void step_alone(std::int64_t t, double* quant) {
    const auto step_start = std::chrono::steady_clock::now();
    const double yt = y_[t - 1];
    const bool missing = std::isnan(yt);
    const double sum = weigh(yt, missing, t);
    if (!missing) total_ += std::log(sum / static_cast<double>(npart_));
    if (ahead_)
      cumulate_and_make(sum, t, missing);
    else
      cumulate_and_draw(sum, t, missing);
    // The cloud of step t - 1 joins the history from step 2 on: time 0 is never output.
    const bool advance_history = lag_ > 0 && t >= 2;
    const bool count_cloud = lag_ == 0;
    const int granted = resample(missing, advance_history, count_cloud);
    if (t > lag_) output(quant, t - lag_ - 1, granted);
    const std::chrono::duration<double> step = std::chrono::steady_clock::now() - step_start;
    cap_.record(step.count());
  }

  // Predictions and weights of step t from its drawn noise, on the chunks; returns their sum S.
  // Meanwhile the calling thread makes the words of the step's resampling uniforms and of the
  // next step's noise ahead (ahead_, when noise_made_ahead) or draws the
  // uniforms, and the other threads share the chunks, which it joins then; alone, it draws the
  // uniforms after the weights. A missing observation gets the predictions only (and S = 0,
  // which is not used).
  double weigh(double yt, bool missing, std::int64_t t) {
    const std::int64_t nchunks = sum_chunks(npart_);
    bool drawn = false;
    ahead_ = false;
    std::atomic<std::int64_t> next_chunk{0};
    run_team(team(npart_, grains_.particles), [&](int id, int nt) {
      if (nt > 1 && id == 0) {
        if (makes_ahead()) {
          window_ = random::produce_words(work_.words.data(), window_words(t < nobs_));
          ahead_ = true;
        } else {
          random::unifrand_fill(threshold_, npart_);
        }
        drawn = true;
      }
      // The chunks go to whichever thread asks next, the calling thread too once it has drawn:
      // a chunk's sum does not depend on who forms it.
      if (nt == 1) {
        for (std::int64_t c = 0; c < nchunks; ++c) weigh_chunk(c, nchunks, yt, missing);
        return;
      }
      for (std::int64_t c = next_chunk.fetch_add(1); c < nchunks; c = next_chunk.fetch_add(1))
        weigh_chunk(c, nchunks, yt, missing);
    });
    if (!drawn) random::unifrand_fill(threshold_, npart_);
    double sum = 0.0;
    if (missing) return sum;
    for (std::int64_t c = 0; c < nchunks; ++c) sum += work_.chunk_sum[c];
    return sum;
  }

  // Predictions of chunk c of nchunks and, unless the observation is missing, their weights and
  // the chunk's sum, in particle order from 0.
  QUAVLEN_INLINE void weigh_chunk(std::int64_t c, std::int64_t nchunks, double yt, bool missing) {
    const std::int64_t end = c + 1 < nchunks ? (c + 1) * kSumChunk : npart_;
    if (missing) {
      for (std::int64_t j = c * kSumChunk; j < end; ++j)
        model_.predict(noise_, j, ConstParticleState{xf_ + j, npart_},
                       ParticleState{xp_ + j, npart_});
      return;
    }
    double local = 0.0;
    for (std::int64_t j = c * kSumChunk; j < end; ++j) {
      model_.predict(noise_, j, ConstParticleState{xf_ + j, npart_},
                     ParticleState{xp_ + j, npart_});
      w_[j] = model_.density(yt, ConstParticleState{xp_ + j, npart_});
      local += w_[j];
    }
    work_.chunk_sum[c] = local;
  }

  // The cumulative distribution of step t over the chunks of the weight sum, by the other threads
  // while the calling thread draws the noise of step t + 1 (if any), which weigh() no longer needs
  // for step t; one after the other for a small cloud. A missing observation only draws.
  void cumulate_and_draw(double sum, std::int64_t t, bool missing) {
    const bool draw = t < nobs_;
    if (missing) {
      if (draw) draw_noise(t + 1);
      return;
    }
    const std::int64_t nchunks = sum_chunks(npart_);
    bool alone = true;
    run_team(team(npart_, grains_.particles), [&](int id, int nt) {
      const bool drawer = draw && id == 0;
      if (drawer) draw_noise(t + 1);
      if (nt == 1) {
        double offset = 0.0;
        for (std::int64_t c = 0; c < nchunks; ++c) offset = offset + cumulate_chunk(sum, c, offset);
        return;
      }
      if (id == 0) alone = false;
      if (drawer) return;
      const int workers = draw ? nt - 1 : nt;
      const Block chunks = static_block(nchunks, id - (nt - workers), workers);
      for (std::int64_t c = chunks.begin; c < chunks.end; ++c) cumulate_chunk(sum, c, 0.0);
    });
    offsets(nchunks);
    offsets_added_ = alone;
  }

  // cumulate_and_draw from words made ahead (weigh), on every thread of one region: the step's
  // resampling uniforms from the first npart words of the window, the next step's noise from the
  // words after them (one uniform per particle, or normals by WindowNormals), the cumulative
  // distribution over the chunks; then the generator moves past the words used.
  // Thread id's share of the words made ahead turned into uniforms: the resampling thresholds
  // from the first npart words and, for noise of uniforms alone, the noise from the next
  // npart × uniforms, in the order of the slots.
  QUAVLEN_INLINE void temper_uniforms(const std::uint64_t* words, bool uniforms, int id, int nt) {
    const Block mine = static_block(npart_, id, nt);
    for (std::int64_t k = mine.begin; k < mine.end; ++k)
      threshold_[k] = random::word_uniform(words[k]);
    if (uniforms) {
      const std::int64_t per = step_.uniforms;
      for (std::int64_t i = mine.begin * per; i < mine.end * per; ++i)
        noise_.uniform[i] = random::word_uniform(words[npart_ + i]);
    }
  }

  void cumulate_and_make(double sum, std::int64_t t, bool missing) {
    const bool draw = t < nobs_;
    const bool normals = draw && step_.normals > 0;
    const bool uniforms = draw && step_.normals == 0;  // uniforms alone
    random::WindowNormals pending;
    if (normals)
      pending.start(window_, npart_, step_normals(), noise_.normal, noise_.polar_s,
                    work_.word_counts.data(), uniforms_before());
    const std::uint64_t* const words = window_.words + window_.first;
    const std::int64_t nchunks = sum_chunks(npart_);
    bool alone = true;
    run_team(team(npart_, grains_.particles), [&](int id, int nt) {
      temper_uniforms(words, uniforms, id, nt);
      if (normals) pending.count(id, nt);
      if (!missing) {
        if (nt == 1) {
          double offset = 0.0;
          for (std::int64_t c = 0; c < nchunks; ++c)
            offset = offset + cumulate_chunk(sum, c, offset);
        } else {
          if (id == 0) alone = false;
          const Block chunks = static_block(nchunks, id, nt);
          for (std::int64_t c = chunks.begin; c < chunks.end; ++c) cumulate_chunk(sum, c, 0.0);
        }
      }
      if (normals) {
        QUAVLEN_OMP(barrier)  // every thread's count of accepted pairs is in
        pending.place(id, nt);
      }
    });
    if (!missing) {
      offsets(nchunks);
      offsets_added_ = alone;
    }
    commit_window(pending, normals, uniforms, draw, t);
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

  // Chunk c of the cumulative distribution, in place in w: a local total L starts at 0 and adds
  // each weight divided by the sum, in particle order, and the particle gets offset + L, where
  // the offset is the chunk's O(q) or 0 (then O(q) is added later: O(q) + (0 + L) is O(q) + L,
  // since L is never -0). Records the chunk's final L and its first particle whose L is NaN
  // (npart when none is); returns L.
  double cumulate_chunk(double sum, std::int64_t c, double offset) {
    const std::int64_t begin = c * kSumChunk;
    const std::int64_t end = begin + kSumChunk < npart_ ? begin + kSumChunk : npart_;
    double local = 0.0;
    for (std::int64_t j = begin; j < end; ++j) {
      local = local + w_[j] / sum;
      w_[j] = offset + local;
    }
    work_.chunk_total[c] = local;
    std::int64_t first_nan = npart_;
    if (std::isnan(local))
      for (first_nan = begin; !std::isnan(w_[first_nan]);) ++first_nan;
    work_.chunk_first_nan[c] = first_nan;
    return local;
  }

  // The chunks' offsets O(0) = 0, O(q + 1) = O(q) + the final L of chunk q, in chunk order, and
  // the length of the distribution's number prefix, the particles before the first NaN entry.
  //
  // Why the distribution is nondecreasing up to that prefix's end and NaN after it: a weight is
  // >= 0 or NaN (a density, ±Inf and NaN only where the quotient is NaN), and S >= every weight,
  // so each added w(j) / S is >= 0 or NaN. Adding a value >= 0 never lowers a rounded sum, so L
  // and O(q) + L never decrease within a chunk; the last entry of chunk q is O(q) + L(end), the
  // very sum that O(q + 1) is, and the next chunk's entries are O(q + 1) + (L >= 0). A NaN makes
  // the rest of its chunk NaN and every later offset NaN. So the forward search of the stratified
  // resampling, which passes over NaN, picks what a bisection over the prefix picks, or the last
  // particle when the prefix holds no entry at least the threshold.
  void offsets(std::int64_t nchunks) {
    double offset = 0.0;
    numbers_ = npart_;
    for (std::int64_t c = 0; c < nchunks; ++c) {
      chunk_offset_[c] = offset;
      if (numbers_ == npart_) numbers_ = work_.chunk_first_nan[c];
      offset = offset + work_.chunk_total[c];
    }
  }
  // The offsets added to particles [begin, end) of the chunk-local distribution: entry j becomes
  // O(q) + L(j) for its chunk q. For npart <= kSumChunk the offset is 0 and the entry is the
  // sequential distribution's c(j).
  void add_offsets(std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin / kSumChunk; c * kSumChunk < end; ++c) {
      const double offset = chunk_offset_[c];
      const std::int64_t from = c * kSumChunk > begin ? c * kSumChunk : begin;
      const std::int64_t to = (c + 1) * kSumChunk < end ? (c + 1) * kSumChunk : end;
      for (std::int64_t j = from; j < to; ++j) w_[j] = offset + w_[j];
    }
  }
  // The cumulative distribution as the resampling reads it: entry j is w(j) when w holds the
  // whole distribution (kChunkLocal false), otherwise O(q) + L(j), formed on reading from the
  // chunk-local L(j) in w and the offsets of the chunks, the very sum add_offsets stores.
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
  // First j of the number prefix with c(j) >= v, c.numbers when there is none.
  template <class Distribution>
  static std::int64_t first_at_least(const Distribution& c, double v) {
    std::int64_t lo = 0, hi = c.numbers;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (c[mid] >= v)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  template <class Distribution>
  std::int64_t ancestor_of(const Distribution& c, std::int64_t found) const {
    return found < c.numbers ? found : npart_ - 1;
  }
  // Every offset O(q) of the chunks into offset (nchunks entries), as offsets() forms them, for a
  // thread to read the distribution without waiting for another to form them; returns the length
  // of the number prefix.
  std::int64_t own_offsets(std::int64_t nchunks, double* offset) const {
    double running = 0.0;
    std::int64_t numbers = npart_;
    for (std::int64_t c = 0; c < nchunks; ++c) {
      offset[c] = running;
      if (numbers == npart_) numbers = work_.chunk_first_nan[c];
      running = running + work_.chunk_total[c];
    }
    return numbers;
  }

  // Threshold (k + u(k)) / npart of stratum k (0-based), the sum formed first, from its uniform.
  double stratum(std::int64_t k) const {
    return (static_cast<double>(k) + threshold_[k]) / static_cast<double>(npart_);
  }

  // Stratified resampling, the history's advance and the new cloud, in one region; returns the
  // number of threads it had. The ancestor of stratum k is the first i at or after the previous
  // stratum's ancestor with w(i) >= stratum(k), a NaN entry never qualifying, and the last
  // particle if none does; the thresholds never decrease, so that is the first such i of the
  // number prefix (see offsets), and each thread finds its block's first ancestor by bisection
  // and goes on forward. For a missing observation ancestor k is k. The ancestors are
  // nondecreasing.
  //   With advance_history, first_child follows from them, first_child[j] = k for
  //   ancestor(k - 1) < j <= ancestor(k), and the history advances with the previous cloud.
  //   Then new particle k becomes its ancestor's prediction; a thread gathers the same block of
  //   particles that it added to the history, so it overwrites only previous values it has read.
  //   With count_cloud, each thread counts its block of the new cloud into its own histogram.
  int resample(bool missing, bool advance_history, bool count_cloud) {
    int nthreads = team(npart_, grains_.particles);
    if (advance_history) {
      const int for_history = team(work_.history.entries() + npart_, grains_.history);
      if (for_history > nthreads) nthreads = for_history;
    }
    int granted = 1;
    run_team(nthreads, [&](int id, int nt) {
      if (id == 0) granted = nt;
      if (!missing && !offsets_added_) {
        const Block block = static_block(npart_, id, nt);
        add_offsets(block.begin, block.end);
        QUAVLEN_OMP(barrier)  // the distribution is complete
      }
      resample_part(missing, advance_history, count_cloud,
                    Distribution<false>{w_, nullptr, numbers_}, id, nt);
    });
    return granted;
  }

  // resample() on thread id of a region of nt threads (every thread of the region calls it), from
  // the distribution c.
  template <class Distribution>
  QUAVLEN_INLINE void resample_part(bool missing, bool advance_history, bool count_cloud,
                                    const Distribution c, int id, int nt) {
    LineageHistory& history = work_.history;
    std::int32_t* const first_child = history.first_child();
    {
      const Block block = static_block(npart_, id, nt);
      // The ancestor of the stratum before the block, found by this thread itself (by bisection
      // like its block's first), so that no thread waits for another's block.
      std::int64_t before = block.begin - 1;
      if (missing) {
        for (std::int64_t k = block.begin; k < block.end; ++k)
          ancestor_[k] = static_cast<std::int32_t>(k);
      } else if (block.begin < block.end) {
        if (block.begin > 0) before = ancestor_of(c, first_at_least(c, stratum(block.begin - 1)));
        std::int64_t i = first_at_least(c, stratum(block.begin));
        for (std::int64_t k = block.begin; k < block.end; ++k) {
          const double v = stratum(k);
          while (i < c.numbers && !(c[i] >= v)) ++i;
          ancestor_[k] = static_cast<std::int32_t>(ancestor_of(c, i));
        }
      }
      if (advance_history) {
        bool one_child = true;
        if (!missing)
          for (std::int64_t k = block.begin; k < block.end; ++k) one_child &= ancestor_[k] == k;
        history.thread_flags()[id] = one_child;
        if (block.begin < block.end) {
          std::int64_t j = before + 1;
          for (std::int64_t k = block.begin; k < block.end; ++k)
            for (; j <= ancestor_[k]; ++j) first_child[j] = static_cast<std::int32_t>(k);
          if (block.end == npart_)
            for (; j <= npart_; ++j) first_child[j] = static_cast<std::int32_t>(npart_);
        }
        QUAVLEN_OMP(barrier)  // first_child and the flags are complete
        for (int u = 0; u < nt; ++u) one_child &= history.thread_flags()[u] != 0;
        history.advance(output_planes_, one_child, id, nt);
      }
      for (int c = 0; c < dimension_; ++c) {
        double* const to = xf_ + c * npart_;
        const double* const from = xp_ + c * npart_;
        for (std::int64_t k = block.begin; k < block.end; ++k) to[k] = from[ancestor_[k]];
      }
      if (count_cloud)
        for (int o = 0; o < outputs_; ++o)
          count_into_bins(output_planes_[o] + block.begin, block.end - block.begin,
                          cleared_counts(id, o), lower_[o], upper_[o]);
    }
  }

  // Histogram counts of output o's n values into its histogram of thread 0, counted by
  // count_block(begin, end, counts) over blocks of the values, one histogram per thread, merged
  // after the region. The counts are integers, so any split gives the same histogram.
  template <class CountBlock>
  const std::int64_t* count(int o, std::int64_t n, CountBlock count_block) {
    int granted = 1;
    run_team(team(n, grains_.histogram), [&](int id, int nt) {
      if (id == 0) granted = nt;
      std::int64_t* const own = cleared_counts(id, o);
      const Block block = static_block(n, id, nt);
      count_block(block.begin, block.end, own);
    });
    return merged_counts(granted, o);
  }

  // Thread id's histogram of output o, every bin 0.
  std::int64_t* cleared_counts(int id, int o) {
    std::int64_t* const own = counts_of(id, o);
    for (int b = 0; b < kHistogramBins; ++b) own[b] = 0;
    return own;
  }
  std::int64_t* counts_of(int id, int o) {
    return work_.counts.data() +
           colmajor(0, id + static_cast<std::int64_t>(o) * limit_all_, kHistogramBins);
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

  // Row `row` (0-based) of every output's block of quant from column lag of the history: the new
  // cloud itself for lag 0, which the `counted` threads of resample() have counted, otherwise the
  // oldest generation held, time row + 1.
  void output(double* quant, std::int64_t row, int counted) {
    for (int o = 0; o < outputs_; ++o) {
      clear_row(quant, row, o);
      const std::int64_t* counts;
      if (lag_ == 0) {
        counts = merged_counts(counted, o);
      } else {
        const LineageHistory& history = work_.history;
        const std::int64_t begin = history.oldest_begin(), end = history.oldest_end();
        counts = count(o, end - begin, [&](std::int64_t from, std::int64_t to, std::int64_t* own) {
          history.count_runs(o, begin + from, begin + to, end, own, lower_[o], upper_[o]);
        });
      }
      write_row(quant, row, o, counts);
    }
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
  double* const threshold_;
  std::int32_t* const ancestor_;
  double* const chunk_offset_;
  const StepNoiseView noise_;
  const double* const* const output_planes_;  // the plane of xf of each output
  std::int64_t numbers_ = 0;  // the cumulative distribution's entries before its first NaN
  bool offsets_added_ = true;
  bool ahead_ = false;           // whether weigh() made the stream of the step ahead
  random::WordWindow window_{};  // whether w holds the distribution or its chunk-local totals
  bool interrupted_ = false;
  // Shared by the threads of steps_together, written by thread 0 between barriers.
  double total_ = 0.0;                       // the log-likelihood so far
  std::int64_t next_step_ = 1;               // the step the region does next
  int together_ = 1;                         // the team size of the region
  bool go_on_ = false;                       // whether the region goes on with next_step_
  std::atomic<std::int64_t> next_chunk_{1};  // the next chunk to weigh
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
    *loglik = std::numeric_limits<double>::quiet_NaN();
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
