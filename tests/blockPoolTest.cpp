// Large buffers: reused slots come back empty, and every buffer in use is its own memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "serving/memory/blockPool.hpp"
#include "serving/limits.hpp"

namespace brontavel::serving {
namespace {

constexpr std::size_t longHeadBuffer = maxHeadBytes + readBlockSize;

bool allZero(std::byte const* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::byte b) { return b == std::byte{0}; });
}

TEST(BlockPool, LargeBuffersInUseNeverShareMemoryAndComeBackZeroed) {
  // More than one mapping's worth of slots at once, each filled with its own byte.
  constexpr std::size_t count = 150;
  std::vector<std::byte*> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto* block = static_cast<std::byte*>(takeBlock(longHeadBuffer));
    std::memset(block, static_cast<int>(i % 251 + 1), longHeadBuffer);
    held.push_back(block);
  }
  EXPECT_EQ(std::set<std::byte*>(held.begin(), held.end()).size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(held[i][0], std::byte(i % 251 + 1)) << "buffer " << i << " was overwritten";
    ASSERT_EQ(held[i][longHeadBuffer - 1], std::byte(i % 251 + 1)) << "buffer " << i << " was overwritten";
  }
  for (auto* block : held) giveBackBlock(block, longHeadBuffer);
  // What an attacker wrote into a buffer is gone when the next connection gets it.
  for (std::size_t i = 0; i < count; ++i) {
    auto* block = static_cast<std::byte*>(takeBlock(longHeadBuffer));
    ASSERT_TRUE(allZero(block, longHeadBuffer)) << "a reused buffer kept old bytes";
    held[i] = block;
  }
  for (auto* block : held) giveBackBlock(block, longHeadBuffer);
}

TEST(BlockPool, BuffersOfOtherSizesWork) {
  for (std::size_t bytes : {std::size_t{100}, readBlockSize, readBlockSize + 1, 3 * longHeadBuffer}) {
    auto* block = static_cast<std::byte*>(takeBlock(bytes));
    std::memset(block, 0x5a, bytes);
    EXPECT_EQ(block[bytes - 1], std::byte{0x5a});
    giveBackBlock(block, bytes);
  }
}

}  // namespace
}  // namespace brontavel::serving
