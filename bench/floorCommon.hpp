// What the two floor programs share: their command line and their listening socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brontavel::bench {

// `--port PORT` or nothing (`defaultPort`); nullopt for any other command line.
inline std::optional<std::uint16_t> portArgument(int argc, char** argv, std::uint16_t defaultPort) {
  if (argc == 1) return defaultPort;
  if (argc != 3 || std::string_view(argv[1]) != "--port") return std::nullopt;
  std::string_view const value(argv[2]);
  std::uint16_t port = 0;
  auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return port;
}

// A listening socket on 127.0.0.1:`port`, or -1. `perLoop`: non-blocking, and one of several
// on the port (SO_REUSEPORT), one for each epoll loop.
inline int listenOnLoopback(std::uint16_t port, bool perLoop) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (perLoop ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int const one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (perLoop) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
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

}  // namespace brontavel::bench
