// One connection: read a request, route it, reply, and again, until either side ends it.
#pragma once

#include <memory>

#include "serving/http/routing.hpp"

namespace brontavel::serving {

// Serves a new connection for its whole life on the socket's executor. While it is idle the
// connection is only its socket and one pending wait for bytes: no coroutine, no buffer.
void startConnection(Socket socket, RouteTable const& routes);

// The same as one coroutine that ends with the connection, for running it in a test.
net::awaitable<void> serveConnection(Socket socket, RouteTable const& routes);

}  // namespace brontavel::serving
