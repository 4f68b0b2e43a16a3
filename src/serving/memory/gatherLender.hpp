// A loop's gather blocks, which the response writer joins a large body's writes into while its
// socket keeps up (responseWriter.cpp): how many are lent, and whether a remainder of one
// waits for a full socket, are kept here alone.
//
// The contract: lend() gives a block of gatherBlockSize, or nothing while `most` are lent or
// while a remainder waits (then bodies go out as written: slower, never wrong); takeBack()
// returns a lent block, which the thread's block cache keeps for the next lend. A remainder
// waits while a RemainderWait made for it lives, so a loop holds at most about one block's
// worth of them however many readers stall.
#pragma once

#include <cstddef>

#include "serving/limits.hpp"

namespace brontavel::serving {

class GatherLender {
 public:
  explicit GatherLender(std::size_t most = maxGatherBlocksPerThread) : most_(most) {}
  GatherLender(GatherLender const&) = delete;
  GatherLender& operator=(GatherLender const&) = delete;

  std::byte* lend();
  void takeBack(std::byte* block) noexcept;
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
  std::size_t most_;
  std::size_t lent_ = 0;
  std::size_t remaindersWaiting_ = 0;
};

}  // namespace brontavel::serving
