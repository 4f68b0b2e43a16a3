// Read blocks and download chunks recycled per serving thread; long heads' buffers in kept slots.
#pragma once

#include <cstddef>
#include <new>

namespace brontavel::serving {

// Every connection takes a read block when bytes arrive and gives it back when it goes idle.
// Handing blocks back to malloc made it return memory to the kernel and fault it in again,
// a TLB shootdown across the serving threads on every small request; a few cached blocks per
// thread avoid that, and idle connections still hold none. Download chunks of
// recycledBodyBufferSize are kept the same way. Larger buffers are slots of kept mappings
// whose pages go back to the kernel when freed (see blockPool.cpp).
void* takeBlock(std::size_t bytes);
void giveBackBlock(void* block, std::size_t bytes) noexcept;
// Sets up malloc for serving, once per process, before the serving threads start: its heaps
// grow in large steps, and read blocks always come from them (see blockPool.cpp).
void prepareHeapForServing() noexcept;

// Gives back what this thread keeps for reuse: its cached read blocks and download chunks,
// and malloc's free memory. For a thread that has no connection left.
void releaseIdleMemory() noexcept;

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
