#include "support/socketPair.hpp"

#include <sys/socket.h>

#include <array>
#include <exception>
#include <stdexcept>

#include "serving/connection.hpp"

namespace brontavel::testing {
namespace {

using local = net::local::stream_protocol;

Awaitable<void> send(local::socket& peer, std::string_view input) {
  auto [ec, written] = co_await net::async_write(peer, net::buffer(input.data(), input.size()), asTuple);
  // The server may end the connection before it has everything; that is its call.
  (void)written;
  if (!ec) peer.shutdown(local::socket::shutdown_send, ec);
}

Awaitable<void> receive(local::socket& peer, Exchange& exchange, std::size_t maxOutput) {
  std::array<char, std::size_t{64} * 1024> block;
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(net::buffer(block), asTuple);
    exchange.output.append(block.data(), n);
    if (ec) co_return;
    if (exchange.output.size() > maxOutput) {
      exchange.truncated = true;
      peer.close(ec);  // the server's next write fails and it lets go
      co_return;
    }
  }
}

void rethrowIfAny(std::exception_ptr const& failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Exchange exchangeOverSocketPair(RouteTable const& routes, std::string_view input, std::size_t maxOutput) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  // The loop's context outlives the loop, whose coroutines point into it.
  serving::LoopContext context{routes};
  net::io_context loop{1};
  serving::Socket server{loop};
  server.assign(tcp::v4(), ends[0]);
  local::socket peer{loop};
  peer.assign(local{}, ends[1]);

  Exchange exchange;
  bool sent = false;
  bool received = false;
  serving::startConnection(std::move(server), context);
  net::co_spawn(loop, send(peer, input), [&](std::exception_ptr const& failure) {
    sent = true;
    rethrowIfAny(failure);
  });
  net::co_spawn(loop, receive(peer, exchange, maxOutput), [&](std::exception_ptr const& failure) {
    received = true;
    rethrowIfAny(failure);
  });
  // Until both sides are done, not until the loop runs dry: the connection's memory give-back
  // keeps a timer for a second or two after it. A connection stuck on nothing leaves the loop
  // with no work once that timer stops, and is still counted open.
  while (!(sent && received && context.openConnections == 0) && loop.run_one() > 0) {
  }
  exchange.serverEnded = context.openConnections == 0;
  return exchange;
}

}  // namespace brontavel::testing
