#ifndef QUAVLEN_PARTICLE_HISTORY_H
#define QUAVLEN_PARTICLE_HISTORY_H

// The lineage history of a particle filter with fixed-lag smoothing.

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "core/core.h"

namespace quavlen::particle {

// The sum of heap requests in bytes (HeapArray::request_bytes); 0 when one of them is 0 (its
// dimensions overflow) or the sum overflows 64 bits.
inline std::uint64_t sum_of_requests(std::initializer_list<std::uint64_t> requests) {
  std::uint64_t total = 0;
  for (const std::uint64_t r : requests) {
    if (r == 0 || total > std::numeric_limits<std::uint64_t>::max() - r) return 0;
    total += r;
  }
  return total;
}

// The fixed-lag history of the current cloud, kept as the states of the lineages that still have
// descendants. Stratified resampling picks ancestors in nondecreasing order, so every lineage map
// is monotone: the current particles that descend from one particle of an earlier generation form
// a run of consecutive indices, and the runs of a generation partition 0..npart-1. A generation is
// stored as its runs in order, each as the lineage's state at that time and the first current
// particle of its run (its start); the run of entry i ends where entry i + 1 starts, the last one
// at npart. The first run of every generation starts at 0, which is how a generation's beginning is
// recognised. The generations lie one after the other in one pool, the oldest first.
//
// After a resampling every start s becomes first_child[s], the number of new particles whose
// ancestor lies below s; a run left without descendants is dropped. The previous cloud, whose
// particles were the ancestors, then joins as the newest generation, one run per particle that has
// children. A generation holds at most npart entries and shrinks as its lineages merge; the pool
// holds at most lag generations. It is allocated at the start of the call for that worst case
// plus a third, and touched only as far as the surviving lineages reach, because a step compacts
// the generations towards its front in place (on several threads in rounds whose survivors wait
// in a small buffer per thread, so that no thread overwrites entries another thread has yet to
// read; one thread moves each survivor down directly). When every
// particle has exactly one child no run changes: the step then only moves the pool's beginning
// past the oldest generation and adds the newest, until the spare third is used up. In the worst
// case, lineages that never merge, that costs one copy of the cloud per step, and the pool's
// 12 bytes per entry with the spare third stay within the 16 bytes of two full history arrays.
//
// An entry holds one value per output (the components of the state that are summarised), in
// planes of the pool's capacity, so every output shares the runs and their starts.
//
// The quantiles of a generation come from its (state, run length) pairs. The run lengths are the
// integer counts of equal states among the current particles, so the histogram, and with it every
// quantile, is exactly the one of the npart states written out.
class LineageHistory {
 public:
  // Room for lag generations of npart particles with `outputs` values each; regions of at most
  // nthreads threads, whose threads compact at most round_entries entries each per round (at
  // least 1).
  LineageHistory(std::int64_t npart, std::int64_t lag, int nthreads, std::int64_t round_entries,
                 int outputs = 1);
  bool ok() const {
    return state_.ok() && start_.ok() && first_child_.ok() && kept_state_.ok() &&
           kept_start_.ok() && kept_.ok() && bounds_.ok() && flags_.ok();
  }
  // The bytes the constructor with these arguments asks of the heap (0 when a request
  // overflows), from the same dimensions (Dimensions).
  static std::uint64_t storage(std::int64_t npart, std::int64_t lag, int nthreads,
                               std::int64_t round_entries, int outputs = 1);

  // first_child[j], j = 0..npart: the number of particles of the new cloud whose ancestor (0-based)
  // is below j. The resampling fills it before advance().
  std::int32_t* first_child() { return first_child_.data(); }

  // After a resampling: drops the oldest generation if lag are held, maps the runs of the others
  // onto the new cloud, and adds `previous` (the npart particles that were resampled) as the
  // newest generation. previous[o]: the npart values of output o; one_child_each: every particle
  // of `previous` has exactly one child. Called by every thread `id` of a region of nt threads
  // (or by one thread with nt = 1); thread id reads only the particles static_block(npart, id,
  // nt) of previous.
  void advance(const double* const* previous, bool one_child_each, int id, int nt);
  // One flag per thread of the resampling region, for it to combine one_child_each.
  int* thread_flags() { return flags_.data(); }

  std::int64_t generations() const { return generations_; }
  std::int64_t entries() const { return size_ - base_; }
  // The entries of the oldest generation are [oldest_begin(), oldest_end()) (at least one
  // generation held).
  std::int64_t oldest_begin() const { return base_; }
  std::int64_t oldest_end() const;
  // The generations' entry ranges, oldest first: generation g (0-based, depth generations() - g)
  // is [bounds[g], bounds[g + 1]). Fills generations() + 1 values into storage of the history.
  const std::int64_t* generation_bounds();
  // Adds the run lengths of entries [begin, end) of a generation that ends at generation_end,
  // at their values of output o, to the histogram counts over [lower, upper] (quantiles.h).
  void count_runs(int o, std::int64_t begin, std::int64_t end, std::int64_t generation_end,
                  std::int64_t* counts, double lower, double upper) const;

 private:
  // The dimensions of the arrays, for the constructor and for storage().
  struct Dimensions {
    std::int64_t pool_rows, pool_columns, round_entries;
  };
  static Dimensions dimensions(std::int64_t npart, std::int64_t lag, std::int64_t round_entries);
  LineageHistory(std::int64_t npart, std::int64_t lag, int nthreads, int outputs,
                 const Dimensions& d);

  std::int64_t compact(std::int64_t read, int id, int nt);
  std::int64_t compact_in_place(std::int64_t read);
  std::int64_t append(const double* const* previous, std::int64_t base, int id, int nt);

  std::int64_t npart_, lag_, capacity_;
  int outputs_;
  std::int64_t round_entries_;        // entries a thread compacts in one round
  int nthreads_;
  HeapArray<double> state_;           // pool: lineage states, a plane of capacity per output
  HeapArray<std::int32_t> start_;     // pool: first current particle of each run
  HeapArray<std::int32_t> first_child_;
  HeapArray<double> kept_state_;  // per thread and output: survivors of a compaction round
  HeapArray<std::int32_t> kept_start_;
  HeapArray<std::int64_t> kept_;      // survivors per thread, two rounds in turn
  HeapArray<std::int64_t> bounds_;    // generation bounds, lag + 1
  HeapArray<int> flags_;
  std::int64_t base_ = 0;             // the live entries are [base_, size_)
  std::int64_t size_ = 0;
  std::int64_t generations_ = 0;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_HISTORY_H
