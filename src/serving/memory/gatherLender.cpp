#include "serving/memory/gatherLender.hpp"

#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

std::byte* GatherLender::lend() {
  if (lent_ == most_ || remainderWaits()) return nullptr;
  auto* block = static_cast<std::byte*>(takeBlock(gatherBlockSize));
  ++lent_;
  return block;
}

void GatherLender::takeBack(std::byte* block) noexcept {
  giveBackBlock(block, gatherBlockSize);
  --lent_;
}

}  // namespace brontavel::serving
