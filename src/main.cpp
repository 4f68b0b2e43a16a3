// Brontavel: an HTTP/1.1 service that clients measure their network throughput against.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "endpoints/downloadHandler.hpp"
#include "endpoints/errorReply.hpp"
#include "endpoints/loopState.hpp"
#include "endpoints/uploadHandler.hpp"
#include "serving/listener.hpp"

namespace {

constexpr unsigned short port = 8080;

// Many clients with several streams each: allow as many descriptors as the host lets us.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void printBanner() {
  std::printf("Brontavel server starting on http://localhost:%u\n", static_cast<unsigned>(port));
  std::printf("Download endpoint: GET /download?bytes=<size>\n");
  std::printf("Upload endpoint: POST /upload\n");
  // Seen at once even when standard output is a pipe.
  std::fflush(stdout);
}

}  // namespace

int main() {
  // A peer that leaves mid-write must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();

  brontavel::RouteTable routes(brontavel::notFoundHandler, brontavel::endpointLoopState());
  brontavel::addRoute(routes, "/download", brontavel::downloadHandler);
  brontavel::addRoute(routes, "/upload", brontavel::uploadHandler);

  printBanner();
  auto const end = brontavel::serving::serve(std::move(routes), port);
  // Asked to stop: a clean stop for systemd, whose Restart=on-failure then leaves it stopped.
  if (end.stopped) return 0;
  std::printf("Server error: %s\n", end.failure.c_str());
  std::fflush(stdout);
  // Non-zero, so supervisors and scripts see that serving failed.
  return 1;
}
