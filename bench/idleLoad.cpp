/*
 * Opens the requested number of keep-alive connections, proves each with one small request, then
 * holds them open without traffic until a signal or the hold time ends the run. It is
 * single-threaded and uses blocking sockets: a wave of requests is sent first and its responses
 * are read afterwards. A READY line marks the start of the hold, so that another process can
 * measure in the meantime. At the end each held socket is probed for a close or stray data before
 * the RESULT line is printed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "idleLoad.hpp"
#include "responseHead.hpp"

namespace bench {
namespace {

// Reads one whole response on a blocking socket (its receive timeout bounds each wait).
bool readSmallResponse(int fd, std::uint64_t expectBytes, bool checkLength) {
  // Gathers the head across reads until its blank line, then only counts body bytes. Succeeds when
  // exactly Content-Length bytes have come; an end of stream, a timeout or one byte too many is a
  // failure.
  std::string head;
  char buf[64 * 1024];
  std::uint64_t bodyGot = 0;
  Head parsed;
  bool inBody = false;
  for (int reads = 0; reads < 10000; ++reads) {
    ssize_t const n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::size_t used = 0;
    if (!inBody) {
      std::size_t const old = head.size();
      head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), maxHeadBytes - old));
      // Starts three bytes back, because the four-byte terminator may be split between two reads.
      auto const end = head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (end == std::string::npos) {
        if (head.size() >= maxHeadBytes) return false;
        continue;
      }
      // How much of this read belonged to the head. For a 40-byte head and a 1-byte body in one
      // read, old is 0, end is 36, used is 40, and 41 - 40 leaves 1 body byte.
      used = end + 4 - old;
      head.resize(end + 4);
      parsed = parseHead(head);
      // A response that announces a close is refused too, since such a connection could not be
      // held idle.
      if (!parsed.ok || parsed.close || (checkLength && parsed.contentLength != expectBytes)) return false;
      inBody = true;
    }
    bodyGot += static_cast<std::size_t>(n) - used;
    if (bodyGot > parsed.contentLength) return false;
    if (bodyGot == parsed.contentLength) return true;
  }
  return false;
}

}  // namespace

int runIdle(Options const& o) {
  // Blocked from the start, as sigwait requires. A stop signal that arrives while connections are
  // still being opened stays pending and ends the hold at once, instead of killing the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGALRM);  // the end of --hold
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string const hostHeader = o.host == "::1" ? "[::1]" : o.host;
  std::string const request = "GET " + o.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(o.port) + "\r\n\r\n";
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(o.conns));
  std::uint64_t failed = 0;
  auto const start = Clock::now();
  // A failed connection counts towards conns and is not retried, so the loop ends even when the
  // server refuses them all. The 120 s limit is tested between waves.
  while (static_cast<int>(held.size()) + static_cast<int>(failed) < o.conns && secondsSince(start) < 120) {
    int const wave = std::min<int>(o.wave, o.conns - static_cast<int>(held.size()) - static_cast<int>(failed));
    std::vector<int> fresh;
    for (int i = 0; i < wave; ++i) {
      int const fd = connectTo(o, false);
      if (fd < 0) {
        ++failed;
        continue;
      }
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ++failed;
        closeAbortive(fd);
        continue;
      }
      fresh.push_back(fd);
    }
    for (int fd : fresh) {
      if (readSmallResponse(fd, o.bytes, o.expectLength)) {
        held.push_back(fd);
      } else {
        ++failed;
        closeAbortive(fd);
      }
    }
  }
  double const openSeconds = secondsSince(start);
  std::printf("READY held=%zu failed=%llu open_seconds=%.2f\n", held.size(), static_cast<unsigned long long>(failed),
              openSeconds);
  // A reader on a pipe would otherwise not see READY until the run is over.
  std::fflush(stdout);

  int got = SIGALRM;
  // alarm() takes whole seconds, so a hold of 0.5 becomes 1. A hold of 0 skips the wait, because
  // alarm(0) sets no timer and sigwait would have nothing to end it.
  auto const holdSeconds = static_cast<unsigned>(std::ceil(o.hold));
  if (holdSeconds > 0) {
    alarm(holdSeconds);
    if (sigwait(&stopSignals, &got) != 0) got = SIGALRM;
    alarm(0);
  }
  double const heldSeconds = secondsSince(start) - openSeconds;

  std::uint64_t closedByServer = 0, unexpected = 0;
  for (int fd : held) {
    char byte;
    // Peeks without waiting: 0 means the server closed, EAGAIN means the connection is open and
    // quiet, and another error such as a reset counts as closed.
    ssize_t const n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closedByServer;
    else if (n > 0) ++unexpected;
  }
  for (int fd : held) closeAbortive(fd);
  std::printf("RESULT mode=idle conns=%d held=%zu failed=%llu closed_by_server=%llu unexpected_data=%llu "
              "open_seconds=%.3f held_seconds=%.3f ended_by=%s\n",
              o.conns, held.size(), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(closedByServer), static_cast<unsigned long long>(unexpected), openSeconds,
              heldSeconds, got != SIGALRM ? "signal" : "timeout");
  std::fflush(stdout);
  return held.empty() ? 1 : 0;
}

}  // namespace bench
