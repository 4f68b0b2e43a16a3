// How fast the download generator fills a 64 KiB chunk, beside std::memset of the same chunk
// as the memory-bandwidth yardstick. bench/run compares the fill rate with the D1 byte rate.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "endpoints/generator.hpp"

namespace {

constexpr std::size_t chunkBytes = std::size_t{64} * 1024;

void generatorFill64KiB(benchmark::State& state) {
  std::vector<std::byte> chunk(chunkBytes);
  brontavel::Generator generator = brontavel::seededGenerator(20261221);
  for (auto _ : state) {
    brontavel::fill(generator, std::span<std::byte>(chunk));
    benchmark::DoNotOptimize(chunk.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunkBytes));
}
BENCHMARK(generatorFill64KiB);

void memset64KiB(benchmark::State& state) {
  std::vector<std::byte> chunk(chunkBytes);
  int value = 0;
  for (auto _ : state) {
    std::memset(chunk.data(), ++value & 0xff, chunk.size());
    benchmark::DoNotOptimize(chunk.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunkBytes));
}
BENCHMARK(memset64KiB);

}  // namespace

BENCHMARK_MAIN();
