// One request and its answer over a keep-alive connection: Beast serializes the request and
// parses the reply; these functions add the checks that make a figure trustworthy (status,
// declared length, exact byte count) and count body bytes as they move.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/wire/asio.hpp"
#include "client/wire/target.hpp"
#include "client/wire/tls.hpp"

namespace brontavel::client {

// An exchange in which no byte moves for this long fails.
constexpr std::chrono::seconds stallTimeout{15};

// What went wrong, in words for the one error line; empty when nothing did.
struct Failure {
  std::string what;
  beast::error_code code;  // the I/O error behind it, if any
  explicit operator bool() const { return !what.empty(); }
};

// Unsent bytes a load connection may hold (TCP_NOTSENT_LOWAT), as the responsiveness draft
// advises: its throughput times 5 ms, so a sender wakes no more often than it must and
// nothing waits in the socket long. The throughput is what the socket took over each 100 ms
// of an upload; the option is set again only when that is off by a quarter or more, so most
// writes cost no system call.
struct UnsentLimit {
  int bytes = 0;  // 0: the connection is not limited here
  Clock::time_point since{};  // the window being judged began here
  std::uint64_t taken = 0;    // bytes the socket took since then
};

// Limits `fd`'s unsent bytes to `bytes`, the starting point that uploads then adapt.
void limitUnsent(int fd, UnsentLimit& limit, int bytes);

// What one connection keeps between its exchanges: unparsed bytes, whether it ends, its deadline.
struct ConnectionState {
  beast::flat_buffer bytes;  // read from the socket but not yet parsed
  // The last reply ends the connection (Connection: close, or HTTP/1.0 without keep-alive):
  // the next request needs a new one.
  bool closing = false;
  // The phase the connection belongs to ends here, grace included: no operation outlasts it.
  Clock::time_point deadline = Clock::time_point::max();
  UnsentLimit unsent;
};

using Endpoints = std::vector<tcp::endpoint>;

enum class Family { any, v4, v6 };

// How this side opens a connection: the server's addresses, tried in order, and where asked
// the source address and the network device every connection leaves from; for an https://
// server, TLS over each connection, with the host its certificate must name.
struct Dialer {
  Endpoints endpoints;
  std::optional<net::ip::address> source;
  std::string device;
  TlsTrust trust;
  std::string tlsHost;  // empty: plain TCP
};

// `dialer` aimed at `target`: TLS to its host if it is an https:// URL, plain TCP if not.
Dialer dialerFor(Dialer dialer, Target const& target);

// What opening a connection took, each part apart, as a foreign probe records them.
struct ConnectTimes {
  double tcpMs = 0;                  // socket open to the TCP handshake's end
  std::optional<double> tlsMs;       // the TLS handshake after it; none over plain TCP
  // The round trips that TLS version's full handshake takes before data can flow: 1 for
  // TLS 1.3, 2 before it. The draft's TLS term is the handshake's time over them.
  int tlsRoundTrips = 0;
};

// Resolved once before measuring, so no connect time includes a name look-up; only addresses
// of `family`, unless it is any. A name server that does not answer fails after `bound`, and
// `stop` ends the wait within a tenth of a second, with no failure and no endpoints: the
// look-up itself cannot be cut, so it is left to finish on a thread of its own.
net::awaitable<Failure> resolve(Target const& target, Family family, Endpoints& endpoints,
                                std::chrono::seconds bound, std::atomic<bool> const& stop);

// Connects to the first endpoint that answers, bounded by `timeout` and by `deadline`. A
// source address or device that cannot be used fails at once, whatever endpoints are left.
// For an https:// server the TLS handshake follows, bounded by stallTimeout and `deadline`;
// a certificate refused is a failure naming OpenSSL's reason. `times`, if given, is told how
// long each part took.
net::awaitable<Failure> connectStream(Stream& stream, Dialer const& dialer, std::chrono::milliseconds timeout,
                                      Clock::time_point deadline = Clock::time_point::max(),
                                      ConnectTimes* times = nullptr);

// Counts body bytes as they arrive: into the connection's own total and a shared one; and
// the replies that passed their checks (a download's head, an upload's confirmation).
// An upload also counts the body bytes it has handed to the socket.
struct ByteCounter {
  std::atomic<std::uint64_t>* shared = nullptr;
  std::atomic<int>* checkedReplies = nullptr;
  std::atomic<std::uint64_t>* handed = nullptr;
  std::uint64_t own = 0;
  void add(std::uint64_t n) {
    own += n;
    if (shared != nullptr) shared->fetch_add(n, std::memory_order_relaxed);
  }
  void handedOver(std::uint64_t n) {
    if (handed != nullptr) handed->fetch_add(n, std::memory_order_relaxed);
  }
  void replyChecked() {
    if (checkedReplies != nullptr) checkedReplies->fetch_add(1, std::memory_order_relaxed);
  }
};

// GET {base}/download?bytes=N and read exactly N body bytes, discarding them. A reply with
// another status, another declared length, or a body that ends early or runs long fails.
net::awaitable<Failure> download(Stream& stream, ConnectionState& connection, Target const& target,
                                 std::uint64_t bytes, ByteCounter& counter);

// POST {base}/upload with a Content-Length body of `bytes`, cycling through `pattern`,
// then read the confirmation. A reply that comes while the body is still going out ends the
// sending and is read: its status is the failure. `confirmed` is told of the body once the
// server has confirmed it (what moved before that is the kernel's to say: tcpInfo.hpp).
net::awaitable<Failure> upload(Stream& stream, ConnectionState& connection, Target const& target,
                               std::uint64_t bytes, std::span<char const> pattern,
                               ByteCounter& confirmed);

// Random bytes made once, so nothing on the path can compress an upload.
std::span<char const> uploadPattern();

}  // namespace brontavel::client
