// Apart from the rest: <linux/tcp.h> has the full tcp_info but clashes with the <netinet/tcp.h>
// that Asio includes.
#include "serving/unsentLimit.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "serving/limits.hpp"

namespace brontavel::serving {
namespace {

void setUnsentLimit(int socket, std::size_t bytes) noexcept {
  int const value = static_cast<int>(bytes);
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

}  // namespace

std::size_t unsentLimitFor(std::uint64_t ackedBytes, std::chrono::nanoseconds over) noexcept {
  if (over <= std::chrono::nanoseconds::zero()) return largestUnsentLimit;
  // In floating point: a fast path's bytes times nanoseconds pass 64 bits.
  double const bytes = static_cast<double>(ackedBytes) * std::chrono::duration<double>(unsentQueueTime).count() /
                       std::chrono::duration<double>(over).count();
  return static_cast<std::size_t>(std::clamp(bytes, double{smallestUnsentLimit}, double{largestUnsentLimit}));
}

void startUnsentLimit(int socket, SendRate& rate) noexcept {
  rate = {};
  // A connection keeps the limit an earlier body's rate set: a reader that read that fast and
  // then stops holds what one that stops halfway through a body does.
  int limit = 0;
  socklen_t length = sizeof limit;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, &length) == 0 && limit > 0 &&
      static_cast<std::size_t>(limit) <= largestUnsentLimit) {
    return;
  }
  setUnsentLimit(socket, smallestUnsentLimit);
}

void followRate(int socket, SendRate& rate) noexcept {
  auto const now = std::chrono::steady_clock::now();
  if (rate.at != std::chrono::steady_clock::time_point{} && now - rate.at < unsentQueueTime) return;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
  // The first wait only starts the count: the bytes before it filled the peer's window at
  // whatever speed the path has, read or not.
  if (rate.at != std::chrono::steady_clock::time_point{}) {
    setUnsentLimit(socket, unsentLimitFor(info.tcpi_bytes_acked - rate.ackedBytes, now - rate.at));
  }
  rate = {.ackedBytes = info.tcpi_bytes_acked, .at = now};
}

}  // namespace brontavel::serving
