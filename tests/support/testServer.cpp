/*
 * Runs one server on a background thread for as long as the test process lives. The first
 * serverPort() call builds the static RunningServer, which fills the route table, opens the server
 * on port 0 and starts the thread; later calls only read the port.
 */
#include "support/testServer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "endpoints/downloadHandler.hpp"
#include "endpoints/errorReply.hpp"
#include "endpoints/loopState.hpp"
#include "endpoints/uploadHandler.hpp"
#include "serving/listener.hpp"

namespace brontavel::testing {
namespace {

struct RunningServer {
  std::unique_ptr<serving::Server> server;
  std::thread thread;

  RunningServer() {
    RouteTable routes(notFoundHandler, endpointLoopState());
    addRoute(routes, "/download", downloadHandler);
    addRoute(routes, "/upload", uploadHandler);
    auto opened = serving::openServer(std::move(routes), 0, 4);
    if (!opened.server) throw std::runtime_error(opened.failure);
    server = std::move(opened.server);
    thread = std::thread([this] { serving::runServer(*server); });
  }
  ~RunningServer() {
    // Stop first: join() waits until runServer() returns.
    serving::stopServer(*server);
    thread.join();
  }
};

RunningServer& runningServer() {
  static RunningServer instance;
  return instance;
}

}  // namespace

unsigned short serverPort() { return serving::listeningPort(*runningServer().server); }

}  // namespace brontavel::testing
