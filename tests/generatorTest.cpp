#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "endpoints/generator.hpp"

namespace brontavel {
namespace {

std::vector<std::byte> drawn(Generator& g, std::size_t n) {
  std::vector<std::byte> out(n);
  fill(g, out);
  return out;
}

TEST(Generator, LargeAndSmallFillsDrawOneSequence) {
  // Large fills take the vectorised block path and small ones the word-by-word path; mixed in
  // any order they must continue one and the same stream.
  Generator bulk = seededGenerator(42);
  Generator pieces = seededGenerator(42);
  std::vector<std::size_t> const sizes{8, 800, 64, 65536, 792, 16, 100000, 65536, 8};
  std::size_t total = 0;
  for (auto size : sizes) total += size;
  auto const whole = drawn(bulk, total);
  std::vector<std::byte> joined;
  for (auto size : sizes) {
    auto const piece = drawn(pieces, size);
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(joined, whole);
}

TEST(Generator, NeverRepeatsAChunkAndDiffersBySeed) {
  Generator a = seededGenerator(1);
  Generator b = seededGenerator(2);
  auto const first = drawn(a, 65536);
  auto const second = drawn(a, 65536);
  EXPECT_NE(first, second);
  EXPECT_NE(first, drawn(b, 65536));
}

TEST(Generator, BytesLookUniform) {
  Generator g = seededGenerator(7);
  auto const bytes = drawn(g, 1 << 20);
  std::array<std::size_t, 256> counts{};
  for (auto b : bytes) ++counts[static_cast<unsigned char>(b)];
  double chiSquare = 0;
  double const expected = static_cast<double>(bytes.size()) / 256.0;
  for (auto c : counts) {
    double const deviation = static_cast<double>(c) - expected;
    chiSquare += deviation * deviation / expected;
  }
  // 255 degrees of freedom: above 350 happens by chance far less than once in a thousand.
  EXPECT_LT(chiSquare, 350.0);
}

}  // namespace
}  // namespace brontavel
