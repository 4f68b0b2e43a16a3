// Bytes a download's window carried that its in-order count leaves out; a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brontavel::client {

// A download phase's streams at one tick, as their kernel counted them.
struct ArrivalTick {
  std::uint64_t segmentBytes = 0;  // data segments received, each at its stream's segment size
  std::uint64_t inOrderBytes = 0;  // bytes TCP has handed over in order
  // Of the interval ending at this tick: segments that arrived out of order, at the same size.
  std::uint64_t outOfOrderBytes = 0;
};

// After a loss the receiving TCP holds every later byte until the lost one comes again, then
// hands them all over at once, in bursts of several times the path's rate. A window whose end
// falls while bytes are held leaves out bytes the path carried inside it; one whose start
// does counts a burst the path carried before it, and the ramp settles just when a loss has
// slowed it. This returns the change of the held bytes from tick `first` to tick `last`, to
// add to the in-order count: the arrivals less the in-order bytes over the window. Arrivals
// are counted in whole segments, which a sender of short ones would inflate, so the change is
// kept within what can be held: the out-of-order arrivals of the `reach` ticks up to each end.
std::int64_t heldBackChange(std::span<ArrivalTick const> ticks, std::size_t first, std::size_t last,
                            std::size_t reach);

}  // namespace brontavel::client
