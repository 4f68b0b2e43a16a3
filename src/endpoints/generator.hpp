// The pseudo-random source of every downloaded byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brontavel {

// An additive lagged Fibonacci generator, x[n] = x[n-100] + x[n-37] mod 2^64 (Knuth, TAOCP
// 3.6). Non-cryptographic; chosen because a block of it is two loads, an add and a store per
// word, which the compiler vectorises, so filling a download chunk costs a small fraction of
// writing it to a socket.
struct Generator {
  static constexpr std::size_t longLag = 100;
  static constexpr std::size_t shortLag = 37;

  std::array<std::uint64_t, longLag> ring;  // the last longLag values, oldest at `next`
  std::size_t next = 0;
};

Generator seededGenerator(std::int64_t seed);

// Fills every byte of `out` with fresh output; nothing is ever handed out twice.
void fill(Generator& generator, std::span<std::byte> out);

}  // namespace brontavel
