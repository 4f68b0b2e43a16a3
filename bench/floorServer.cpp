// The floor for serving small requests over loopback, the yardstick the service's CPU per
// request is divided by: one epoll loop per core the service would use (the same count: the
// cores this process may run on), each with its own SO_REUSEPORT listener, level-triggered,
// one recv and one send per readable event, and the same 1-byte keep-alive reply to whatever
// arrived. It assumes one request per recv, as wrk sends them.
//
//   floorServer [--port 18082]
//
// Listens on 127.0.0.1 only; bench/run starts it and stops it by PID (SIGTERM).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "floorCommon.hpp"
#include "serving/listener.hpp"

namespace {

constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
constexpr int eventsPerWait = 64;

void acceptOne(int epoll, int listener) {
  int const fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // another event brings the next one; level-triggered, nothing is lost
  int const one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) ::close(fd);
}

// A reply that does not fit the socket's buffer whole would mean a client that stopped
// reading; such a connection is closed rather than buffered for.
void answer(int fd) {
  char request[4096];
  ssize_t const got = ::recv(fd, request, sizeof request, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0 || ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
    ::close(fd);  // closing also takes it out of the epoll set
  }
}

void serve(int listener) {
  int const epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) return;
  epoll_event ready[eventsPerWait];
  for (;;) {
    int const n = ::epoll_wait(epoll, ready, eventsPerWait, -1);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == listener) {
        acceptOne(epoll, listener);
      } else {
        answer(ready[i].data.fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto const port = brontavel::bench::portArgument(argc, argv, 18082);
  if (!port) {
    std::fputs("usage: floorServer [--port PORT]\n", stderr);
    return 2;
  }
  // Every listener is bound before any loop runs, so a port already taken fails the start.
  std::vector<int> listeners;
  // As many loops as the service has.
  for (unsigned i = 0; i < brontavel::serving::coresAvailable(); ++i) {
    listeners.push_back(brontavel::bench::listenOnLoopback(*port, true));
    if (listeners.back() < 0) {
      std::perror("floorServer: listen");
      return 1;
    }
  }
  std::vector<std::thread> loops;
  loops.reserve(listeners.size());
  for (int listener : listeners) loops.emplace_back(serve, listener);
  for (auto& loop : loops) loop.join();
}
