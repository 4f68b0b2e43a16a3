// How much a download's socket may hold that it has not sent yet (TCP_NOTSENT_LOWAT): what the
// connection's own rate moves in unsentQueueTime, as the responsiveness draft asks of test
// servers. Without it the kernel grows the send buffer of a reader that never reads to its
// maximum and fills it: 4 MiB of kernel memory each, from the memory every program on the
// host shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brontavel::serving {

// A body's rate as the kernel counts it: the bytes the peer acknowledged, and when.
struct SendRate {
  std::uint64_t ackedBytes = 0;
  std::chrono::steady_clock::time_point at{};
};

// The limit for `ackedBytes` acknowledged over `over`: their rate times unsentQueueTime,
// within smallestUnsentLimit and largestUnsentLimit (limits.hpp).
std::size_t unsentLimitFor(std::uint64_t ackedBytes, std::chrono::nanoseconds over) noexcept;

// At the start of a body that may fill its socket: the count of its rate starts, and a
// connection with no limit yet gets the smallest, since nothing shows how fast the peer takes
// it (a getsockopt, and a setsockopt on a connection's first such body).
void startUnsentLimit(int socket, SendRate& rate) noexcept;

// Before a wait for a socket this body filled: once the rate has been counted over
// unsentQueueTime, the limit follows it (two system calls then, none before).
void followRate(int socket, SendRate& rate) noexcept;

}  // namespace brontavel::serving
