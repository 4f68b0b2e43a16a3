// The handlers' per-thread state, shared by every request on a serving thread. Each serving
// thread has its own copy, so no two threads ever touch the same generator or scratch buffer
// and the hot paths need no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "endpoints/generator.hpp"

namespace brontavel {

inline constexpr std::size_t bufferSize = 8192;

// Destination of every upload body read; its contents are never read.
extern thread_local std::array<std::byte, bufferSize> circularBuffer;

// Source of every downloaded byte: seeded on a thread's first use from the wall clock read
// once at start, mixed with the thread's index, so no two threads send the same stream.
extern thread_local Generator rng;

}  // namespace brontavel
