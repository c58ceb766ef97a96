// The thread policy of every call, in one place: the library's own setting, QUAVLEN_NUM_THREADS,
// the cores a future worker was given, the OpenMP limits, and the CPUs the process may use
// (affinity mask, cgroup CPU quota, the Slurm allocation), with forked children on one thread.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/core.h"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace quavlen {

namespace {

// The bounds set from outside (thread_setting_override, set_worker_cores); 0 means none.
std::atomic<int> own_setting{0};
std::atomic<int> worker_cores{0};

#ifndef _WIN32
// A process forked after the library was loaded inherits the OpenMP run time's bookkeeping of a
// thread pool whose threads did not survive the fork: a region opened there with more than one
// thread waits for them for ever. Such a process is recognised three ways: its pid differs from
// the loading process's, the fork handler below ran in it, or the host said at load that the
// process itself was forked (a child that loads the library after another OpenMP user's pool
// was made in its parent; see mark_inherited_process).
const pid_t loading_process = getpid();
std::atomic<bool> inherited{false};
void note_fork_in_child() { inherited.store(true); }
const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;
[[maybe_unused]] bool forked_child() {
  (void)fork_handler_registered;
  return inherited.load() || getpid() != loading_process;
}
#else
[[maybe_unused]] bool forked_child() { return false; }  // no fork
#endif

// The text of a file, at most `most` bytes (4 kB by default); empty when it cannot be read.
std::string read_small_file(const std::string& path, std::size_t most = 4096) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    text.resize(most);
    std::size_t got = 0;
    while (got < most) {
      const std::size_t part = std::fread(&text[got], 1, most - got, f);
      if (part == 0) break;
      got += part;
    }
    std::fclose(f);
    text.resize(got);
  }
  return text;
}

// ceil(quota / period) for positive values, at least 1; 0 for no quota.
int quota_cpus(double quota, double period) {
  if (!(quota > 0.0) || !(period > 0.0)) return 0;
  const double cpus = quota / period;
  if (cpus >= static_cast<double>(INT_MAX)) return 0;
  const int whole = static_cast<int>(cpus);
  const int up = static_cast<double>(whole) < cpus ? whole + 1 : whole;
  return up < 1 ? 1 : up;
}

// The cgroup CPU quota, read at most once a second (quotas change rarely; the files are
// comparatively slow to read for a small call).
struct QuotaCache {
  std::atomic<int> cpus{0};
  std::atomic<std::int64_t> read_at{std::numeric_limits<std::int64_t>::min()};
};
QuotaCache quota_cache;

}  // namespace

int parse_thread_count(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return -1;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0' || value == 0) return -1;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int thread_setting(const char* text) {
  const int value = parse_thread_count(text);
  return value > 0 ? value : 0;
}

int cgroup_quota_cpus(const char* proc_cgroup, const char* root) {
  const std::string cgroups = read_small_file(proc_cgroup);
  if (cgroups.empty()) return 0;
  const std::string base(root);
  int best = 0;
  const auto lower = [&best](int cpus) {
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
  };
  std::size_t start = 0;
  while (start < cgroups.size()) {
    std::size_t end = cgroups.find('\n', start);
    if (end == std::string::npos) end = cgroups.size();
    const std::string line = cgroups.substr(start, end - start);
    start = end + 1;
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // cgroup v2: "max 100000" or "QUOTA PERIOD" in cpu.max of the group and of each parent.
      for (;;) {
        const std::string text = read_small_file(base + path + (path == "/" ? "" : "/") +
                                                 "cpu.max");
        double quota = 0.0, period = 0.0;
        if (std::sscanf(text.c_str(), "%lf %lf", &quota, &period) == 2)
          lower(quota_cpus(quota, period));
        if (path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
      }
    } else if ((std::string(",") + controllers + ",").find(",cpu,") != std::string::npos) {
      // cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
      for (const char* mount : {"/cpu,cpuacct", "/cpu"}) {
        const std::string dir = base + mount + (path == "/" ? "" : path) + "/";
        const std::string quota_text = read_small_file(dir + "cpu.cfs_quota_us");
        const std::string period_text = read_small_file(dir + "cpu.cfs_period_us");
        if (quota_text.empty() || period_text.empty()) continue;
        lower(quota_cpus(std::atof(quota_text.c_str()), std::atof(period_text.c_str())));
        break;
      }
    }
  }
  return best;
}

namespace {

int affinity_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  return 0;
}

int cached_quota_cpus() {
#if defined(__linux__)
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::int64_t then = quota_cache.read_at.load();
  if (then == std::numeric_limits<std::int64_t>::min() || now - then >= 1000) {
    quota_cache.cpus.store(cgroup_quota_cpus("/proc/self/cgroup", "/sys/fs/cgroup"));
    quota_cache.read_at.store(now);
  }
  return quota_cache.cpus.load();
#else
  return 0;
#endif
}

}  // namespace

ThreadReport thread_report() {
  ThreadReport report;
  int* bound = report.bound;
  bound[static_cast<int>(ThreadBound::setting)] = own_setting.load();
  const char* variable = std::getenv("QUAVLEN_NUM_THREADS");
  const int from_variable = parse_thread_count(variable);
  if (from_variable > 0) bound[static_cast<int>(ThreadBound::variable)] = from_variable;
  if (from_variable < 0 && variable[0] != '\0') report.malformed_variable = variable;
  bound[static_cast<int>(ThreadBound::worker)] = worker_cores.load();
  if (std::getenv("SLURM_JOB_ID") != nullptr) {
    const char* slurm = std::getenv("SLURM_CPUS_PER_TASK");
    const int from_slurm = parse_thread_count(slurm);
    if (from_slurm > 0) bound[static_cast<int>(ThreadBound::slurm)] = from_slurm;
    if (from_slurm < 0) report.malformed_slurm = slurm;
  }
  bound[static_cast<int>(ThreadBound::quota)] = cached_quota_cpus();
  bound[static_cast<int>(ThreadBound::affinity)] = affinity_cpus();
#ifdef _OPENMP
  bound[static_cast<int>(ThreadBound::openmp)] = omp_get_max_threads();
  const int cap = omp_get_thread_limit();
  bound[static_cast<int>(ThreadBound::openmp_limit)] = cap > 0 && cap < INT_MAX ? cap : 0;
  if (forked_child()) bound[static_cast<int>(ThreadBound::forked)] = 1;
#else
  bound[static_cast<int>(ThreadBound::serial)] = 1;
#endif
  // The smallest bound; among equal ones the first in the order of ThreadBound.
  report.limit = 0;
  report.binding = ThreadBound::openmp;
  for (int b = 0; b < kThreadBounds; ++b) {
    if (bound[b] > 0 && (report.limit == 0 || bound[b] < report.limit)) {
      report.limit = bound[b];
      report.binding = static_cast<ThreadBound>(b);
    }
  }
  if (report.limit < 1) report.limit = 1;
  return report;
}

int thread_limit() { return thread_report().limit; }

CpuSample parse_proc_stat(const char* text, double own_seconds) {
  CpuSample sample;
  if (text == nullptr) return sample;
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice": guest time is part
  // of user time already, so the first eight fields cover the ticks.
  double f[8] = {};
  int read = 0;
  if (std::strncmp(text, "cpu ", 4) == 0)
    read = std::sscanf(text + 4, "%lf %lf %lf %lf %lf %lf %lf %lf", &f[0], &f[1], &f[2], &f[3],
                       &f[4], &f[5], &f[6], &f[7]);
  if (read < 4) return sample;
  for (const char* line = std::strchr(text, '\n'); line != nullptr;
       line = std::strchr(line + 1, '\n'))
    if (std::strncmp(line + 1, "cpu", 3) == 0 && line[4] >= '0' && line[4] <= '9') ++sample.cpus;
  if (sample.cpus < 1) return sample;
  sample.idle = f[3] + f[4];
  sample.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
  sample.own = own_seconds;
  sample.ok = true;
  return sample;
}

int cpus_left_between(const CpuSample& before, const CpuSample& after, double ticks_per_second) {
  if (!before.ok || !after.ok || before.cpus != after.cpus || !(ticks_per_second > 0.0)) return 0;
  const double idle = after.idle - before.idle;
  const double total = idle + (after.busy - before.busy);
  if (!(total > 0.0) || idle < 0.0) return 0;
  double own = (after.own - before.own) * ticks_per_second;
  if (!(own > 0.0)) own = 0.0;
  double share = (idle + own) / total;
  if (share > 1.0) share = 1.0;
  const int left = static_cast<int>(share * after.cpus + 0.2);
  return left < 1 ? 1 : left > after.cpus ? after.cpus : left;
}

int cpus_left_by_running(const char* loadavg_text, int cpus) {
  if (loadavg_text == nullptr || cpus < 1) return 0;
  double a = 0.0, b = 0.0, c = 0.0;
  long running = 0, total = 0;
  if (std::sscanf(loadavg_text, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) != 5)
    return 0;
  const long others = running > 1 ? running - 1 : 0;
  return others >= cpus ? 1 : static_cast<int>(cpus - others);
}

namespace {

#if defined(__linux__)
// The readings of available_cpus: a ring of the recent samples with their times. The estimate
// is taken over the interval from the oldest sample within kLoadHorizonMs, so that it averages
// the load over up to that long rather than over the last kLoadPeriodMs alone.
struct LoadCache {
  static constexpr int kSamples = 32;
  std::mutex update;
  CpuSample sample[kSamples];
  std::int64_t at[kSamples] = {};  // ms of the steady clock
  int newest = -1;
  std::atomic<int> left{0};
  std::atomic<std::int64_t> read_at{std::numeric_limits<std::int64_t>::min()};
};
LoadCache load_cache;
constexpr std::int64_t kLoadPeriodMs = 50;    // the shortest interval read anew
constexpr std::int64_t kLoadHorizonMs = 1000;  // the longest interval that counts as now

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CpuSample read_cpu_sample() {
  timespec own{};
  const double seconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0
                             ? static_cast<double>(own.tv_sec) + 1e-9 * own.tv_nsec
                             : 0.0;
  // The per-CPU lines follow the aggregate line: 64 kB hold them for about a thousand CPUs.
  return parse_proc_stat(read_small_file("/proc/stat", 65536).c_str(), seconds);
}

void keep_sample(const CpuSample& sample, std::int64_t now) {
  load_cache.newest = (load_cache.newest + 1) % LoadCache::kSamples;
  load_cache.sample[load_cache.newest] = sample;
  load_cache.at[load_cache.newest] = now;
}

// The first sample is taken as the library is loaded, so that a first call soon after measures
// the interval since then.
const bool load_sampled = [] {
  keep_sample(read_cpu_sample(), steady_ms());
  return true;
}();
#endif

}  // namespace

int available_cpus() {
#if defined(__linux__)
  const char* follow = std::getenv("QUAVLEN_FOLLOW_LOAD");
  if (follow != nullptr && std::strcmp(follow, "0") == 0) return 0;
  (void)load_sampled;
  const std::int64_t now = steady_ms();
  const std::int64_t then = load_cache.read_at.load();
  if (then != std::numeric_limits<std::int64_t>::min() && now - then < kLoadPeriodMs)
    return load_cache.left.load();
  std::unique_lock<std::mutex> lock(load_cache.update, std::try_to_lock);
  if (!lock.owns_lock()) return load_cache.left.load();
  if (load_cache.newest >= 0 && now - load_cache.at[load_cache.newest] < kLoadPeriodMs &&
      then != std::numeric_limits<std::int64_t>::min())
    return load_cache.left.load();  // another thread has just read
  const CpuSample sample = read_cpu_sample();
  // The oldest kept sample within the horizon and at least kLoadPeriodMs old.
  int from = -1;
  for (int k = 0; k < LoadCache::kSamples && load_cache.newest >= 0; ++k) {
    const int i = (load_cache.newest + LoadCache::kSamples - k) % LoadCache::kSamples;
    const std::int64_t age = now - load_cache.at[i];
    if (!load_cache.sample[i].ok || age > kLoadHorizonMs) break;
    if (age >= kLoadPeriodMs) from = i;
  }
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  int left = from >= 0 ? cpus_left_between(load_cache.sample[from], sample, ticks) : 0;
  if (left == 0 && sample.ok)
    left = cpus_left_by_running(read_small_file("/proc/loadavg").c_str(), sample.cpus);
  keep_sample(sample, now);
  load_cache.left.store(left);
  load_cache.read_at.store(now);
  return left;
#else
  return 0;
#endif
}

void leave_interrupts_to_caller() {
#ifndef _WIN32
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  blocked = pthread_sigmask(SIG_BLOCK, &sigint, nullptr) == 0;
#endif
}

int set_thread_setting(int n) { return own_setting.exchange(n > 0 ? n : 0); }

int set_worker_cores(int n) { return worker_cores.exchange(n > 0 ? n : 0); }

void mark_inherited_process() {
#ifndef _WIN32
  inherited.store(true);
#endif
}

}  // namespace quavlen
