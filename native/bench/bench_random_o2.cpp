// The twist built at -O2, R's default level (CMakeLists.txt sets it for this file), for
// BM_twist_words to compare with the library's build of the same loops, which rng.cpp makes at
// -O3 whatever the flags.

#include <cstdint>

#include "random/twist.h"

namespace quavlen::bench {

void twist_blocks_o2(std::uint64_t* words, std::int64_t blocks, bool avx2) {
  constexpr int n = random::detail::kWords;
  for (std::int64_t b = 1; b < blocks; ++b) {
#ifdef QUAVLEN_TWIST_AVX2
    if (avx2) {
      random::twist::block_after_avx2(words + (b - 1) * n, words + b * n);
      continue;
    }
#else
    (void)avx2;
#endif
    random::twist::block_after_plain(words + (b - 1) * n, words + b * n);
  }
}

}  // namespace quavlen::bench
