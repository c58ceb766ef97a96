// The thread policy of every call: the OpenMP default, QUAVLEN_NUM_THREADS, and forked children.

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/core.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quavlen {

namespace {

#ifndef _WIN32
// The process that loaded the library. A child forked from it inherits the OpenMP run time's
// bookkeeping of a thread pool whose threads did not survive the fork: a region opened there with
// more than one thread waits for them for ever, so the child runs every region on one thread.
const pid_t loading_process = getpid();
[[maybe_unused]] bool forked_child() { return getpid() != loading_process; }
#else
[[maybe_unused]] bool forked_child() { return false; }  // no fork
#endif

}  // namespace

int thread_setting(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || value <= 0) return 0;
  if (errno == ERANGE || value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

int thread_limit() {
#ifdef _OPENMP
  if (forked_child()) return 1;
  int limit = omp_get_max_threads();
  const int cap = omp_get_thread_limit();
  if (cap > 0 && cap < limit) limit = cap;
  const int setting = thread_setting(std::getenv("QUAVLEN_NUM_THREADS"));
  if (setting > 0 && setting < limit) limit = setting;
  return limit < 1 ? 1 : limit;
#else
  return 1;
#endif
}

}  // namespace quavlen
