#include "serving/servingThread.hpp"

#include <malloc.h>

#include "serving/limits.hpp"

namespace brontavel::serving {
namespace {

// Enough for a burst of active connections per thread; beyond it blocks go back to malloc.
constexpr std::size_t maxCachedReadBlocks = 32;
// As many as the downloads a thread may stream at once: a body buffer that went back to
// malloc would leave a hole there for small blocks to split.
constexpr std::size_t maxCachedBodyBlocks = 1024;

thread_local ServingThread* current = nullptr;

}  // namespace

ServingThread::ServingThread()
    : readBlocks(readBlockSize, maxCachedReadBlocks), bodyBlocks(recycledBodyBufferSize, maxCachedBodyBlocks) {}

ServingThread* servingThread() noexcept { return current; }

void runServingLoop(net::io_context& loop) {
  ServingThread thread;
  struct Set {
    explicit Set(ServingThread& t) { current = &t; }
    Set(Set const&) = delete;
    Set& operator=(Set const&) = delete;
    ~Set() { current = nullptr; }
  } const set{thread};
  loop.run();
}

void releaseIdleMemory(ServingThread& thread) noexcept {
  thread.readBlocks.release();
  thread.bodyBlocks.release();
  // A sanitizer brings an allocator of its own, whose memory glibc cannot trim (its trim walks
  // arenas that were never set up).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace brontavel::serving
