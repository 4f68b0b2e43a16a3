// The pseudo-random source of every downloaded byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brontavel {

// Eight interleaved additive lagged Fibonacci generators, each x[n] = x[n-100] + x[n-37]
// mod 2^64 (Knuth, TAOCP 3.6): word j of the output belongs to stream j mod 8, so on the flat
// word sequence the lags are 800 and 296. Non-cryptographic; chosen because a block of it is
// two loads, an add and a store per word, which the compiler vectorises, and with both lags a
// multiple of the vector width every load meets exactly one earlier store, so filling a
// download chunk costs a small fraction of writing it to a socket.
struct Generator {
  static constexpr std::size_t streams = 8;
  static constexpr std::size_t longLag = 100 * streams;
  static constexpr std::size_t shortLag = 37 * streams;

  std::array<std::uint64_t, longLag> ring;  // the last longLag values, oldest at `next`
  std::size_t next = 0;
};

Generator seededGenerator(std::int64_t seed);

// Fills every byte of `out` with fresh output; nothing is ever handed out twice.
void fill(Generator& generator, std::span<std::byte> out);

}  // namespace brontavel
