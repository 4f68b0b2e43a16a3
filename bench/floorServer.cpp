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
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
constexpr int eventsPerWait = 64;

// As the service counts its serving loops: under an affinity mask more loops than cores would
// only take turns on them.
unsigned coresAvailable() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int listenOn(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int const one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  std::uint16_t port = 18082;
  if (argc == 3 && std::string_view(argv[1]) == "--port") {
    std::string_view const value(argv[2]);
    auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size()) argc = 0;
  }
  if (argc != 1 && argc != 3) {
    std::fputs("usage: floorServer [--port PORT]\n", stderr);
    return 2;
  }
  // Every listener is bound before any loop runs, so a port already taken fails the start.
  std::vector<int> listeners;
  for (unsigned i = 0; i < coresAvailable(); ++i) {
    listeners.push_back(listenOn(port));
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
