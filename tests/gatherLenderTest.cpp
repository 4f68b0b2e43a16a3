// The gather lender's contract: at most its number of blocks lent at once, none while a
// remainder waits, and a block taken back lent again; per block, the room handed out is joined
// where it lies and any other bytes, even bytes in the block itself, are moved in as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "serving/memory/blockPool.hpp"
#include "serving/memory/gatherLender.hpp"

namespace brontavel {
namespace {

TEST(GatherLender, LendsAtMostItsBlocksAndNoneWhileARemainderWaits) {
  serving::ThreadBlockCaches caches;
  serving::useThreadBlockCaches(&caches);
  serving::GatherLender lender{3};
  std::vector<serving::GatherBlock> lent(4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lender.lend(lent[i])) << "block " << i;
    auto const whole = lent[i].handOut(serving::gatherBlockSize);
    ASSERT_EQ(whole.size(), serving::gatherBlockSize) << "block " << i;
    whole.back() = std::byte{1};  // the whole block is there
  }
  EXPECT_FALSE(lender.lend(lent[3])) << "a fourth block";
  EXPECT_FALSE(lent[3].held());
  EXPECT_TRUE(lender.lend(lent[0])) << "a block held already";
  EXPECT_EQ(lender.lent(), 3u);

  lender.takeBack(lent[2]);
  EXPECT_FALSE(lent[2].held());
  {
    serving::GatherLender::RemainderWait const waiting{lender};
    EXPECT_TRUE(lender.remainderWaits());
    EXPECT_FALSE(lender.lend(lent[2])) << "lent while a remainder waits";
  }
  EXPECT_FALSE(lender.remainderWaits());
  EXPECT_TRUE(lender.lend(lent[2])) << "the block taken back is not lent again";
  EXPECT_EQ(lent[2].joinedBytes(), 0u);

  for (auto& block : lent) lender.takeBack(block);
  EXPECT_EQ(lender.lent(), 0u);
  caches.gatherBlocks.release();
  serving::useThreadBlockCaches(nullptr);
}

// A writer's steps on one block, as offsets into it: `room` asks for a room of that size, a
// write joins `bytes` bytes from `from` (an offset in the block, or foreign bytes when
// negative). Each write checks what the block then holds against the bytes the writer meant.
struct Step {
  std::size_t room = 0;  // 0: no room asked for
  long from = -1;
  std::size_t bytes = 0;
};

struct HandOutCase {
  char const* name;
  std::vector<Step> steps;
};

TEST(GatherLender, JoinsTheRoomHandedOutWhereItLiesAndMovesAnyOtherBytesAsTheyWere) {
  std::vector<HandOutCase> const cases = {
      {"the room handed out, filled", {{100, 0, 100}, {50, 100, 50}}},
      {"a start of the room handed out", {{100, 0, 40}, {0, -1, 30}}},
      {"foreign bytes, with or without a room out", {{0, -1, 64}, {32, -1, 10}, {8, 74, 8}}},
      // An older room overlaps where the bytes go: a move that copied front to back (or a
      // memcpy) would repeat its first bytes.
      {"an older room overlapping where the bytes go", {{100, 0, 100}, {0, 50, 100}}},
      {"bytes just joined, joined again", {{100, 0, 100}, {100, 0, 100}}},
      {"a write beyond the block's room joins what fits",
       {{0, -1, serving::gatherBlockSize - 10}, {0, -1, 20}}},
  };
  serving::ThreadBlockCaches caches;
  serving::useThreadBlockCaches(&caches);
  serving::GatherLender lender{1};
  std::vector<std::byte> foreign(serving::gatherBlockSize);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    serving::GatherBlock block;
    ASSERT_TRUE(lender.lend(block));
    auto const whole = block.handOut(serving::gatherBlockSize);
    ASSERT_FALSE(whole.empty());
    std::byte* const base = whole.data();
    std::iota(reinterpret_cast<unsigned char*>(base), reinterpret_cast<unsigned char*>(base) + whole.size(), 0);
    std::vector<std::byte> expected;
    for (auto const& step : c.steps) {
      std::span<std::byte> room;
      if (step.room > 0) {
        room = block.handOut(step.room);
        ASSERT_EQ(room.data(), base + block.joinedBytes()) << "the room is not right after what is joined";
        for (auto& b : room) b = std::byte{static_cast<unsigned char>(0xA0 + expected.size() % 16)};
      }
      std::span<std::byte const> bytes;
      if (step.from < 0) {
        for (std::size_t i = 0; i < step.bytes; ++i) foreign[i] = std::byte{static_cast<unsigned char>(i * 7 + 3)};
        bytes = {foreign.data(), step.bytes};
      } else {
        bytes = {base + step.from, step.bytes};
      }
      bool const inPlace = !room.empty() && bytes.data() == room.data() && bytes.size() <= room.size();
      EXPECT_EQ(block.isHandedOut(bytes), inPlace);
      std::size_t const fits = std::min(bytes.size(), serving::gatherBlockSize - block.joinedBytes());
      expected.insert(expected.end(), bytes.begin(), bytes.begin() + static_cast<long>(fits));
      EXPECT_EQ(block.join(bytes), fits);
      EXPECT_FALSE(block.isHandedOut(bytes)) << "the room outlives the write";
      auto const joined = block.joined();
      ASSERT_EQ(joined.size(), expected.size());
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), expected.begin())) << "joined bytes differ from those written";
    }
    EXPECT_EQ(block.full(), expected.size() == serving::gatherBlockSize);
    EXPECT_TRUE(block.handOut(serving::gatherBlockSize - block.joinedBytes() + 1).empty()) << "room past the block";
    lender.takeBack(block);
  }
  caches.gatherBlocks.release();
  serving::useThreadBlockCaches(nullptr);
}

}  // namespace
}  // namespace brontavel
