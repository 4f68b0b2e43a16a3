// What every mode of the load client shares: its options, its limits, and the plain
// system-call helpers it connects and counts with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t recvSize = 1 << 20;       // every recv() asks for 1 MiB
constexpr std::size_t maxHeadBytes = std::size_t{16} * 1024;  // a longer response head is counted bad
constexpr std::uint64_t defaultMaxReconnects = 1000;         // per connection
constexpr std::uint64_t defaultMaxResponses = 100'000'000;   // in all, far above a 10 s run
constexpr int maxReadsPerWakeup = 64;  // then back to epoll and the deadline check

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 8080;
  int conns = 1;
  int threads = 0;  // 0: min(conns, 8)
  std::uint64_t bytes = 1 << 20;
  bool bytesGiven = false;
  double seconds = 5;
  std::string target;  // "{N}" is replaced by the byte count
  bool chunked = false;
  std::size_t chunkBytes = 1 << 20;
  std::uint64_t maxResponses = defaultMaxResponses;
  std::uint64_t maxReconnects = defaultMaxReconnects;
  int wave = 200;
  double hold = 60;  // idle: longest hold, ended early by SIGUSR1, SIGTERM or SIGINT
  bool checkBody = true;  // upload: the response body must read "Upload complete"
  bool expectLength = true;  // download: Content-Length must equal --bytes
};

// The command line, or exit 2 with the usage.
Options parseOptions(int argc, char** argv);

// Exits 2 with `what` and errno's text.
[[noreturn]] void die(char const* what);

void raiseFileLimit();
double cpuSeconds();
double secondsSince(Clock::time_point start);

// A blocking connect with a timeout; returns -1 on failure.
int connectTo(Options const& o, bool nonBlocking);

// Closes with an RST so that tens of thousands of closes leave no TIME_WAIT behind.
void closeAbortive(int fd);

}  // namespace bench
