#ifndef QUAVLEN_CORE_CORE_H
#define QUAVLEN_CORE_CORE_H

// The base shared by the routines: how many threads a call may use and how a region is opened,
// the static partition of a parallel loop, column-major offsets and scratch arrays from the C
// heap. Nothing here knows about R.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

// An OpenMP directive that disappears when the library is built without OpenMP, so that the
// sources compile warning-free either way: QUAVLEN_OMP(critical(name)), QUAVLEN_OMP(barrier).
#define QUAVLEN_PRAGMA(...) _Pragma(#__VA_ARGS__)
#ifdef _OPENMP
#define QUAVLEN_OMP(...) QUAVLEN_PRAGMA(omp __VA_ARGS__)
#else
#define QUAVLEN_OMP(...)
#endif

// QUAVLEN_UNROLL(count) asks for a loop to be unrolled `count` times, which unrolls completely
// the loops of the fixed-size instances whose trip counts are constants up to count; the package
// is built at -O2, where the compiler does this only for the tiniest loops. Unrolling changes no
// operation and no order. The count also sets how far the general instances, whose trip counts
// are not constants, are unrolled; each subsystem keeps its own (DESIGN.md, "Code placement and
// unrolling").
// QUAVLEN_INLINE asks for a step function to be inlined into its loop, where a fixed size makes
// its trip counts constants; GCC's size limits at -O2 would otherwise keep the larger steps out.
// QUAVLEN_CODE_ALIGNED starts a function on a 32-byte boundary, so that the placement of its
// loops within the processor's 32-byte fetch windows does not depend on how much code the linker
// puts before it.
#if defined(__GNUC__)
#define QUAVLEN_UNROLL(count) QUAVLEN_PRAGMA(GCC unroll count)
#define QUAVLEN_INLINE inline __attribute__((always_inline))
#define QUAVLEN_CODE_ALIGNED __attribute__((aligned(32)))
#else
#define QUAVLEN_UNROLL(count)
#define QUAVLEN_INLINE inline
#define QUAVLEN_CODE_ALIGNED
#endif

namespace quavlen {

// Number of threads of the current parallel region and this thread's number in it
// (1 and 0 outside a region or without OpenMP).
inline int region_threads() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}
inline int region_thread() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}
// The bounds of the thread limit, in the order in which a tie names the binding one. 0 in a
// ThreadReport's `bound` means that the bound does not apply.
enum class ThreadBound : int {
  forked,        // 1 in a process forked from another whose OpenMP state it inherited
  serial,        // 1 in a build without OpenMP
  setting,       // the library's own setting (set_thread_setting)
  variable,      // QUAVLEN_NUM_THREADS, read at every call
  worker,        // the cores of a worker process (set_worker_cores)
  slurm,         // SLURM_CPUS_PER_TASK inside a Slurm job (SLURM_JOB_ID set)
  quota,         // the cgroup CPU quota (v2 cpu.max of the group and its parents, v1 CFS)
  affinity,      // the CPUs of the process's affinity mask
  openmp_limit,  // omp_get_thread_limit (OMP_THREAD_LIMIT)
  openmp,        // omp_get_max_threads (OMP_NUM_THREADS, or the run time's default)
};
constexpr int kThreadBounds = 10;

struct ThreadReport {
  int limit = 1;                          // the smallest bound that applies, at least 1
  ThreadBound binding = ThreadBound::openmp;  // the bound that gave it
  int bound[kThreadBounds] = {};
  const char* malformed_variable = nullptr;  // QUAVLEN_NUM_THREADS when set and ignored
  const char* malformed_slurm = nullptr;     // SLURM_CPUS_PER_TASK when set and ignored
};

// The most threads any region of the current call may use and why, read afresh at every call
// on the calling thread (the cgroup quota at most once a second): the smallest of the bounds of
// ThreadBound that apply. A malformed QUAVLEN_NUM_THREADS or SLURM_CPUS_PER_TASK is ignored and
// its text reported. Not to be called inside a region.
ThreadReport thread_report();
// thread_report().limit.
int thread_limit();

// A thread count as QUAVLEN_NUM_THREADS and SLURM_CPUS_PER_TASK are read: decimal digits with
// an optional '+', blanks (spaces, tabs) allowed around them, saturated at INT_MAX. 0 for
// nullptr (unset), -1 for anything else that is not a positive count ("", "0", "-3", "4\n",
// "2.5", "abc").
int parse_thread_count(const char* text);
// The positive count of parse_thread_count, or 0.
int thread_setting(const char* text);

// The library's own setting and the cores of a worker process: n > 0 sets the bound, n <= 0
// removes it. Each returns the previous value (0: none).
int set_thread_setting(int n);
int set_worker_cores(int n);

// Marks the process as one that inherited its OpenMP state from a parent by fork (the host
// knows, even when the library was first loaded after the fork): every call runs on one thread.
void mark_inherited_process();

// The CPUs that the cgroup CPU quotas allow (the smallest ceil(quota / period) over the groups
// of `proc_cgroup`, a file in the form of /proc/self/cgroup, and, for cgroup v2, their parents,
// under the cgroup file system mounted at `root`); 0 when no quota applies or nothing is read.
int cgroup_quota_cpus(const char* proc_cgroup, const char* root);

// CPUs that other processes leave to this one. A reading of the machine's CPU time counters: the
// aggregate "cpu" line of /proc/stat in clock ticks, with this process's own CPU time in seconds
// taken at the same moment; ok is false when the text has no such line.
struct CpuSample {
  double busy = 0.0;  // user, nice, system, irq, softirq and steal ticks
  double idle = 0.0;  // idle and iowait ticks
  double own = 0.0;   // this process's CPU seconds
  int cpus = 0;       // the "cpuN" lines: the CPUs online
  bool ok = false;
};
CpuSample parse_proc_stat(const char* text, double own_seconds);
// The CPUs that other processes left to this one between two samples: cpus times the share of
// the interval's ticks that were idle or this process's own (its threads, spinning or working,
// count as left to it), rounded down unless within 0.2 of the next count, between 1 and cpus.
// 0 when either sample is not ok, the CPU count differs or the interval has no ticks.
int cpus_left_between(const CpuSample& before, const CpuSample& after, double ticks_per_second);
// The same from /proc/loadavg's count of running tasks, one of which is the reader: cpus less the
// others, between 1 and cpus; 0 when the text has no "running/total" field or cpus < 1.
int cpus_left_by_running(const char* loadavg_text, int cpus);
// The CPUs that other processes leave to this one now, on Linux: from the counters of /proc/stat
// over the last second (the interval from the oldest reading within a second, at least 50 ms
// long), otherwise from /proc/loadavg's running tasks. Read at most every 50 ms (a cached value
// in between), from any thread. 0 when nothing can be read (no /proc, another system) or when
// QUAVLEN_FOLLOW_LOAD is "0" (teams are then sized by the thread limit and the work alone).
int available_cpus();
// The team a region gets of the `team` asked for: no more than available_cpus() when that is
// known, since a thread of a region that waits at a barrier for one that is not scheduled loses
// a time slice; team itself when team <= 1.
inline int team_on_free_cpus(int team) {
  if (team <= 1) return team;
  const int free = available_cpus();
  return free > 0 && free < team ? free : team;
}

// Threads for a region over `work` units of which each thread should get at least `grain`:
// work / grain, at least 1 and at most `limit`. Work below two grains stays on one thread.
inline int team_size(std::int64_t work, std::int64_t grain, int limit) {
  if (limit <= 1 || grain < 1 || work < 2 * grain) return 1;
  const std::int64_t t = work / grain;
  return t < limit ? static_cast<int>(t) : limit;
}

// Blocks SIGINT on the calling thread, once per thread: the run time's pool threads call it in
// every region, so that Ctrl-C always reaches the thread that called the library (where R reads
// it, and where R may hold it off for a while: init/signals.cpp), never a pool thread.
void leave_interrupts_to_caller();

// Runs body(thread, nthreads) once on every thread of a region of `team` threads, or once on the
// calling thread as body(0, 1) when team <= 1: no region is opened then, so small work and a
// forked child never enter the OpenMP run time. The region has no more threads than the CPUs that
// other processes leave free (team_on_free_cpus), and the run time may grant fewer still; nthreads
// is the number granted. The pool threads block SIGINT (leave_interrupts_to_caller).
template <class Body>
void run_team(int team, Body&& body) {
#ifdef _OPENMP
  if (team > 1) team = team_on_free_cpus(team);
  if (team > 1) {
#pragma omp parallel num_threads(team)
    {
      const int thread = omp_get_thread_num();
      if (thread != 0) leave_interrupts_to_caller();
      body(thread, omp_get_num_threads());
    }
    return;
  }
#else
  (void)team;
#endif
  body(0, 1);
}

// The one dispatch from a run-time size to fixed-size code: body(std::integral_constant<int, n>)
// for n = 1 ... Max, where the instance knows its loops' trip counts at compile time, and
// body(std::integral_constant<int, 0>) (the general instance) for every other n. The fixed-size
// instances perform the same operations in the same order as the general one.
template <int Max, class Body>
void dispatch_fixed_size(int n, Body&& body) {
  static_assert(Max >= 0 && Max <= 4, "fixed sizes 1 to 4 at most");
  switch (n) {
    case 1:
      if constexpr (Max >= 1) return body(std::integral_constant<int, 1>{});
      break;
    case 2:
      if constexpr (Max >= 2) return body(std::integral_constant<int, 2>{});
      break;
    case 3:
      if constexpr (Max >= 3) return body(std::integral_constant<int, 3>{});
      break;
    case 4:
      if constexpr (Max >= 4) return body(std::integral_constant<int, 4>{});
      break;
    default:
      break;
  }
  body(std::integral_constant<int, 0>{});
}

// Observations at or beyond +-missing_limit count as missing (as do NaN and +-Inf): callers mark
// a missing value with such a number.
constexpr double missing_limit = 1e30;
// The log-likelihood of a fit that could not be evaluated (a non-positive innovation variance),
// and the floor below which a grid search records no candidate. It equals -missing_limit only by
// choice of the same round number; the two meanings are unrelated.
constexpr double failed_loglik = -1e30;

// The most candidates a grid search over a hyper-parameter tries (both time-varying models).
constexpr int max_candidates = 19;

// Work structs, one convention for every subsystem. A struct that owns its arrays holds them as
// HeapArray members (freed with the struct), is built from the dimensions, tells by ok() whether
// every allocation succeeded, is never copied, and serves one thread or one concurrent pass at a
// time (tvar's PassWork, GainWork, BlockMoments). A struct whose name ends in View holds pointers
// into storage its caller owns and keeps for the duration of a call; it owns nothing, is passed
// by value or const reference, and no two concurrent calls share the storage behind one (tvvar's
// FilterView, SmootherView, SeriesView, CheckpointView). Routines take these structs rather than
// their arrays one by one.

// Offset of element (i, j), both 0-based, of a column-major array with leading dimension ld.
inline std::int64_t colmajor(std::int64_t i, std::int64_t j, std::int64_t ld) {
  return i + j * ld;
}

// Iterations [begin, end) (0-based) of thread t among nthreads under the static schedule without
// chunk size: with q = n div T and r = n mod T, threads t < r take q + 1 iterations and the
// others q, in contiguous blocks in thread order. An empty block has begin == end.
struct Block {
  std::int64_t begin;
  std::int64_t end;
};
inline Block static_block(std::int64_t n, int t, int nthreads) {
  if (n <= 0 || nthreads <= 0) return {0, 0};
  const std::int64_t q = n / nthreads, r = n % nthreads;
  if (t < r) return {t * (q + 1), t * (q + 1) + q + 1};
  const std::int64_t begin = t * q + r;
  return {begin, begin + q};
}

// The best candidate of a grid search over a hyper-parameter: the greatest log-likelihood, its
// 0-based candidate index (-1 while none beats the initial failed_loglik), and the candidate's
// value and variance estimate. Among exactly equal log-likelihoods the lowest index wins, so the
// selection depends neither on the number of threads nor on the order in which they arrive; a
// NaN or a value not above failed_loglik is never recorded. offer() takes the named critical
// section that both searches share, so it may be called from any thread of a region.
struct BestCandidate {
  double loglik = failed_loglik;
  int index = -1;
  double tau2 = 0.0;
  double sigma2 = 0.0;

  void offer(double candidate_loglik, int candidate, double candidate_tau2,
             double candidate_sigma2) {
    QUAVLEN_OMP(critical(quavlen_best_candidate)) {
      if (candidate_loglik > loglik ||
          (index >= 0 && candidate_loglik == loglik && candidate < index)) {
        loglik = candidate_loglik;
        index = candidate;
        tau2 = candidate_tau2;
        sigma2 = candidate_sigma2;
      }
    }
  }
};

// Fresh heap memory is mapped page by page at its first write, at about a microsecond a page.
// Before one thread fills large arrays, a team can take those faults instead: thread `thread` of
// `nthreads` writes 0.0 to one double in each page of its share of the pages that each array
// overlaps (the first element in the array's first page, the page's first double in the others;
// the shares are static_block's over each array's pages), so every page of an array is written
// by exactly one thread. Two arrays that share a page have it written at two different doubles.
// The values written are meant to be overwritten before they are read. An array of size <= 0 is
// not touched.
struct PageSpan {
  double* base;
  std::int64_t size;  // doubles
};
void prefault_pages(std::initializer_list<PageSpan> arrays, int thread, int nthreads);
// The same on a team of its own, of at most `limit` threads with about a millisecond of faults
// each; few pages stay on the calling thread.
void prefault(std::initializer_list<PageSpan> arrays, int limit);

// A scratch array from the C heap for the duration of one call. The request is the product of
// the dimensions (a negative dimension counts as zero) times the element size, computed in 64
// bits; a request of zero bytes becomes one byte. A product that does not fit, or a request the
// heap cannot meet, leaves the array empty: ok() is false and data() is null.
template <class T>
class HeapArray {
 public:
  HeapArray() = default;
  explicit HeapArray(std::int64_t d1, std::int64_t d2 = 1, std::int64_t d3 = 1) {
    const std::uint64_t bytes = request_bytes(d1, d2, d3);
    if (bytes != 0 && bytes <= std::numeric_limits<std::size_t>::max())
      data_ = static_cast<T*>(std::malloc(static_cast<std::size_t>(bytes)));
  }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  HeapArray(HeapArray&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  HeapArray& operator=(HeapArray&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      other.data_ = nullptr;
    }
    return *this;
  }
  ~HeapArray() { std::free(data_); }

  bool ok() const { return data_ != nullptr; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::int64_t i) { return data_[i]; }
  const T& operator[](std::int64_t i) const { return data_[i]; }

  // Bytes requested for the given dimensions; 0 when the product overflows 64 bits.
  static std::uint64_t request_bytes(std::int64_t d1, std::int64_t d2, std::int64_t d3) {
    std::uint64_t bytes = sizeof(T);
    for (std::int64_t d : {d1, d2, d3}) {
      const std::uint64_t u = d < 0 ? 0 : static_cast<std::uint64_t>(d);
      if (u != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / u) return 0;
      bytes *= u;
    }
    return bytes == 0 ? 1 : bytes;
  }

 private:
  T* data_ = nullptr;
};

}  // namespace quavlen

#endif  // QUAVLEN_CORE_CORE_H
