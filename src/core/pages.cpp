// Mapping the pages of fresh heap arrays ahead of the thread that fills them.

#include <cstdint>
#include <initializer_list>

#include "core/core.h"

namespace quavlen {

namespace {

constexpr std::uintptr_t page_bytes = 4096;  // pages of this size or larger are all reached
constexpr std::int64_t page_grain = 1024;    // pages per thread, about a millisecond of faults

std::int64_t page_count(const PageSpan& a) {
  if (a.size <= 0) return 0;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(a.base) / page_bytes;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(a.base + a.size - 1) / page_bytes;
  return static_cast<std::int64_t>(last - first) + 1;
}

// The double of `a` in its page k: the first element for the first page, else the one at the
// page's start.
double* page_element(const PageSpan& a, std::int64_t k) {
  if (k == 0) return a.base;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(a.base);
  const std::uintptr_t page = (start / page_bytes + static_cast<std::uintptr_t>(k)) * page_bytes;
  return a.base + (page - start) / sizeof(double);
}

}  // namespace

void prefault_pages(std::initializer_list<PageSpan> arrays, int thread, int nthreads) {
  for (const PageSpan& a : arrays) {
    const Block mine = static_block(page_count(a), thread, nthreads);
    for (std::int64_t k = mine.begin; k < mine.end; ++k) *page_element(a, k) = 0.0;
  }
}

void prefault(std::initializer_list<PageSpan> arrays, int limit) {
  std::int64_t total = 0;
  for (const PageSpan& a : arrays) total += page_count(a);
  run_team(team_size(total, page_grain, limit),
           [&](int thread, int threads) { prefault_pages(arrays, thread, threads); });
}

}  // namespace quavlen
