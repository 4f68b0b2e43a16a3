// The floor for sending fresh bytes over loopback, the yardstick the service's download CPU per
// GB is divided by: the service's own generator fills a 1 MiB buffer, which goes out in one
// send, one thread per connection. It speaks just enough HTTP/1.1 for benchClient's downloads
// (`GET /download?bytes=N`, keep-alive), so the load client is the same as the service's.
//
//   floorSender [--port 18081]
//
// Listens on 127.0.0.1 only; bench/run starts it and stops it by PID (SIGTERM).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoints/generator.hpp"
#include "floorCommon.hpp"

namespace {

// 1 MiB sends fit this machine's L2 and cost the least per byte; 64 KiB sends cost about 1.8 ×
// as much, 4 MiB sends more than 1 MiB (bench/README.md, "The floors").
constexpr std::size_t sendBytes = std::size_t{1} << 20;
constexpr std::size_t headLimit = 8192;

// Sends all of `bytes`; a blocking socket takes a 1 MiB send in one call unless interrupted.
bool sendAll(int fd, char const* bytes, std::size_t size, int flags) {
  while (size > 0) {
    ssize_t const sent = ::send(fd, bytes, size, flags | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The N of `bytes=N` in the request line, or -1: all the parsing this yardstick needs.
std::int64_t requestedBytes(std::string_view head) {
  std::string_view const line = head.substr(0, head.find("\r\n"));
  std::size_t const at = line.find("bytes=");
  if (at == std::string_view::npos) return -1;
  std::string_view const digits = line.substr(at + 6);
  std::int64_t n = -1;
  auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end == digits.data()) return -1;
  return n;
}

bool sendBody(int fd, brontavel::Generator& generator, std::vector<std::byte>& buffer, std::int64_t bytes) {
  auto remaining = static_cast<std::size_t>(bytes);
  while (remaining > 0) {
    std::size_t const n = std::min(remaining, buffer.size());
    brontavel::fill(generator, std::span<std::byte>(buffer.data(), n));
    if (!sendAll(fd, reinterpret_cast<char const*>(buffer.data()), n, 0)) return false;
    remaining -= n;
  }
  return true;
}

// One connection, request after request until the client closes or a send fails. The client
// never pipelines, so bytes past a head are the next request's start and are kept for it.
void serveConnection(int fd, std::int64_t seed) {
  brontavel::Generator generator = brontavel::seededGenerator(seed);
  std::vector<std::byte> buffer(sendBytes);
  char head[headLimit];
  std::size_t held = 0;
  for (;;) {
    std::string_view const text(head, held);
    std::size_t const end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (held == sizeof head) break;
      ssize_t const got = ::recv(fd, head + held, sizeof head - held, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      held += static_cast<std::size_t>(got);
      continue;
    }
    std::int64_t const bytes = requestedBytes(text.substr(0, end));
    if (bytes < 0) break;
    char reply[96];
    int const length = std::snprintf(reply, sizeof reply, "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n",
                                     static_cast<long long>(bytes));
    if (!sendAll(fd, reply, static_cast<std::size_t>(length), MSG_MORE)) break;
    if (!sendBody(fd, generator, buffer, bytes)) break;
    held -= end + 4;
    std::memmove(head, head + end + 4, held);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  auto const port = brontavel::bench::portArgument(argc, argv, 18081);
  if (!port) {
    std::fputs("usage: floorSender [--port PORT]\n", stderr);
    return 2;
  }
  int const listener = brontavel::bench::listenOnLoopback(*port, false);
  if (listener < 0) {
    std::perror("floorSender: listen");
    return 1;
  }
  for (std::int64_t connection = 1;; ++connection) {
    int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("floorSender: accept");
      return 1;
    }
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, fd, connection).detach();
  }
}
