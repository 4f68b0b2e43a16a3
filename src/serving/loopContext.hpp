// What the serving layer keeps for each serving loop, as h2o keeps its h2o_context_t: made
// for a loop with the route table it serves, handed to every connection on it from
// startConnection down, and kept until that loop and every coroutine on it are gone. The
// server makes one per loop; a test makes its own for a loop of its own.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "serving/beast.hpp"
#include "serving/http/routing.hpp"
#include "serving/limits.hpp"
#include "serving/memory/blockPool.hpp"
#include "serving/memory/gatherLender.hpp"

namespace brontavel::serving {

// Where lingering connections throw away what they read; never read.
using LingerSink = std::array<std::byte, lingerSinkBytes>;

struct LoopContext {
  // `routes` must outlive the context. Makes the handlers' per-loop state, if they keep one.
  explicit LoopContext(RouteTable const& routes);
  LoopContext(LoopContext const&) = delete;
  LoopContext& operator=(LoopContext const&) = delete;

  RouteTable const& routes;
  // The handlers' own state for this loop (http/handler.hpp); null when they keep none.
  std::unique_ptr<LoopState, void (*)(LoopState*) noexcept> loopState;
  // Read blocks and download chunks freed on this loop's thread, kept for the next connection
  // (memory/blockPool.hpp); in use while runServingLoop runs.
  ThreadBlockCaches blocks;
  // The gather blocks large responses on this loop hold (memory/gatherLender.hpp).
  GatherLender gatherBlocks;
  // The give-back of unused memory (loopContext.cpp): whether its timer is set, and whether
  // a connection started, ended or changed between idle and busy since it last ran.
  bool trimArmed = false;
  bool activeSinceTrim = false;
  // Connections open on this loop: a test's own loop runs until it is back to none.
  std::size_t openConnections = 0;
  // The Date header of the second it was made in (http/httpDate.cpp).
  std::time_t dateSecond = -1;
  std::string date;
  // Where each response's header is written out (responseWriter.cpp); only the part of one
  // that a full socket did not take is kept apart, by its response.
  std::string headerScratch;
  // Never read, so never cleared either.
  LingerSink lingerSink;
};

// Runs `loop` on this thread with `context` as its context, its caches taking what is freed
// here, until the loop is stopped. `context` must outlive the loop: coroutines destroyed with
// the loop still point into it.
void runServingLoop(net::io_context& loop, LoopContext& context);

// A connection on this loop started, ended, or went between idle and busy: what the caches
// hold may have changed. Sets the give-back timer if it is not set.
void noteConnectionActivity(LoopContext& context, LoopExecutor const& executor) noexcept;

}  // namespace brontavel::serving
