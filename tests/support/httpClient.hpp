// A deliberately plain HTTP client for black-box tests: raw bytes out, Beast's parser over
// what comes back, and a receive time-out so a misbehaving server fails a test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "serving/beast.hpp"

namespace brontavel::testing {

struct Connection {
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  int fd = -1;
  std::string received;  // bytes read but not yet parsed
};

struct Reply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string head;  // status line and header lines exactly as sent
};

Connection connectTo(unsigned short port, bool overIpv6 = false);

// A listening socket on a free port of 127.0.0.1, for a test's own small servers; throws on
// failure. `port` is set to the port it took.
int listenOnLoopback(unsigned short& port, int backlog = 16);
void sendAll(Connection& connection, std::string_view bytes);
// Like sendAll, for a server that may stop taking bytes: 0 once all of `bytes` is sent, else
// the errno that stopped it (EPIPE or ECONNRESET when the server closed, EAGAIN when it stopped
// reading and the send time-out ran out).
int sendFully(Connection& connection, std::string_view bytes);
// Appends what one recv() returns; 0 at end of stream. Fails the test on time-out.
std::size_t receiveSome(Connection& connection);

// Bytes the kernel holds for the connection that have not been read yet.
std::size_t unreadBytes(Connection const& connection);

// Waits until the server has filled every connection's receive queue: each holds unread bytes
// and none has grown over the last few looks, so the server's sends to them wait. False if
// that has not happened within `within`.
bool waitUntilReceiveQueuesFull(std::span<Connection const> connections, std::chrono::milliseconds within);

// Reads one whole response. `toHead` parses it as the answer to a HEAD request (no body).
Reply readReply(Connection& connection, bool toHead = false);

// True when the server closes the connection (after any bytes it still sends) within the
// receive time-out.
bool closedByServer(Connection& connection);

// Connects, sends `rawRequest`, reads one response.
Reply roundTrip(unsigned short port, std::string_view rawRequest);

std::string getRequest(std::string_view target, std::string_view extraHeaders = "");

// Output of a shell command (for curl).
std::string commandOutput(std::string const& command);

}  // namespace brontavel::testing
