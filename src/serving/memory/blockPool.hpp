// The serving layer's memory: read blocks and download chunks recycled per serving thread,
// long heads' buffers and large responses' gather blocks in kept slots.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace brontavel::serving {

// Every connection takes a read block when bytes arrive and gives it back when it goes idle.
// Handing blocks back to malloc made it return memory to the kernel and fault it in again,
// a TLB shootdown across the serving threads on every small request; a few cached blocks per
// thread (ThreadBlockCaches) avoid that, and idle connections still hold none. Download
// chunks of recycledBodyBufferSize, large responses' gather blocks and small blocks (any up to
// smallBlockBytes is one of that size) are kept the same way.
// Larger buffers (long heads') and gather blocks beyond the cache are slots of kept mappings
// whose pages go back to the kernel when freed (see blockPool.cpp). Off a serving thread
// nothing is cached.
void* takeBlock(std::size_t bytes);
void giveBackBlock(void* block, std::size_t bytes) noexcept;
// Sets up malloc for serving, once per process, before the serving threads start: its heaps
// grow in large steps, and read blocks always come from them (see blockPool.cpp).
void prepareHeapForServing() noexcept;
// Gives malloc's free memory back to the system: the free pages of every arena, and the free
// top of the calling thread's own. For a thread whose load has fallen.
void giveBackFreeHeap() noexcept;

// Freed blocks of one size kept for reuse on one thread.
class CachedBlocks {
 public:
  CachedBlocks(std::size_t blockSize, std::size_t most);
  CachedBlocks(CachedBlocks const&) = delete;
  CachedBlocks& operator=(CachedBlocks const&) = delete;
  ~CachedBlocks() { release(); }

  void* take() noexcept;
  bool keep(void* block) noexcept;  // false when full: the caller frees it
  void release() noexcept;
  // Frees the blocks that stayed unused since the last call (the fewest the cache held in
  // between), as h2o trims its recyclers to a watermark; returns how many.
  std::size_t releaseUnused() noexcept;
  bool empty() const noexcept { return blocks_.empty(); }

 private:
  std::size_t size_;
  std::size_t most_;
  std::vector<void*> blocks_;
  std::size_t leastHeld_ = 0;  // since the last releaseUnused
};

// One serving thread's caches: its context holds them, and its loop points this room at them
// while it runs, so the memory room needs to know nothing of threads or loops.
struct ThreadBlockCaches {
  ThreadBlockCaches();
  CachedBlocks readBlocks;
  CachedBlocks bodyBlocks;
  CachedBlocks gatherBlocks;
  CachedBlocks smallBlocks;
  std::size_t releaseUnused() noexcept {
    return readBlocks.releaseUnused() + bodyBlocks.releaseUnused() + gatherBlocks.releaseUnused() +
           smallBlocks.releaseUnused();
  }
  bool empty() const noexcept {
    return readBlocks.empty() && bodyBlocks.empty() && gatherBlocks.empty() && smallBlocks.empty();
  }
};

// The caches takeBlock and giveBackBlock use on this thread; nullptr: none.
void useThreadBlockCaches(ThreadBlockCaches* caches) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(BlockAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(takeBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { giveBackBlock(p, n * sizeof(T)); }

  friend bool operator==(BlockAllocator, BlockAllocator) noexcept { return true; }
};

}  // namespace brontavel::serving
