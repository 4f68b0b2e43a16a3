#include "endpoints/loopState.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brontavel {
namespace {

std::int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Read once, before main runs.
std::int64_t const startNanoseconds = wallClockNanoseconds();
std::atomic<std::int64_t> loopsSeeded{0};

Generator loopGenerator() {
  std::int64_t const index = loopsSeeded.fetch_add(1, std::memory_order_relaxed);
  // The golden-ratio step spreads neighbouring indices across the seed space.
  auto const mixed = static_cast<std::uint64_t>(startNanoseconds) ^
                     (static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ULL);
  return seededGenerator(static_cast<std::int64_t>(mixed));
}

LoopState* makeLoopState() { return new LoopState{.rng = loopGenerator(), .circularBuffer = {}}; }

void destroyLoopState(LoopState* state) noexcept { delete state; }

}  // namespace

LoopStateMaker endpointLoopState() { return {.make = makeLoopState, .destroy = destroyLoopState}; }

}  // namespace brontavel
