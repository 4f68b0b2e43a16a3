// A loop's gather blocks, which the response writer joins a large body's writes into while its
// socket keeps up (responseWriter.cpp): how many are lent, whether a remainder of one waits for
// a full socket, and, per response, what its block holds and which room of it a writer got, are
// kept here alone.
//
// The contract: lend() fills a GatherBlock with a block of gatherBlockSize, or leaves it empty
// while `most` are lent or while a remainder waits (then bodies go out as written: slower, never
// wrong); takeBack() returns it, and the thread's block cache keeps it for the next lend. A
// remainder waits while a RemainderWait made for it lives, so a loop holds at most about one
// block's worth of them however many readers stall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "serving/limits.hpp"

namespace brontavel::serving {

// One response's lent block. The block holds the bytes joined so far, in order; handOut() names
// the one room a writer may fill in place, right after them, until the next join. join() takes
// a write: the room handed out (or a start of it) is counted where it lies; any other bytes are
// copied in, and as they may lie in this block (an older room, which the writer had no right to
// keep) the copy is an overlapping move, defined for any bytes.
class GatherBlock {
 public:
  GatherBlock() = default;
  GatherBlock(GatherBlock const&) = delete;
  GatherBlock& operator=(GatherBlock const&) = delete;

  bool held() const noexcept { return block_ != nullptr; }
  std::size_t joinedBytes() const noexcept { return joined_; }
  bool full() const noexcept { return joined_ == gatherBlockSize; }
  std::span<std::byte const> joined() const noexcept { return {block_, joined_}; }

  // Room for `bytes` right after what is joined, or none (no block, or too little left).
  std::span<std::byte> handOut(std::size_t bytes) noexcept {
    if (!held() || bytes == 0 || bytes > gatherBlockSize - joined_) return {};
    handedOut_ = static_cast<std::uint32_t>(bytes);
    return {block_ + joined_, bytes};
  }
  // Whether `bytes` are the room last handed out, or a start of it.
  bool isHandedOut(std::span<std::byte const> bytes) const noexcept {
    return handedOut_ > 0 && bytes.data() == block_ + joined_ && bytes.size() <= handedOut_;
  }
  // Joins as many of `bytes` as fit and says how many; the room handed out ends.
  std::size_t join(std::span<std::byte const> bytes) noexcept;
  // What was joined has been taken (sent or copied away): the block is empty again.
  void emptied() noexcept { joined_ = 0, handedOut_ = 0; }

 private:
  friend class GatherLender;
  // Two words: a Response lies in a coroutine frame that the loop recycles only while it
  // stays small enough, and one word more here cost two mallocs a request (bench/requestCost).
  std::byte* block_ = nullptr;
  std::uint32_t joined_ = 0;
  std::uint32_t handedOut_ = 0;  // the room at block_ + joined_ a writer got, 0 for none
};
static_assert(gatherBlockSize <= UINT32_MAX);

class GatherLender {
 public:
  explicit GatherLender(std::size_t most = maxGatherBlocksPerThread) : most_(most) {}
  GatherLender(GatherLender const&) = delete;
  GatherLender& operator=(GatherLender const&) = delete;

  // Whether `gather` now holds a block.
  bool lend(GatherBlock& gather);
  // Returns the block `gather` holds, if any, and empties it.
  void takeBack(GatherBlock& gather) noexcept {
    if (gather.held()) giveBack(gather);
  }
  bool remainderWaits() const noexcept { return remaindersWaiting_ > 0; }
  std::size_t lent() const noexcept { return lent_; }

  class RemainderWait {
   public:
    explicit RemainderWait(GatherLender& lender) noexcept : lender_(lender) { ++lender_.remaindersWaiting_; }
    RemainderWait(RemainderWait const&) = delete;
    RemainderWait& operator=(RemainderWait const&) = delete;
    ~RemainderWait() { --lender_.remaindersWaiting_; }

   private:
    GatherLender& lender_;
  };

 private:
  void giveBack(GatherBlock& gather) noexcept;

  std::size_t most_;
  std::size_t lent_ = 0;
  std::size_t remaindersWaiting_ = 0;
};

}  // namespace brontavel::serving
