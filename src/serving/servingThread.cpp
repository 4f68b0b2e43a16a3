#include "serving/servingThread.hpp"

#include <chrono>
#include <memory>

namespace brontavel::serving {
namespace {

thread_local ServingThread* current = nullptr;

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

void armTrim(ServingThread& thread, net::any_io_executor const& executor) noexcept {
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

}  // namespace

ServingThread* servingThread() noexcept { return current; }

void runServingLoop(net::io_context& loop, ServingThread& thread) {
  struct Set {
    explicit Set(ServingThread& t) {
      current = &t;
      useThreadBlockCaches(&t.blocks);
    }
    Set(Set const&) = delete;
    Set& operator=(Set const&) = delete;
    ~Set() {
      useThreadBlockCaches(nullptr);
      current = nullptr;
    }
  } const set{thread};
  loop.run();
}

void noteConnectionActivity(net::any_io_executor const& executor) noexcept {
  ServingThread* thread = current;
  if (thread == nullptr) return;
  thread->activeSinceTrim = true;
  if (!thread->trimArmed) armTrim(*thread, executor);
}

}  // namespace brontavel::serving
