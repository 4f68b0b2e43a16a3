/*
 * Estimates how many received bytes TCP was still holding back at a window's end compared with its
 * start.
 */
#include "client/engine/heldBack.hpp"

#include <algorithm>

namespace brontavel::client {

namespace {

// Out-of-order arrivals in the `reach` ticks up to and including `end`.
std::int64_t arrivedOutOfOrder(std::span<ArrivalTick const> ticks, std::size_t end, std::size_t reach) {
  std::uint64_t total = 0;
  // The count stops at tick 0: end 1 with reach 3 sums ticks 0 and 1.
  for (std::size_t i = end + 1 - std::min(reach, end + 1); i <= end; ++i) total += ticks[i].outOfOrderBytes;
  return static_cast<std::int64_t>(total);
}

}  // namespace

std::int64_t heldBackChange(std::span<ArrivalTick const> ticks, std::size_t first, std::size_t last,
                            std::size_t reach) {
  if (first >= last || last >= ticks.size()) return 0;
  ArrivalTick const& from = ticks[first];
  ArrivalTick const& to = ticks[last];
  // Signed, since held bytes can shrink: 1000 arrived and 1200 handed over gives -200.
  auto const change = (static_cast<std::int64_t>(to.segmentBytes) - static_cast<std::int64_t>(from.segmentBytes)) -
                      (static_cast<std::int64_t>(to.inOrderBytes) - static_cast<std::int64_t>(from.inOrderBytes));
  return std::clamp(change, -arrivedOutOfOrder(ticks, first, reach), arrivedOutOfOrder(ticks, last, reach));
}

}  // namespace brontavel::client
