#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "init/conventions.h"

namespace {

using quavlen::Block;
using quavlen::HeapArray;
using quavlen::static_block;

struct PartitionCase {
  std::int64_t n;
  int threads;
  std::vector<Block> blocks;  // 0-based [begin, end) per thread
};

TEST(StaticBlock, SplitsIterationsIntoContiguousBlocksInThreadOrder) {
  const PartitionCase cases[] = {
      {19, 4, {{0, 5}, {5, 10}, {10, 15}, {15, 19}}},
      {9, 4, {{0, 3}, {3, 5}, {5, 7}, {7, 9}}},
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},  // fewer iterations than threads
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {5, 1, {{0, 5}}},
  };
  for (const PartitionCase& c : cases) {
    for (int t = 0; t < c.threads; ++t) {
      const Block b = static_block(c.n, t, c.threads);
      const std::int64_t len = b.end - b.begin;
      EXPECT_EQ(len, c.blocks[t].end - c.blocks[t].begin) << "n=" << c.n << " t=" << t;
      if (len > 0) {
        EXPECT_EQ(b.begin, c.blocks[t].begin) << "n=" << c.n << " t=" << t;
        EXPECT_EQ(b.end, c.blocks[t].end) << "n=" << c.n << " t=" << t;
      }
    }
  }
}

TEST(StaticBlock, LargeCountsDoNotOverflow) {
  const std::int64_t n = (std::int64_t{1} << 40) + 3;
  const Block last = static_block(n, 6, 7);
  EXPECT_EQ(last.end, n);
  EXPECT_GT(last.begin, std::int64_t{1} << 39);
}

TEST(HeapArray, RequestSizesAndFailures) {
  // Zero and negative dimensions become a one-byte request, so the array is still usable as a
  // pointer; a product that overflows 64 bits fails instead of wrapping to a small request.
  EXPECT_EQ(HeapArray<double>::request_bytes(0, 1, 1), 1u);
  EXPECT_EQ(HeapArray<double>::request_bytes(-4, 7, 1), 1u);
  EXPECT_EQ(HeapArray<double>::request_bytes(3, 5, 2), 240u);
  EXPECT_EQ(HeapArray<int>::request_bytes(3, 5, 1), 60u);
  const std::int64_t big = std::numeric_limits<std::int32_t>::max();
  // Beyond 2^31 elements the count stays exact; beyond 2^64 bytes the request fails.
  EXPECT_EQ(HeapArray<double>::request_bytes(big, 1000001, 1),
            static_cast<std::uint64_t>(big) * 1000001u * 8u);
  EXPECT_EQ(HeapArray<double>::request_bytes(big, big + 1, 1), 0u);

  HeapArray<double> empty(0);
  EXPECT_TRUE(empty.ok());
  HeapArray<double> overflowing(big, big, big);
  EXPECT_FALSE(overflowing.ok());
  EXPECT_EQ(overflowing.data(), nullptr);
  // More than any address space holds: the heap refuses it.
  HeapArray<double> huge(big, 1000001);
  EXPECT_FALSE(huge.ok());
}

}  // namespace
