#include "serving/servingThread.hpp"

#include <malloc.h>

namespace brontavel::serving {
namespace {

thread_local ServingThread* current = nullptr;

}  // namespace

ServingThread* servingThread() noexcept { return current; }

void runServingLoop(net::io_context& loop) {
  ServingThread thread;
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

void releaseIdleMemory(ServingThread& thread) noexcept {
  thread.blocks.readBlocks.release();
  thread.blocks.bodyBlocks.release();
  // A sanitizer brings an allocator of its own, whose memory glibc cannot trim (its trim walks
  // arenas that were never set up).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace brontavel::serving
