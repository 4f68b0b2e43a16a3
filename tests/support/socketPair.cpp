#include "support/socketPair.hpp"

#include <sys/socket.h>

#include <array>
#include <exception>
#include <stdexcept>

#include "serving/connection.hpp"

namespace brontavel::testing {
namespace {

using local = net::local::stream_protocol;

net::awaitable<void> send(local::socket& peer, std::string_view input) {
  auto [ec, written] = co_await net::async_write(peer, net::buffer(input.data(), input.size()), asTuple);
  // The server may end the connection before it has everything; that is its call.
  (void)written;
  if (!ec) peer.shutdown(local::socket::shutdown_send, ec);
}

net::awaitable<void> receive(local::socket& peer, Exchange& exchange, std::size_t maxOutput) {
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
  net::io_context context{1};
  serving::Socket server{context};
  server.assign(tcp::v4(), ends[0]);
  local::socket peer{context};
  peer.assign(local{}, ends[1]);

  Exchange exchange;
  net::co_spawn(context, serving::serveConnection(std::move(server), routes), [&](std::exception_ptr const& failure) {
    exchange.serverEnded = true;
    rethrowIfAny(failure);
  });
  net::co_spawn(context, send(peer, input), rethrowIfAny);
  net::co_spawn(context, receive(peer, exchange, maxOutput), rethrowIfAny);
  context.run();
  return exchange;
}

}  // namespace brontavel::testing
