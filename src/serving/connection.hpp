// One connection: read a request, route it, reply, and again, until either side ends it.
#pragma once

#include "serving/routing.hpp"

namespace brontavel::serving {

net::awaitable<void> serveConnection(tcp::socket socket, RouteTable const& routes);

}  // namespace brontavel::serving
