// The gather lender's contract: at most its number of blocks lent at once, none while a
// remainder waits, and a block taken back lent again.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "serving/memory/blockPool.hpp"
#include "serving/memory/gatherLender.hpp"

namespace brontavel {
namespace {

TEST(GatherLender, LendsAtMostItsBlocksAndNoneWhileARemainderWaits) {
  serving::ThreadBlockCaches caches;
  serving::useThreadBlockCaches(&caches);
  serving::GatherLender lender{3};
  std::vector<std::byte*> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(lender.lend());
    ASSERT_NE(lent.back(), nullptr) << "block " << i;
    lent.back()[serving::gatherBlockSize - 1] = std::byte{1};  // the whole block is there
  }
  EXPECT_EQ(lender.lend(), nullptr) << "a fourth block";
  EXPECT_EQ(lender.lent(), 3u);

  lender.takeBack(lent.back());
  lent.pop_back();
  {
    serving::GatherLender::RemainderWait const waiting{lender};
    EXPECT_TRUE(lender.remainderWaits());
    EXPECT_EQ(lender.lend(), nullptr) << "lent while a remainder waits";
  }
  EXPECT_FALSE(lender.remainderWaits());
  std::byte* again = lender.lend();
  EXPECT_NE(again, nullptr) << "the block taken back is not lent again";
  lent.push_back(again);

  for (std::byte* block : lent) lender.takeBack(block);
  EXPECT_EQ(lender.lent(), 0u);
  caches.gatherBlocks.release();
  serving::useThreadBlockCaches(nullptr);
}

}  // namespace
}  // namespace brontavel
