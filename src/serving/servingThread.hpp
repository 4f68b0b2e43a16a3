// What one serving thread keeps for itself, in one place, as h2o keeps its h2o_context_t: made
// and set by runServingLoop for as long as the loop runs on the thread. Code that runs outside
// a serving loop (a test's own loop, a thread freeing memory as the process exits) finds none:
// memory is then taken and given back plainly, nothing is cached, and nothing is scheduled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

#include "serving/beast.hpp"
#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

struct ServingThread {
  ServingThread() = default;
  ServingThread(ServingThread const&) = delete;
  ServingThread& operator=(ServingThread const&) = delete;

  // Read blocks and download chunks freed on this thread, kept for the next connection
  // (memory/blockPool.hpp).
  ThreadBlockCaches blocks;
  // Gather blocks that large responses on this thread hold (responseWriter.cpp).
  std::size_t gatherBlocksInUse = 0;
  // Connections open on this thread, when its memory was last given back, and whether a later
  // give-back is set (connection.cpp).
  std::size_t openConnections = 0;
  std::chrono::steady_clock::time_point lastRelease{};
  bool releaseScheduled = false;
  // The Date header of the second it was made in (http/httpDate.cpp).
  std::time_t dateSecond = -1;
  std::string date;
  // Where lingering connections throw away what they read; never read.
  std::array<std::byte, 16384> lingerSink{};
};

// This thread's context; nullptr outside a serving loop.
ServingThread* servingThread() noexcept;

// Runs `loop` on this thread, with a context of its own set, until the loop is stopped.
void runServingLoop(net::io_context& loop);

// Gives back what this thread keeps for reuse: its cached read blocks and download chunks,
// and malloc's free memory. For a thread that has no connection left.
void releaseIdleMemory(ServingThread& thread) noexcept;

}  // namespace brontavel::serving
