#include "serving/servingThread.hpp"

#include <chrono>
#include <memory>

namespace brontavel::serving {
namespace {

// Gives back what load of the last period left unused: cached blocks that nobody took since
// the last pass, then malloc's free pages in every arena, which it keeps by itself for ever.
// Busy threads keep their working set; a thread whose load fell gives back within two passes,
// whatever connections stay open. Once nothing was active and nothing is cached, the timer is
// not set again, so an idle thread never wakes.
void trimUnusedMemory(ServingThread& thread) noexcept {
  std::size_t const released = thread.blocks.releaseUnused();
  bool const quiet = !thread.activeSinceTrim;
  thread.activeSinceTrim = false;
  if (released > 0 || quiet) giveBackFreeHeap();
  if (quiet && thread.blocks.empty()) thread.trimArmed = false;
}

void armTrim(ServingThread& thread, LoopExecutor const& executor) noexcept {
  try {
    auto timer = std::make_shared<net::steady_timer>(executor, memoryTrimPeriod);
    timer->async_wait([timer, &thread, executor](beast::error_code ec) {
      if (ec) return;
      trimUnusedMemory(thread);
      if (thread.trimArmed) armTrim(thread, executor);
    });
    thread.trimArmed = true;
  } catch (...) {
    // No memory for the timer: the next activity tries again.
    thread.trimArmed = false;
  }
}

void destroyNoLoopState(LoopState*) noexcept {}

}  // namespace

// A maker without both halves makes nothing, so no state is made that cannot be destroyed.
ServingThread::ServingThread(RouteTable const& routes)
    : routes(routes),
      loopState(nullptr, routes.loopState.destroy != nullptr ? routes.loopState.destroy : destroyNoLoopState) {
  if (routes.loopState.make != nullptr && routes.loopState.destroy != nullptr) loopState.reset(routes.loopState.make());
}

void runServingLoop(net::io_context& loop, ServingThread& thread) {
  // Frees may happen on any thread, so the block pool finds its cache by thread, not by loop.
  struct Set {
    explicit Set(ServingThread& t) { useThreadBlockCaches(&t.blocks); }
    Set(Set const&) = delete;
    Set& operator=(Set const&) = delete;
    ~Set() { useThreadBlockCaches(nullptr); }
  } const set{thread};
  loop.run();
}

void noteConnectionActivity(ServingThread& thread, LoopExecutor const& executor) noexcept {
  thread.activeSinceTrim = true;
  if (!thread.trimArmed) armTrim(thread, executor);
}

}  // namespace brontavel::serving
