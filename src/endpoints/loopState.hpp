// The handlers' per-loop state, shared by every request on a serving loop. Each loop has its
// own, made by its context from the route table's maker, so no two threads ever touch the
// same generator or scratch buffer and the hot paths need no lock. A handler reaches its
// loop's through loopState(request).
#pragma once

#include <array>
#include <cstddef>

#include "endpoints/generator.hpp"
#include "serving/handlerApi.hpp"

namespace brontavel {

// Its size's reason is beside uploadSinkBytes (serving/limits.hpp).
inline constexpr std::size_t bufferSize = uploadSinkBytes;

// On cache lines of its own: the loops' states are made one after another on one thread, and
// a line two of them shared would bounce between their cores on every fill.
struct alignas(128) LoopState {
  // Source of every downloaded byte: seeded from the wall clock read once at start, mixed with
  // the loop's index, so no two loops send the same stream.
  Generator rng;
  // Destination of every upload body read; its contents are never read.
  std::array<std::byte, bufferSize> circularBuffer;
};

// For the route table of these handlers: each loop's context makes its state with it.
LoopStateMaker endpointLoopState();

}  // namespace brontavel
