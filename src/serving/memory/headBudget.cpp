#include "serving/memory/headBudget.hpp"

#include <algorithm>
#include <atomic>

#include "serving/limits.hpp"
#include "serving/memory/memoryLimit.hpp"

namespace brontavel::serving {
namespace {

std::size_t budgetFromUsableMemory() noexcept {
  std::size_t const memory = usableMemoryBytes();
  if (memory == 0) return smallestHeadBudgetBytes;
  return std::max(memory / headBudgetShare, std::min(smallestHeadBudgetBytes, memory / largestHeadBudgetShare));
}

std::atomic<std::size_t> budget{budgetFromUsableMemory()};
std::atomic<std::size_t> reserved{0};

// A head this long grows once, straight to the most a head may take, instead of doubling its
// way there: one large buffer and one copy, not three of each. The read block it leaves goes
// back to the block cache or malloc with its pages: giving them to the kernel here costs a
// TLB shootdown on every serving thread per long head, and under a thousand attackers that
// took a quarter of the server's time. An idle thread gives them back (releaseIdleMemory).
void growForLongHead(ReadBuffer& buffer) {
  ReadBuffer grown{buffer.max_size()};
  grown.reserve(buffer.max_size());
  grown.commit(net::buffer_copy(grown.prepare(buffer.size()), buffer.data()));
  buffer = std::move(grown);
}

}  // namespace

std::size_t headBudgetBytes() noexcept { return budget.load(std::memory_order_relaxed); }

bool reserveHeadBytes(std::size_t bytes) noexcept {
  std::size_t const limit = budget.load(std::memory_order_relaxed);
  std::size_t now = reserved.load(std::memory_order_relaxed);
  do {
    if (now > limit || bytes > limit - now) return false;
  } while (!reserved.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void releaseHeadBytes(std::size_t bytes) noexcept {
  if (bytes > 0) reserved.fetch_sub(bytes, std::memory_order_relaxed);
}

void setHeadBudgetForTesting(std::size_t bytes) noexcept { budget.store(bytes, std::memory_order_relaxed); }

bool HeadReservation::holdTotal(std::size_t bytes) noexcept {
  if (bytes < held) {
    releaseHeadBytes(held - bytes);
  } else if (bytes > held && !reserveHeadBytes(bytes - held)) {
    return false;
  }
  held = bytes;
  return true;
}

std::size_t coverNextHeadRead(HeadReservation& reservation, ReadBuffer& buffer, std::size_t keptBytes) {
  if (keptBytes + buffer.size() < unbudgetedHeadBytes) return unbudgetedHeadBytes - keptBytes - buffer.size();
  // A long head's buffer is a slot whose pages come back when it is freed (blockPool.cpp), so
  // it costs only the pages written: what it holds after this read, not its capacity.
  std::size_t const heldAfterRead = keptBytes + std::min(buffer.max_size(), buffer.size() + readBlockSize);
  if (!reservation.holdTotal(heldAfterRead - unbudgetedHeadBytes)) return 0;
  if (buffer.capacity() < buffer.max_size() && buffer.capacity() - buffer.size() < readBlockSize) growForLongHead(buffer);
  return readBlockSize;
}

bool coverKeptHead(HeadReservation& reservation, std::size_t keptBytes) noexcept {
  // Held for as long as the request lasts, and next to a download's chunk for one never read,
  // so a request that keeps more than ordinary ones do is charged all of it.
  return reservation.holdTotal(keptBytes > unbudgetedHeadBytes ? keptBytes : 0);
}

void shrinkAfterHead(ReadBuffer& buffer) {
  // What follows a head in the buffer came with its last read, so it fits in one read block:
  // the next reads fill that block as usual and the block cache recycles it. With nothing
  // after the head, the next read takes a block when it needs one.
  if (buffer.capacity() <= readBlockSize || buffer.size() > readBlockSize) return;
  if (buffer.size() == 0) return giveUpBuffer(buffer);
  ReadBuffer smaller{buffer.max_size()};
  smaller.prepare(readBlockSize);
  smaller.commit(net::buffer_copy(smaller.prepare(buffer.size()), buffer.data()));
  buffer = std::move(smaller);
}

void giveUpBuffer(ReadBuffer& buffer) noexcept {
  buffer.clear();
  buffer.shrink_to_fit();
}

}  // namespace brontavel::serving
