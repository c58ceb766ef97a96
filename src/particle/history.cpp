// The fixed-lag history of a particle filter as the surviving lineages of the current cloud.

#include "particle/history.h"

#include <algorithm>
#include <type_traits>

#include "particle/quantiles.h"

namespace quavlen::particle {
namespace {

// Generations' worth of spare room in the pool: a third of the lag, so that the pool's 12 bytes
// per entry stay within 16 per entry of lag generations.
std::int64_t spare_generations(std::int64_t lag) { return (lag + 2) / 3; }

}  // namespace

LineageHistory::Dimensions LineageHistory::dimensions(std::int64_t npart, std::int64_t lag,
                                                      std::int64_t round_entries) {
  const std::int64_t rows = lag > 0 ? npart : 0, columns = lag + spare_generations(lag);
  const std::int64_t capacity = lag > 0 ? npart * columns : 0;
  return {rows, columns, std::max<std::int64_t>(1, std::min(round_entries, capacity))};
}

LineageHistory::LineageHistory(std::int64_t npart, std::int64_t lag, int nthreads,
                               std::int64_t round_entries, int outputs)
    : LineageHistory(npart, lag, nthreads, outputs, dimensions(npart, lag, round_entries)) {}

LineageHistory::LineageHistory(std::int64_t npart, std::int64_t lag, int nthreads, int outputs,
                               const Dimensions& d)
    : npart_(npart),
      lag_(lag),
      capacity_(d.pool_rows * d.pool_columns),
      outputs_(outputs),
      round_entries_(d.round_entries),
      nthreads_(nthreads),
      state_(d.pool_rows, d.pool_columns, outputs),
      start_(d.pool_rows, d.pool_columns),
      first_child_(lag > 0 ? npart + 1 : 0),
      kept_state_(d.round_entries, nthreads, outputs),
      kept_start_(d.round_entries, nthreads),
      kept_(nthreads, 3),
      bounds_(lag + 1),
      flags_(nthreads) {}

std::uint64_t LineageHistory::storage(std::int64_t npart, std::int64_t lag, int nthreads,
                                      std::int64_t round_entries, int outputs) {
  const Dimensions d = dimensions(npart, lag, round_entries);
  return sum_of_requests({HeapArray<double>::request_bytes(d.pool_rows, d.pool_columns, outputs),
                          HeapArray<std::int32_t>::request_bytes(d.pool_rows, d.pool_columns, 1),
                          HeapArray<std::int32_t>::request_bytes(lag > 0 ? npart + 1 : 0, 1, 1),
                          HeapArray<double>::request_bytes(d.round_entries, nthreads, outputs),
                          HeapArray<std::int32_t>::request_bytes(d.round_entries, nthreads, 1),
                          HeapArray<std::int64_t>::request_bytes(nthreads, 3, 1),
                          HeapArray<std::int64_t>::request_bytes(lag + 1, 1, 1),
                          HeapArray<int>::request_bytes(nthreads, 1, 1)});
}

// Every thread reads the members before append's barrier, and thread 0 updates them after it.
// A step where every particle has one child maps every run onto itself, so the entries stay where
// they are while the pool has room for the newest generation after them.
void LineageHistory::advance(const double* const* previous, bool one_child_each, int id, int nt) {
  const bool full = generations_ == lag_;
  const std::int64_t read = full ? oldest_end() : base_;
  std::int64_t base = 0, kept = 0;
  if (one_child_each && size_ + npart_ <= capacity_) {
    base = read;
    kept = size_;
  } else {
    kept = nt == 1 ? compact_in_place(read) : compact(read, id, nt);
  }
  const std::int64_t added = append(previous, kept, id, nt);
  if (id == 0) {
    base_ = base;
    size_ = kept + added;
    generations_ += full ? 0 : 1;
  }
}

std::int64_t LineageHistory::oldest_end() const {
  const std::int32_t* const start = start_.data();
  std::int64_t i = base_ + 1;
  while (i < size_ && start[i] != 0) ++i;
  return i;
}

const std::int64_t* LineageHistory::generation_bounds() {
  std::int64_t* const bounds = bounds_.data();
  const std::int32_t* const start = start_.data();
  std::int64_t g = 0;
  for (std::int64_t i = base_; i < size_; ++i)
    if (start[i] == 0) bounds[g++] = i;
  bounds[g] = size_;
  return bounds;
}

void LineageHistory::count_runs(int o, std::int64_t begin, std::int64_t end,
                                std::int64_t generation_end, std::int64_t* counts, double lower,
                                double upper) const {
  const double h = (upper - lower) / kHistogramBins;
  const double* const state = state_.data() + o * capacity_;
  const std::int32_t* const start = start_.data();
  for (std::int64_t i = begin; i < end; ++i) {
    const std::int64_t run_end = i + 1 < generation_end ? start[i + 1] : npart_;
    counts[histogram_bin(state[i], lower, h)] += run_end - start[i];
  }
}

namespace {

// Where thread id of nt puts the `kept` entries it keeps: it publishes the count in counts (one
// per thread), waits at the barrier of its region (every thread of the region calls this), and
// gets base plus the counts of the lower threads as its offset, and the sum of all counts.
struct Placement {
  std::int64_t offset;
  std::int64_t total;
};
Placement place_kept(std::int64_t* counts, std::int64_t kept, std::int64_t base, int id, int nt) {
  counts[id] = kept;
  QUAVLEN_OMP(barrier)
  Placement place{base, 0};
  for (int u = 0; u < nt; ++u) {
    if (u < id) place.offset += counts[u];
    place.total += counts[u];
  }
  return place;
}

// body(outputs) with the number of outputs as a constant for the common single output, so that
// the loops over the outputs of an entry vanish there.
template <class Body>
auto with_outputs(int outputs, Body&& body) {
  return outputs == 1 ? body(std::integral_constant<int, 1>{}) : body(outputs);
}

}  // namespace

// Entries [read, size) become the surviving runs, mapped onto the new cloud, at [0, kept); returns
// kept. Run i
// of a generation maps to [first_child[start(i)], first_child[end(i)]) and survives when that is
// not empty. The entries go round by round, each thread taking a block of a round: it keeps its
// survivors in its own buffer, and after the round's barrier every thread writes its survivors at
// the offset that the survivors of the lower blocks leave. The writes of a round end below the
// round's end, so they never reach an entry that a later round reads; the survivor counts of
// consecutive rounds alternate between two columns, so one barrier per round suffices.
std::int64_t LineageHistory::compact(std::int64_t read, int id, int nt) {
  const std::int64_t end = size_;
  const std::int32_t npart = static_cast<std::int32_t>(npart_);
  const std::int32_t* const child = first_child_.data();
  double* const state = state_.data();
  std::int32_t* const start = start_.data();
  const std::int64_t per_thread = round_entries_;
  // Thread id's buffer of output o is plane id + o * nthreads of kept_state_.
  const std::int64_t output_stride = per_thread * nthreads_;
  double* const kept_state = kept_state_.data() + colmajor(0, id, per_thread);
  std::int32_t* const kept_start = kept_start_.data() + colmajor(0, id, per_thread);
  return with_outputs(outputs_, [&](auto outputs) {
    std::int64_t write = 0;
    int column = 0;
    for (std::int64_t round = read; round < end; round += nt * per_thread, column ^= 1) {
      const std::int64_t round_end = std::min(end, round + nt * per_thread);
      const Block block = static_block(round_end - round, id, nt);
      std::int64_t kept = 0;
      const std::int64_t first = round + block.begin, last = round + block.end;
      std::int32_t mapped = first < last ? child[start[first]] : 0;
      for (std::int64_t i = first; i < last; ++i) {
        // The mapped start of entry i + 1, and where run i ends on the new cloud: there, or at
        // npart when entry i + 1 begins the next generation (start 0) or there is none.
        const std::int32_t following = i + 1 < end ? child[start[i + 1]] : 0;
        const std::int32_t next = i + 1 < end && start[i + 1] != 0 ? following : npart;
        for (int o = 0; o < outputs; ++o)
          kept_state[colmajor(kept, o, output_stride)] = state[colmajor(i, o, capacity_)];
        kept_start[kept] = mapped;
        kept += mapped < next;
        mapped = following;
      }
      const Placement place =
          place_kept(kept_.data() + colmajor(0, column, nthreads_), kept, write, id, nt);
      for (int o = 0; o < outputs; ++o)
        std::copy(kept_state + colmajor(0, o, output_stride),
                  kept_state + colmajor(kept, o, output_stride),
                  state + colmajor(place.offset, o, capacity_));
      std::copy(kept_start, kept_start + kept, start + place.offset);
      write += place.total;
    }
    return write;
  });
}

// compact() on one thread: each survivor moves down within the pool itself, since the entry it
// lands on (at or below the one it is read from) has been read already; no buffer, no rounds.
std::int64_t LineageHistory::compact_in_place(std::int64_t read) {
  const std::int64_t end = size_;
  const std::int32_t npart = static_cast<std::int32_t>(npart_);
  const std::int32_t* const child = first_child_.data();
  double* const state = state_.data();
  std::int32_t* const start = start_.data();
  return with_outputs(outputs_, [&](auto outputs) {
    std::int64_t write = 0;
    std::int32_t mapped = read < end ? child[start[read]] : 0;
    for (std::int64_t i = read; i < end; ++i) {
      const std::int32_t following = i + 1 < end ? child[start[i + 1]] : 0;
      const std::int32_t next = i + 1 < end && start[i + 1] != 0 ? following : npart;
      for (int o = 0; o < outputs; ++o)
        state[colmajor(write, o, capacity_)] = state[colmajor(i, o, capacity_)];
      start[write] = mapped;
      write += mapped < next;
      mapped = following;
    }
    return write;
  });
}

// The previous cloud as the newest generation: particle j of it is a run when it has children,
// [first_child[j], first_child[j + 1]) being the new particles that descend from it.
// Its entries go to [base, base + added), above every entry the compaction writes and below
// none that it still reads; the survivor counts use a column of their own.
std::int64_t LineageHistory::append(const double* const* previous, std::int64_t base, int id,
                                    int nt) {
  const std::int32_t* const child = first_child_.data();
  double* const state = state_.data();
  std::int32_t* const start = start_.data();
  const Block block = static_block(npart_, id, nt);
  std::int64_t kept = 0;
  for (std::int64_t j = block.begin; j < block.end; ++j) kept += child[j] < child[j + 1];
  const Placement place = place_kept(kept_.data() + colmajor(0, 2, nthreads_), kept, base, id, nt);
  with_outputs(outputs_, [&](auto outputs) {
    std::int64_t offset = place.offset;
    for (std::int64_t j = block.begin; j < block.end; ++j) {
      if (child[j] < child[j + 1]) {
        for (int o = 0; o < outputs; ++o) state[colmajor(offset, o, capacity_)] = previous[o][j];
        start[offset] = child[j];
        ++offset;
      }
    }
    return offset;
  });
  return place.total;
}

}  // namespace quavlen::particle
