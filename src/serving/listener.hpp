// The listener: one accepting socket, and a pool of serving threads that own the connections.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serving/http/routing.hpp"
#include "serving/loopContext.hpp"

namespace brontavel::serving {

struct Server {
  explicit Server(RouteTable routes) : routes(std::move(routes)) {}
  // Declared before `contexts`, which refer to it.
  RouteTable routes;
  // Each loop's context, declared before `loops` so it outlives them: the coroutines a loop
  // destroys as it goes point into theirs.
  std::vector<std::unique_ptr<LoopContext>> contexts;
  // One event loop per serving thread; a connection lives on one loop for its whole life, so
  // its handlers always run on the same thread.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::unique_ptr<tcp::acceptor> acceptor;
};

struct OpenedServer {
  std::unique_ptr<Server> server;  // null on failure
  std::string failure;
};

// The cores this process may run on, one serving loop each: under an affinity mask (systemd's
// CPUAffinity=, taskset) more loops than cores would only take turns on them.
unsigned coresAvailable();

// Listens on every local address (IPv6 and IPv4 on one socket where the host has IPv6) at
// `port`, 0 for any free one. `threads` 0 means coresAvailable().
OpenedServer openServer(RouteTable routes, unsigned short port, unsigned threads = 0);

unsigned short listeningPort(Server const& server);

// Serves until accepting fails for good or stopServer is called; returns why it ended.
std::string runServer(Server& server);

// Safe from any thread.
void stopServer(Server& server);

// How serve() ended: stopped by SIGTERM or SIGINT, or a failure and its text.
struct ServeEnd {
  bool stopped = false;
  std::string failure;
};

// openServer and runServer, until SIGTERM or SIGINT stops it or serving fails.
ServeEnd serve(RouteTable routes, unsigned short port);

}  // namespace brontavel::serving
