// The handlers' per-thread state, shared by every request on a serving thread. Each serving
// thread has its own copy, so no two threads ever touch the same generator or scratch buffer
// and the hot paths need no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "endpoints/generator.hpp"
#include "serving/handlerApi.hpp"

namespace brontavel {

// Its size's reason is beside uploadSinkBytes (serving/limits.hpp).
inline constexpr std::size_t bufferSize = uploadSinkBytes;

// Destination of every upload body read; its contents are never read.
extern thread_local std::array<std::byte, bufferSize> circularBuffer;

// Source of every downloaded byte: seeded on a thread's first use from the wall clock read
// once at start, mixed with the thread's index, so no two threads send the same stream.
extern thread_local Generator rng;

}  // namespace brontavel
