#include "serving/listener.hpp"

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <tuple>

#include "serving/memory/blockPool.hpp"
#include "serving/connection.hpp"
#include "serving/loopContext.hpp"

namespace brontavel::serving {
namespace {

using namespace std::chrono_literals;

constexpr auto firstAcceptPause = 5ms;
constexpr auto longestAcceptPause = 1000ms;

// Failures that say nothing about the listening socket itself (descriptor or memory
// exhaustion, a connection that died in the queue): worth trying again after a pause.
bool isTemporaryAcceptFailure(beast::error_code ec) {
  if (ec.category() != net::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string formatPause(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

void logAcceptRetry(beast::error_code ec, std::chrono::milliseconds pause) {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s http: Accept error: %s; retrying in %s\n", stamp, ec.message().c_str(),
               formatPause(pause).c_str());
}

std::string endpointText(tcp::endpoint const& endpoint) {
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

beast::error_code listenOn(tcp::acceptor& acceptor, tcp::endpoint const& endpoint, std::string& step) {
  beast::error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  step = "setsockopt";
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) return ec;
  // Lets a restarted server bind while old connections sit in TIME_WAIT. Never SO_REUSEPORT:
  // a second instance must fail to bind, not silently share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  step = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  step = "listen";
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

struct Accepted {
  beast::error_code ec;
  Socket socket;
  bool caughtUp;  // the backlog was empty, so it was waited for
};

// The next connection: taken at once while the backlog holds one, so a burst of connections
// is accepted in one go rather than one per pass of this thread's loop, which the thread's own
// connections may keep busy; otherwise waited for.
Awaitable<Accepted> nextConnection(tcp::acceptor& acceptor, net::io_context& loop) {
  beast::error_code ec;
  Socket socket{acceptor.accept(loop, ec)};
  if (ec != net::error::would_block && ec != net::error::try_again) co_return Accepted{ec, std::move(socket), false};
  auto [waitEc, waited] = co_await acceptor.async_accept(loop, asTuple);
  co_return Accepted{waitEc, Socket{std::move(waited)}, true};
}

Awaitable<std::string> acceptConnections(Server& server) {
  auto& acceptor = *server.acceptor;
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  net::steady_timer pauseTimer{acceptor.get_executor()};
  std::chrono::milliseconds pause = firstAcceptPause;
  std::size_t nextLoop = 0;
  for (;;) {
    auto& loop = *server.loops[nextLoop];
    auto& context = *server.contexts[nextLoop];
    auto [acceptEc, socket, caughtUp] = co_await nextConnection(acceptor, loop);
    ec = acceptEc;
    if (!ec) {
      // Out of descriptors, one that frees (a connection of an earlier load ending) lets one
      // queued connection in, which is served like any; the pauses start again from the
      // shortest only once the backlog is empty, not at each such one.
      if (caughtUp) pause = firstAcceptPause;
      // Started on its own loop's thread, which owns it from here on.
      net::post(loop, [socket = std::move(socket), &context]() mutable {
        startConnection(std::move(socket), context);
      });
      nextLoop = (nextLoop + 1) % server.loops.size();
      continue;
    }
    if (!isTemporaryAcceptFailure(ec)) co_return "accept: " + ec.message();
    logAcceptRetry(ec, pause);
    pauseTimer.expires_after(pause);
    co_await pauseTimer.async_wait(asTuple);
    pause = std::min(pause * 2, std::chrono::milliseconds{longestAcceptPause});
  }
}

}  // namespace

unsigned coresAvailable() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

OpenedServer openServer(RouteTable routes, unsigned short port, unsigned threads) {
  if (threads == 0) threads = coresAvailable();
  prepareHeapForServing();
  auto server = std::make_unique<Server>(std::move(routes));
  try {
    for (unsigned i = 0; i < threads; ++i) {
      server->contexts.push_back(std::make_unique<LoopContext>(server->routes));
      server->loops.push_back(std::make_unique<net::io_context>(1));
      server->keepRunning.push_back(net::make_work_guard(*server->loops.back()));
      // A loop sets up its epoll and wake-up descriptors for its first socket. Have that happen
      // now, not on an accept when descriptors may have run out.
      Socket{*server->loops.back()};
    }
  } catch (std::system_error const& e) {
    return {nullptr, std::string{"start serving threads: "} + e.what()};
  }
  server->acceptor = std::make_unique<tcp::acceptor>(*server->loops.front());

  std::string step;
  tcp::endpoint endpoint{tcp::v6(), port};
  auto ec = listenOn(*server->acceptor, endpoint, step);
  if (ec == net::error::address_family_not_supported && step == "socket") {
    endpoint = tcp::endpoint{tcp::v4(), port};
    ec = listenOn(*server->acceptor, endpoint, step);
  }
  if (ec) return {nullptr, "listen tcp " + endpointText(endpoint) + ": " + step + ": " + ec.message()};
  return {std::move(server), {}};
}

unsigned short listeningPort(Server const& server) {
  beast::error_code ec;
  return server.acceptor->local_endpoint(ec).port();
}

std::string runServer(Server& server) {
  std::string failure = "server stopped";
  net::co_spawn(*server.loops.front(), acceptConnections(server),
                [&](std::exception_ptr const& thrown, std::string text) {
                  failure = thrown ? "accept loop failed" : std::move(text);
                  stopServer(server);
                });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < server.loops.size(); ++i) {
    threads.emplace_back([&loop = *server.loops[i], &context = *server.contexts[i]] { runServingLoop(loop, context); });
  }
  runServingLoop(*server.loops.front(), *server.contexts.front());
  for (auto& thread : threads) thread.join();
  return failure;
}

void stopServer(Server& server) {
  for (auto& loop : server.loops) loop->stop();
}

ServeEnd serve(RouteTable routes, unsigned short port) {
  auto opened = openServer(std::move(routes), port);
  if (!opened.server) return {false, opened.failure};
  Server& server = *opened.server;
  // Handled rather than left to their default action, which a PID namespace's init (the
  // service alone in a container) never gets: `podman stop` would wait 10 s, then kill.
  net::signal_set stops(*server.loops.front(), SIGTERM, SIGINT);
  bool stopped = false;
  stops.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    stopped = true;
    stopServer(server);
  });
  std::string failure = runServer(server);
  if (stopped) return {true, {}};
  return {false, std::move(failure)};
}

}  // namespace brontavel::serving
