#include "serving/memory/gatherLender.hpp"

#include <algorithm>
#include <cstring>

#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

std::span<std::byte> GatherBlock::handOut(std::size_t bytes) noexcept {
  if (!held() || bytes == 0 || bytes > gatherBlockSize - joined_) return {};
  handedOut_ = bytes;
  return {block_ + joined_, bytes};
}

bool GatherBlock::isHandedOut(std::span<std::byte const> bytes) const noexcept {
  return handedOut_ > 0 && bytes.data() == block_ + joined_ && bytes.size() <= handedOut_;
}

std::size_t GatherBlock::join(std::span<std::byte const> bytes) noexcept {
  std::size_t const n = std::min(bytes.size(), gatherBlockSize - joined_);
  if (!isHandedOut(bytes) && n > 0) std::memmove(block_ + joined_, bytes.data(), n);
  joined_ += n;
  handedOut_ = 0;
  return n;
}

bool GatherLender::lend(GatherBlock& gather) {
  if (gather.held()) return true;
  if (lent_ == most_ || remainderWaits()) return false;
  gather.block_ = static_cast<std::byte*>(takeBlock(gatherBlockSize));
  gather.emptied();
  ++lent_;
  return true;
}

void GatherLender::takeBack(GatherBlock& gather) noexcept {
  if (!gather.held()) return;
  giveBackBlock(gather.block_, gatherBlockSize);
  gather.block_ = nullptr;
  gather.emptied();
  --lent_;
}

}  // namespace brontavel::serving
