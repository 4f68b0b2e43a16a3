#include "serving/loopContext.hpp"

#include <chrono>
#include <memory>

namespace brontavel::serving {
namespace {

// Gives back what load of the last period left unused: cached blocks that nobody took since
// the last pass, then malloc's free pages in every arena, which it keeps by itself for ever.
// Busy threads keep their working set; a thread whose load fell gives back within two passes,
// whatever connections stay open. Once nothing was active and nothing is cached, the timer is
// not set again, so an idle thread never wakes.
void trimUnusedMemory(LoopContext& context) noexcept {
  std::size_t const released = context.blocks.releaseUnused();
  bool const quiet = !context.activeSinceTrim;
  context.activeSinceTrim = false;
  if (released > 0 || quiet) giveBackFreeHeap();
  if (quiet && context.blocks.empty()) context.trimArmed = false;
}

void armTrim(LoopContext& context, LoopExecutor const& executor) noexcept {
  try {
    auto timer = std::make_shared<net::steady_timer>(executor, memoryTrimPeriod);
    timer->async_wait([timer, &context, executor](beast::error_code ec) {
      if (ec) return;
      trimUnusedMemory(context);
      if (context.trimArmed) armTrim(context, executor);
    });
    context.trimArmed = true;
  } catch (...) {
    // No memory for the timer: the next activity tries again.
    context.trimArmed = false;
  }
}

void destroyNoLoopState(LoopState*) noexcept {}

}  // namespace

// A maker without both halves makes nothing, so no state is made that cannot be destroyed.
LoopContext::LoopContext(RouteTable const& routes)
    : routes(routes),
      loopState(nullptr, routes.loopState.destroy != nullptr ? routes.loopState.destroy : destroyNoLoopState) {
  if (routes.loopState.make != nullptr && routes.loopState.destroy != nullptr) loopState.reset(routes.loopState.make());
}

void runServingLoop(net::io_context& loop, LoopContext& context) {
  // Frees may happen on any thread, so the block pool finds its cache by thread, not by loop.
  struct Set {
    explicit Set(LoopContext& t) { useThreadBlockCaches(&t.blocks); }
    Set(Set const&) = delete;
    Set& operator=(Set const&) = delete;
    ~Set() { useThreadBlockCaches(nullptr); }
  } const set{context};
  loop.run();
}

void noteConnectionActivity(LoopContext& context, LoopExecutor const& executor) noexcept {
  context.activeSinceTrim = true;
  if (!context.trimArmed) armTrim(context, executor);
}

}  // namespace brontavel::serving
