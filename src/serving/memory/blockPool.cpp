#include "serving/memory/blockPool.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "serving/limits.hpp"

namespace brontavel::serving {
namespace {

// Buffers larger than a read block (the ones a long head grows into) live in slots of
// mappings that are made once and kept: freeing a slot gives its pages back to the system at
// once with MADV_DONTNEED, so the memory returns as a mapping of its own would return it. A
// mapping per buffer instead made every long head an mmap and a munmap, each of which takes
// the process's address-space lock for writing, and with a thousand attackers growing heads at
// once the serving threads waited on that lock for whole seconds. Read blocks stay with malloc:
// with hundreds of busy connections per thread, a mapping per request cost the 5,000-connection
// load three quarters of its throughput.
constexpr std::size_t pageBytes = 4096;
constexpr std::size_t slotBytes = (maxHeadBytes + readBlockSize + pageBytes - 1) / pageBytes * pageBytes;

bool isLarge(std::size_t bytes) noexcept { return bytes > readBlockSize; }

void* mapBytes(std::size_t bytes) noexcept {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

class SlotArena {
 public:
  void* take() {
    std::lock_guard lock{mutex_};
    if (free_.empty() && !addChunk()) return nullptr;
    void* slot = free_.back();
    free_.pop_back();
    return slot;
  }

  // False when `block` is not one of the arena's slots.
  bool giveBack(void* block) noexcept {
    {
      std::lock_guard lock{mutex_};
      if (!contains(block)) return false;
    }
    // Zero-filled pages again when next touched; the slot costs no memory until then. Outside
    // the lock: other threads' slots need not wait for these pages.
    ::madvise(block, slotBytes, MADV_DONTNEED);
    std::lock_guard lock{mutex_};
    free_.push_back(block);  // capacity reserved with the chunk: never throws
    return true;
  }

 private:
  bool addChunk() {
    void* chunk = mapBytes(slotBytes * slotsPerChunk);
    if (chunk == nullptr) return false;
    // A slot's memory is what was written to it: no huge page rounds a head up to 2 MiB.
    ::madvise(chunk, slotBytes * slotsPerChunk, MADV_NOHUGEPAGE);
    try {
      chunks_.push_back(static_cast<std::byte*>(chunk));
      free_.reserve(chunks_.size() * slotsPerChunk);
    } catch (...) {
      if (!chunks_.empty() && chunks_.back() == chunk) chunks_.pop_back();
      ::munmap(chunk, slotBytes * slotsPerChunk);
      return false;
    }
    for (std::size_t i = slotsPerChunk; i-- > 0;) free_.push_back(static_cast<std::byte*>(chunk) + i * slotBytes);
    return true;
  }

  bool contains(void* block) const noexcept {
    auto* const address = static_cast<std::byte*>(block);
    for (std::byte* chunk : chunks_) {
      if (address >= chunk && address < chunk + slotBytes * slotsPerChunk) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<std::byte*> chunks_;
  std::vector<void*> free_;
};

// Never destroyed: connections on other threads may give slots back while the process exits.
SlotArena& slots() {
  static auto* arena = new SlotArena;
  return *arena;
}

void* takeLarge(std::size_t bytes) {
  void* block = bytes <= slotBytes ? slots().take() : nullptr;
  if (block == nullptr) block = mapBytes(bytes);
  if (block == nullptr) throw std::bad_alloc{};
  return block;
}

void freeBlock(void* block, std::size_t bytes) noexcept {
  if (!isLarge(bytes)) {
    ::operator delete(block);
  } else if (bytes > slotBytes || !slots().giveBack(block)) {
    ::munmap(block, bytes);
  }
}

thread_local ThreadBlockCaches* threadCaches = nullptr;

CachedBlocks* cacheFor(std::size_t bytes) noexcept {
  if (threadCaches == nullptr) return nullptr;
  if (bytes == readBlockSize) return &threadCaches->readBlocks;
  if (bytes == recycledBodyBufferSize) return &threadCaches->bodyBlocks;
  if (bytes == gatherBlockSize) return &threadCaches->gatherBlocks;
  if (bytes == smallBlockBytes) return &threadCaches->smallBlocks;
  return nullptr;
}

}  // namespace

void* takeBlock(std::size_t bytes) {
  bytes = std::max(bytes, smallBlockBytes);
  if (auto* cache = cacheFor(bytes)) {
    if (void* block = cache->take()) return block;
  }
  return isLarge(bytes) ? takeLarge(bytes) : ::operator new(bytes);
}

void giveBackBlock(void* block, std::size_t bytes) noexcept {
  bytes = std::max(bytes, smallBlockBytes);
  if (auto* cache = cacheFor(bytes); cache != nullptr && cache->keep(block)) return;
  freeBlock(block, bytes);
}

void prepareHeapForServing() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Each step a heap grows or shrinks by is an mprotect or munmap, which holds the process's
  // address-space lock for writing while every serving thread's page faults wait for it; with
  // the default 128 KiB steps, a thousand connections taking read blocks at once stalled the
  // server for seconds. Fixing the pad turns off malloc's adaptive mmap threshold, so the
  // threshold is fixed too, above a read block: blocks must not become a mapping each.
  // Called before this server's threads start; another server in the process only writes
  // the same values again.
  mallopt(M_TOP_PAD, heapStepBytes);   // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe)
#endif
}

void giveBackFreeHeap() noexcept {
  // A sanitizer brings an allocator of its own, whose memory glibc cannot trim (its trim walks
  // arenas that were never set up).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The free pages inside every arena go back; so does the free top of the main one.
  malloc_trim(0);
  // A thread's own arena keeps the step it grows by free at its top, and malloc_trim leaves
  // that alone: fifteen arenas kept 34 MiB after a burst. Freeing a block carved from the top
  // trims it to the pad in force, so the pad is none for that one free, on this thread's arena.
  mallopt(M_TOP_PAD, 0);  // NOLINT(concurrency-mt-unsafe)
  ::operator delete(::operator new(2 * readBlockSize));
  mallopt(M_TOP_PAD, heapStepBytes);  // NOLINT(concurrency-mt-unsafe)
#endif
}

ThreadBlockCaches::ThreadBlockCaches()
    : readBlocks(readBlockSize, maxCachedReadBlocks),
      bodyBlocks(recycledBodyBufferSize, maxCachedBodyBlocks),
      gatherBlocks(gatherBlockSize, maxGatherBlocksPerThread),
      smallBlocks(smallBlockBytes, maxCachedSmallBlocks) {}

void useThreadBlockCaches(ThreadBlockCaches* caches) noexcept { threadCaches = caches; }

CachedBlocks::CachedBlocks(std::size_t blockSize, std::size_t most) : size_(blockSize), most_(most) {
  blocks_.reserve(most_);
}

void* CachedBlocks::take() noexcept {
  if (blocks_.empty()) return nullptr;
  void* block = blocks_.back();
  blocks_.pop_back();
  leastHeld_ = std::min(leastHeld_, blocks_.size());
  return block;
}

bool CachedBlocks::keep(void* block) noexcept {
  if (blocks_.size() >= most_) return false;
  blocks_.push_back(block);  // capacity reserved: never throws
  return true;
}

void CachedBlocks::release() noexcept {
  for (void* block : blocks_) freeBlock(block, size_);
  blocks_.clear();
  leastHeld_ = 0;
}

std::size_t CachedBlocks::releaseUnused() noexcept {
  // The oldest go: blocks are taken from the back, so those at the front are the coldest.
  std::size_t const unused = std::min(leastHeld_, blocks_.size());
  for (std::size_t i = 0; i < unused; ++i) freeBlock(blocks_[i], size_);
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(unused));
  leastHeld_ = blocks_.size();
  return unused;
}

}  // namespace brontavel::serving
