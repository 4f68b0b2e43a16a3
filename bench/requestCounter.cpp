// A fixed number of small keep-alive requests, for counting what a server spends on each: one
// thread, `connections` connections to 127.0.0.1:`port`, each sending its next request once
// the reply to its last one is in, until `requests` replies have come. A count, not a time,
// so two runs of different lengths differ by exactly the requests between them (bench/requestCost).
//
//   requestCounter PORT CONNECTIONS REQUESTS [TARGET]     TARGET defaults to /download?bytes=1
//
// Prints "replies N bad B": B replies were not a 200 with a Content-Length. Exits 1 on a
// failed connection, or when 120 s pass first.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Connection {
  int fd = -1;
  std::string received;
};

int connectTo(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int const one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the first whole reply in `bytes`, 0 while it is incomplete; `good` says whether
// it was a 200 framed by Content-Length.
std::size_t wholeReply(std::string_view bytes, bool& good) {
  auto const headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  std::string_view const head = bytes.substr(0, headEnd + 2);
  std::size_t length = 0;
  auto const field = head.find("\r\nContent-Length: ");
  good = head.starts_with("HTTP/1.1 200 ") && field != std::string_view::npos;
  if (field != std::string_view::npos) {
    char const* first = head.data() + field + 18;
    std::from_chars(first, head.data() + head.size(), length);
  }
  std::size_t const total = headEnd + 4 + length;
  return bytes.size() >= total ? total : 0;
}

bool sendAll(int fd, std::string_view request) {
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: requestCounter PORT CONNECTIONS REQUESTS [TARGET]\n");
    return 2;
  }
  auto const port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  long const connections = std::atol(argv[2]);
  long const requests = std::atol(argv[3]);
  std::string const target = argc == 5 ? argv[4] : "/download?bytes=1";
  std::string const request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connections < 1 || requests < connections) {
    std::fprintf(stderr, "requestCounter: at least one connection, and a request for each\n");
    return 2;
  }

  int const epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> open(static_cast<std::size_t>(connections));
  long sent = 0;
  long replies = 0;
  long bad = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    open[i].fd = connectTo(port);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (open[i].fd < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, open[i].fd, &event) != 0 || !sendAll(open[i].fd, request)) {
      std::fprintf(stderr, "requestCounter: connection %zu failed\n", i);
      return 1;
    }
    ++sent;
  }

  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<epoll_event> events(open.size());
  char chunk[65536];
  while (replies < requests) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "requestCounter: 120 s passed with %ld replies\n", replies);
      return 1;
    }
    int const ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < ready; ++e) {
      auto& connection = open[events[e].data.u64];
      ssize_t const got = ::recv(connection.fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        std::fprintf(stderr, "requestCounter: a connection ended after %ld replies\n", replies);
        return 1;
      }
      connection.received.append(chunk, static_cast<std::size_t>(got));
      bool good = false;
      while (std::size_t const n = wholeReply(connection.received, good)) {
        connection.received.erase(0, n);
        ++replies;
        if (!good) ++bad;
        if (sent < requests) {
          if (!sendAll(connection.fd, request)) return 1;
          ++sent;
        }
      }
    }
  }
  for (auto& connection : open) ::close(connection.fd);
  std::printf("replies %ld bad %ld\n", replies, bad);
  return 0;
}
