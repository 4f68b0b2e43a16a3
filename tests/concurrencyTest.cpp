// Many clients at once on the serving threads, mixing downloads and uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

// Loads the server with overlapping connections: first two large downloads read in turn from one
// thread, then 16 client threads that each reuse one connection for ten download and upload
// rounds, tallying mismatches in a shared counter checked after the join.
TEST(Concurrency, TwoDownloadsAtOnceBothComplete) {
  constexpr std::size_t size = 50'000'000;
  auto first = connectTo(serverPort());
  auto second = connectTo(serverPort());
  sendAll(first, getRequest("/download?bytes=" + std::to_string(size)));
  sendAll(second, getRequest("/download?bytes=" + std::to_string(size)));
  // Read them interleaved, so both are in flight together.
  while (first.received.size() < size / 2 || second.received.size() < size / 2) {
    // A connection that has its 25,000,000 bytes is left alone until the other catches up, so
    // neither reply is read to its end first.
    if (first.received.size() < size / 2) {
      ASSERT_GT(receiveSome(first), 0u);
    }
    if (second.received.size() < size / 2) {
      ASSERT_GT(receiveSome(second), 0u);
    }
  }
  EXPECT_EQ(readReply(first).body.size(), size);
  EXPECT_EQ(readReply(second).body.size(), size);
}

TEST(Concurrency, ManyClientsMixingDownloadsAndUploads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  clients.reserve(16);
  for (int c = 0; c < 16; ++c) {
    // `c` is copied because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, c] {
      try {
        auto connection = connectTo(serverPort());
        for (int i = 0; i < 10; ++i) {
          // Sizes never repeat: client 3, round 7 asks for 103,007 bytes, so a reply meant for
          // another request shows as a wrong length.
          std::size_t const size = 100'000 + static_cast<std::size_t>(c * 1000 + i);
          sendAll(connection, getRequest("/download?bytes=" + std::to_string(size)));
          if (readReply(connection).body.size() != size) ++failures;
          std::string const body(size, 'b');
          sendAll(connection, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
          if (readReply(connection).body != "Upload complete") ++failures;
        }
      } catch (std::exception const&) {
        // An exception leaving the thread would terminate the whole test program; here it costs
        // the client its remaining rounds and counts once.
        ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brontavel::testing
