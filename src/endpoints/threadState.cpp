#include "endpoints/threadState.hpp"

#include <atomic>
#include <chrono>

namespace brontavel {
namespace {

std::int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Read once, before main runs.
std::int64_t const startNanoseconds = wallClockNanoseconds();
std::atomic<std::int64_t> threadsSeeded{0};

Generator threadGenerator() {
  std::int64_t const index = threadsSeeded.fetch_add(1, std::memory_order_relaxed);
  // The golden-ratio step spreads neighbouring indices across the seed space.
  auto const mixed = static_cast<std::uint64_t>(startNanoseconds) ^
                     (static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ULL);
  return seededGenerator(static_cast<std::int64_t>(mixed));
}

}  // namespace

thread_local std::array<std::byte, bufferSize> circularBuffer{};
thread_local Generator rng = threadGenerator();

}  // namespace brontavel
