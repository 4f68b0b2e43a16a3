// benchClient: the project's loopback load client.
//
//   download   K keep-alive connections, each GETs N-byte bodies in a loop
//   upload     K keep-alive connections, each POSTs N-byte bodies (Content-Length or chunked)
//   concurrent the many-connection download load (defaults: 5000 connections, 1 MiB, 10 s)
//   idle       opens K connections in waves, one small request each, then holds them idle
//
// Plain POSIX sockets and epoll, a few threads. Every loop is bounded by a deadline and a
// count. Each run ends with one machine-readable line that starts with "RESULT".
//
// Only loopback addresses are accepted. The modes live in loadEngine.cpp and idleLoad.cpp, the
// options in clientSetup.cpp, the verdict on response heads in responseHead.cpp.

#include <csignal>

#include "clientSetup.hpp"
#include "idleLoad.hpp"
#include "loadEngine.hpp"

int main(int argc, char** argv) {
  bench::Options const o = bench::parseOptions(argc, argv);
  bench::raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  if (o.mode == "idle") return bench::runIdle(o);
  return bench::runLoad(o);
}
