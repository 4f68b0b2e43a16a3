/*
 * Opens loopback sockets, pushes raw bytes through them and parses what comes back into replies. A
 * Connection owns its descriptor and the buffer `received`: receiveSome() appends to it and
 * readReply() takes one response off the front. Bytes past that response stay for the next
 * readReply(), so answers to pipelined requests are read one by one. fail() turns errno into an
 * exception, while sendFully() returns it to the caller.
 */
#include "support/httpClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace brontavel::testing {
namespace {

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error(what + ": " + std::generic_category().message(errno)); }

}  // namespace

Connection::Connection(Connection&& other) noexcept : fd(other.fd), received(std::move(other.received)) {
  // -1 marks a Connection that owns nothing; without it both destructors would close the same
  // descriptor.
  other.fd = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    received = std::move(other.received);
  }
  return *this;
}

Connection::~Connection() {
  if (fd >= 0) ::close(fd);
}

Connection connectTo(unsigned short port, bool overIpv6) {
  Connection connection;
  connection.fd = ::socket(overIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (connection.fd < 0) fail("socket");
  // 20 seconds for each blocking receive or send. When it runs out the call fails with EAGAIN,
  // which receiveSome() and sendAll() throw.
  timeval timeout{20, 0};
  ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  if (overIpv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) fail("connect");
  return connection;
}

int listenOnLoopback(unsigned short& port, int backlog) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  // The port stays 0, so bind() picks a free one and getsockname() then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

void sendAll(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE; a SIGPIPE would end the test process.
    // send() may take only part of the bytes, hence the loop.
    ssize_t const n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int sendFully(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::size_t receiveSome(Connection& connection) {
  std::array<char, 1 << 16> block;
  for (;;) {
    ssize_t const n = ::recv(connection.fd, block.data(), block.size(), 0);
    if (n >= 0) {
      connection.received.append(block.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A reset counts as the end of the stream: a server that closes with unread input may cause
    // one instead of an orderly end.
    if (errno == ECONNRESET) return 0;
    fail("recv");
  }
}

std::size_t unreadBytes(Connection const& connection) {
  int bytes = 0;
  if (::ioctl(connection.fd, FIONREAD, &bytes) != 0) fail("FIONREAD");
  return static_cast<std::size_t>(bytes);
}

bool waitUntilReceiveQueuesFull(std::span<Connection const> connections, std::chrono::milliseconds within) {
  // Unchanged over this many looks 20 ms apart: a queue that still grows grows faster than
  // that over loopback.
  constexpr int steadyLooks = 5;
  // Starting from 0, which never counts as steady, the first look only records sizes. With a
  // connection to watch, success therefore takes at least six looks, about 120 ms.
  std::vector<std::size_t> last(connections.size(), 0);
  auto const deadline = std::chrono::steady_clock::now() + within;
  for (int steady = 0; steady < steadyLooks;) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool unchanged = true;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      std::size_t const now = unreadBytes(connections[i]);
      unchanged = unchanged && now != 0 && now == last[i];
      last[i] = now;
    }
    // One queue that is empty or has changed starts the count again for all of them.
    steady = unchanged ? steady + 1 : 0;
  }
  return true;
}

Reply readReply(Connection& connection, bool toHead) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // A reply to HEAD may announce a length with no body behind it; without skip the parser would
  // wait for those bytes.
  parser.skip(toHead);
  parser.eager(true);
  std::string head;
  for (;;) {
    if (!connection.received.empty()) {
      beast::error_code ec;
      std::size_t const used = parser.put(net::buffer(connection.received), ec);
      // The head must be copied before the erase below. The parser takes no bytes until the head
      // is complete, so `received` still begins at the status line here.
      if (head.empty() && parser.is_header_done()) head = connection.received.substr(0, connection.received.find("\r\n\r\n") + 4);
      connection.received.erase(0, used);
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more) throw std::runtime_error("bad response: " + ec.message());
      // After progress, parse what is left before blocking in recv(): the rest of the response may
      // already be in the buffer.
      if (used > 0) continue;
    }
    if (receiveSome(connection) == 0) {
      beast::error_code ec;
      // A response with neither a length nor chunked coding ends when the connection does, and
      // put_eof() completes it. One cut off earlier is reported as an error.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) throw std::runtime_error("connection closed mid-response");
      break;
    }
  }
  auto message = parser.release();
  Reply reply;
  reply.status = message.result_int();
  reply.headers = message.base();
  reply.body = std::move(message.body());
  reply.head = head;
  return reply;
}

bool closedByServer(Connection& connection) {
  // Gives up after 64 MiB, so a server that keeps sending cannot hold the test forever. Silence
  // until the time-out throws from receiveSome() and does not return false.
  for (std::size_t total = 0; total < (64u << 20);) {
    std::size_t const n = receiveSome(connection);
    if (n == 0) return true;
    total += n;
  }
  return false;
}

Reply roundTrip(unsigned short port, std::string_view rawRequest) {
  auto connection = connectTo(port);
  sendAll(connection, rawRequest);
  return readReply(connection, rawRequest.starts_with("HEAD "));
}

std::string getRequest(std::string_view target, std::string_view extraHeaders) {
  std::string request = "GET ";
  // `extraHeaders` must end each line with CRLF, as the blank line is added straight after it.
  request.append(target).append(" HTTP/1.1\r\nHost: localhost\r\n").append(extraHeaders).append("\r\n");
  return request;
}

std::string commandOutput(std::string const& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) fail("popen");
  std::array<char, 4096> block;
  // Reads to end of file before pclose(), so a command with much output does not block on a full
  // pipe.
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), pipe)) > 0;) output.append(block.data(), n);
  ::pclose(pipe);
  return output;
}

}  // namespace brontavel::testing
