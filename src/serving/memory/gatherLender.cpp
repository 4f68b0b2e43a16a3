/*
 * Joins response writes into lent blocks and counts the blocks out against a cap.
 */
#include "serving/memory/gatherLender.hpp"

#include <algorithm>
#include <cstring>

#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

std::size_t GatherBlock::join(std::span<std::byte const> bytes) noexcept {
  // Needs a held block; without one the copy below would go to null.
  std::size_t const n = std::min(bytes.size(), gatherBlockSize - joined_);
  if (!isHandedOut(bytes) && n > 0) std::memmove(block_ + joined_, bytes.data(), n);
  joined_ += static_cast<std::uint32_t>(n);
  handedOut_ = 0;
  return n;
}

bool GatherLender::lend(GatherBlock& gather) {
  if (gather.held()) return true;
  if (lent_ == most_ || remainderWaits()) return false;
  gather.block_ = static_cast<std::byte*>(takeBlock(gatherBlockSize));
  gather.emptied();
  // Counted last, so a throw from takeBlock leaves lent_ unchanged.
  ++lent_;
  return true;
}

void GatherLender::giveBack(GatherBlock& gather) noexcept {
  giveBackBlock(gather.block_, gatherBlockSize);
  gather.block_ = nullptr;
  gather.emptied();
  // takeBack checks held() first, so a repeated return cannot lower this twice.
  --lent_;
}

}  // namespace brontavel::serving
