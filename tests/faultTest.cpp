// Peers that leave at any moment: nothing may be leaked and service must carry on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t openDescriptors() {
  auto const entries = std::filesystem::directory_iterator{"/proc/self/fd"};
  return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// The server closes its side asynchronously; give it a moment to get back to `baseline`.
std::size_t descriptorsSettledTowards(std::size_t baseline) {
  std::size_t now = openDescriptors();
  for (auto deadline = std::chrono::steady_clock::now() + 10s; now > baseline && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    now = openDescriptors();
  }
  return now;
}

// Closes with a reset instead of an orderly close, the other way a peer can vanish.
void resetOnClose(Connection& connection) {
  linger const abort{1, 0};
  ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Runs `cut` 1,000 times over 32 concurrent clients, each with its own random stream.
template <class Cut>
void cutThousandTimes(Cut cut) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  clients.reserve(32);
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 random{static_cast<std::uint64_t>(c) * 7919 + 1};
      for (int i; (i = next++) < 1000;) {
        try {
          auto connection = connectTo(serverPort());
          cut(connection, random, i);
          if (i % 2 == 0) resetOnClose(connection);
        } catch (std::exception const& e) {
          if (failures++ == 0) ADD_FAILURE() << "client " << c << ", cut " << i << ": " << e.what();
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Faults, CutDownloadsAndUploadsLeakNothing) {
  // Every serving thread sets up its event loop on its first connection: have them all do so.
  for (int i = 0; i < 16; ++i) roundTrip(serverPort(), getRequest("/download?bytes=1"));
  // The server closes its side of those asynchronously; wait until nothing changes.
  std::size_t baseline = openDescriptors();
  for (int stable = 0; stable < 5; ++stable) {
    std::this_thread::sleep_for(40ms);
    if (std::size_t const now = openDescriptors(); now != baseline) {
      baseline = now;
      stable = 0;
    }
  }

  cutThousandTimes([](Connection& connection, std::mt19937_64& random, int) {
    sendAll(connection, getRequest("/download?bytes=8388608"));
    std::size_t const keep = random() % (8u << 20);
    for (std::size_t got = 0; got < keep;) {
      std::size_t const n = receiveSome(connection);
      if (n == 0) break;
      got += n;
      connection.received.clear();
    }
  });
  cutThousandTimes([](Connection& connection, std::mt19937_64& random, int i) {
    std::size_t const size = 1 + random() % (4u << 20);
    std::size_t const cutAt = random() % size;
    if (i % 4 < 2) {
      sendAll(connection, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      sendAll(connection, std::string(cutAt, 'u'));
    } else {
      sendAll(connection, "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      sendAll(connection, line + std::string(cutAt, 'c'));
    }
  });

  EXPECT_LE(descriptorsSettledTowards(baseline), baseline) << commandOutput("ls -l /proc/" + std::to_string(::getpid()) + "/fd");
  auto const reply = roundTrip(serverPort(), getRequest("/download?bytes=100000"));
  EXPECT_EQ(reply.body.size(), 100000u);
  EXPECT_EQ(roundTrip(serverPort(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").body, "Upload complete");
}

}  // namespace
}  // namespace brontavel::testing
