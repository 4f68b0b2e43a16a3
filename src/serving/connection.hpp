// One connection: read a request, route it, reply, and again, until either side ends it.
#pragma once

#include "serving/loopContext.hpp"
#include "serving/socket.hpp"

namespace brontavel::serving {

// Serves a new connection for its whole life on the socket's executor, whose loop `context`
// is the context of; the context's routes find its handlers. While it is idle the connection
// is only its socket and one pending wait for bytes: no coroutine, no buffer.
void startConnection(Socket socket, LoopContext& context);

}  // namespace brontavel::serving
