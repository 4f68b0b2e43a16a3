// A small server of a test's own on a free port of 127.0.0.1, for replies the real one never
// gives: it accepts up to 16 connections, runs `answer` on each in a thread of its own and
// closes the socket once `answer` returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/httpClient.hpp"

namespace brontavel::testing {

class LoopbackServer {
 public:
  using Answer = std::function<void(int fd)>;

  // `receiveTimeout` bounds each wait for the client, so every thread ends and the destructor
  // cannot hang on a client that neither sends nor closes.
  LoopbackServer(Answer answer, std::chrono::seconds receiveTimeout, int backlog = 16)
      : answer_(std::move(answer)), receiveTimeout_(receiveTimeout) {
    listener_ = listenOnLoopback(port_, backlog);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  LoopbackServer(LoopbackServer const&) = delete;
  LoopbackServer& operator=(LoopbackServer const&) = delete;
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  unsigned short port() const { return port_; }

  // The address each accepted connection came from, in the order they came.
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

  // Reads until `pending` holds a whole request head; false if the client closed, failed or
  // timed out first. What follows the head stays in `pending`.
  static bool readHead(int fd, std::string& pending) {
    char block[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      ssize_t const n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) return false;
      pending.append(block, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void acceptAll() {
    for (int accepted = 0; accepted < 16; ++accepted) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int const fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      {
        std::lock_guard lock(mutex_);
        peers_.emplace_back(text);
      }
      timeval timeout{static_cast<time_t>(receiveTimeout_.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      connections_.emplace_back([this, fd] {
        answer_(fd);
        ::close(fd);
      });
    }
  }

  Answer answer_;
  std::chrono::seconds receiveTimeout_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, and it is joined first
  std::mutex mutex_;
  std::vector<std::string> peers_;
};

}  // namespace brontavel::testing
