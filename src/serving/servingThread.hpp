// What the serving layer keeps for each serving thread, as h2o keeps its h2o_context_t (the
// handlers keep their own per-thread state apart, as thread_locals of theirs): the server
// makes one per loop and keeps it until that loop and every coroutine on it are gone,
// and runServingLoop sets it for the thread while the loop runs. Code that runs outside a
// serving loop (a test's own loop, a loop being destroyed, a thread freeing memory as the
// process exits) finds none: memory is then taken and given back plainly, nothing is cached,
// and nothing is scheduled.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>

#include "serving/beast.hpp"
#include "serving/limits.hpp"
#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

// Where lingering connections throw away what they read; never read.
using LingerSink = std::array<std::byte, lingerSinkBytes>;

struct ServingThread {
  ServingThread() = default;
  ServingThread(ServingThread const&) = delete;
  ServingThread& operator=(ServingThread const&) = delete;

  // Read blocks and download chunks freed on this thread, kept for the next connection
  // (memory/blockPool.hpp).
  ThreadBlockCaches blocks;
  // Gather blocks that large responses on this thread hold, and remainders of them that wait
  // for a full socket (responseWriter.cpp).
  std::size_t gatherBlocksInUse = 0;
  std::size_t gatheredRemaindersWaiting = 0;
  // The give-back of unused memory (servingThread.cpp): whether its timer is set, and whether
  // a connection started, ended or changed between idle and busy since it last ran.
  bool trimArmed = false;
  bool activeSinceTrim = false;
  // The Date header of the second it was made in (http/httpDate.cpp).
  std::time_t dateSecond = -1;
  std::string date;
  LingerSink lingerSink{};
};

// This thread's context; nullptr outside a serving loop.
ServingThread* servingThread() noexcept;

// Runs `loop` on this thread with `thread` set as its context, until the loop is stopped.
// `thread` must outlive the loop: coroutines destroyed with the loop still point into it.
void runServingLoop(net::io_context& loop, ServingThread& thread);

// A connection on this thread started, ended, or went between idle and busy: what the caches
// hold may have changed. Sets the give-back timer if it is not set; off a serving loop, nothing.
void noteConnectionActivity(net::any_io_executor const& executor) noexcept;

}  // namespace brontavel::serving
