#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

struct DownloadCase {
  char const* method;
  char const* target;
  unsigned status;
  long long length;    // for 200
  char const* message; // for errors
};

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, AnswersByTheFirstFailingCondition) {
  auto const& c = GetParam();
  std::string request = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto const reply = roundTrip(serverPort(), request);
  ASSERT_EQ(reply.status, c.status) << request;
  if (c.status == 200) {
    EXPECT_EQ(reply.headers[http::field::content_type], "application/octet-stream");
    EXPECT_EQ(reply.headers[http::field::content_length], std::to_string(c.length));
    EXPECT_EQ(reply.body.size(), static_cast<std::size_t>(c.length));
  } else {
    EXPECT_EQ(reply.body, std::string(c.message) + "\n") << request;
    EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers["X-Content-Type-Options"], "nosniff");
  }
}

constexpr char const* invalid = "Invalid 'bytes' parameter";
constexpr char const* missing = "Missing 'bytes' parameter";
constexpr char const* notAllowed = "Method not allowed";

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTest,
    ::testing::Values(
        DownloadCase{"GET", "/download?bytes=1", 200, 1, nullptr},
        DownloadCase{"GET", "/download?bytes=65536", 200, 65536, nullptr},
        DownloadCase{"GET", "/download?bytes=65537", 200, 65537, nullptr},
        DownloadCase{"GET", "/download?bytes=%2B0010", 200, 10, nullptr},
        DownloadCase{"GET", "/download?bytes=1%30", 200, 10, nullptr},
        DownloadCase{"GET", "/download?bytes=5&bytes=7", 200, 5, nullptr},
        DownloadCase{"GET", "/download?x=1;y&bytes=3", 200, 3, nullptr},
        DownloadCase{"GET", "/download?bytes=0", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=-5", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=abc", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=1e6", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=1_000", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=0x10", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=9223372036854775808", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=10%20", 400, 0, invalid},
        DownloadCase{"GET", "/download?bytes=+10", 400, 0, invalid},  // a raw "+" is a blank
        DownloadCase{"GET", "/download", 400, 0, missing},
        DownloadCase{"GET", "/download?bytes=", 400, 0, missing},
        DownloadCase{"GET", "/download?bytes", 400, 0, missing},
        DownloadCase{"GET", "/download?bytes=%zz", 400, 0, missing},
        DownloadCase{"POST", "/download?bytes=5", 405, 0, notAllowed},
        DownloadCase{"POST", "/download?bytes=abc", 405, 0, notAllowed},
        DownloadCase{"PUT", "/download", 405, 0, notAllowed},
        DownloadCase{"get", "/download?bytes=5", 405, 0, notAllowed}));

TEST(Download, HeadIsRefusedWithoutABody) {
  auto connection = connectTo(serverPort());
  sendAll(connection, "HEAD /download?bytes=5 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto const reply = readReply(connection, true);
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.headers[http::field::content_length], "19");
  // No body bytes may follow, or they would be read as the next response.
  sendAll(connection, getRequest("/download?bytes=2"));
  auto const next = readReply(connection);
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body.size(), 2u);
}

TEST(Download, SuccessCarriesOnlyPlainLengthFraming) {
  // Compression, ranges and chunking are never applied, whatever the client offers.
  auto const reply = roundTrip(serverPort(), getRequest("/download?bytes=100000",
                                                       "Accept-Encoding: gzip, br\r\nRange: bytes=0-9\r\nTE: trailers\r\n"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), 100000u);
  EXPECT_EQ(reply.headers.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(reply.headers.count(http::field::content_encoding), 0u);
  EXPECT_EQ(reply.headers.count(http::field::content_range), 0u);
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
  // The status line, three fields and the blank line.
  std::size_t lineEnds = 0;
  for (std::size_t at = 0; (at = reply.head.find("\r\n", at)) != std::string::npos; at += 2) ++lineEnds;
  EXPECT_EQ(lineEnds, 5u) << "expected exactly Content-Type, Content-Length and Date:\n" << reply.head;
  EXPECT_EQ(reply.headers[http::field::date].size(), 29u);
}

TEST(Download, ChunksAreFreshAndStreamsDiffer) {
  auto const first = roundTrip(serverPort(), getRequest("/download?bytes=131072"));
  auto const second = roundTrip(serverPort(), getRequest("/download?bytes=131072"));
  EXPECT_NE(first.body.substr(0, 65536), first.body.substr(65536));
  EXPECT_NE(first.body, second.body);
}

TEST(Download, LargeBodyIsExactAndTheConnectionCarriesOn) {
  constexpr std::size_t size = 64 * 1024 * 1024 + 3;
  std::string target = "/download?bytes=";
  target += std::to_string(size);
  auto connection = connectTo(serverPort());
  sendAll(connection, getRequest(target));
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.body.size(), size);
  sendAll(connection, getRequest("/download?bytes=7"));
  EXPECT_EQ(readReply(connection).body.size(), 7u);
}

TEST(Download, LargeBodiesAreExactAndFreshWhetherReadFastOrSlowly) {
  // Large bodies go out in joined sends while the socket keeps up, and as written once it
  // fills; either way every byte is sent once, in order, and no more than declared.
  for (std::size_t const size : {std::size_t{8} << 20, (std::size_t{8} << 20) + 1, std::size_t{9449001}}) {
    for (bool const slowReader : {false, true}) {
      auto connection = connectTo(serverPort());
      std::string target = "/download?bytes=";
      target += std::to_string(size);
      sendAll(connection, getRequest(target) + getRequest("/download?bytes=7"));
      if (slowReader) {
        while (connection.received.size() < (1u << 20)) ASSERT_GT(receiveSome(connection), 0u);
        ASSERT_TRUE(waitUntilReceiveQueuesFull({&connection, 1}, std::chrono::seconds(30)))
            << "the server never filled the socket";
      }
      auto const reply = readReply(connection);
      ASSERT_EQ(reply.body.size(), size);
      std::unordered_set<std::string_view> chunks;
      for (std::size_t at = 0; at + 65536 <= size; at += 65536) {
        ASSERT_TRUE(chunks.insert(std::string_view{reply.body}.substr(at, 65536)).second) << "a chunk sent twice, at " << at;
      }
      EXPECT_EQ(readReply(connection).body.size(), 7u);
    }
  }
}

TEST(Download, ReadersThatStallDoNotStopOthers) {
  // Each stalled reader holds what its download has in hand; more of them than the serving
  // threads keep joined-send blocks for must leave the next download as exact as ever.
  std::vector<Connection> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(connectTo(serverPort()));
    sendAll(stalled.back(), getRequest("/download?bytes=1099511627776"));
  }
  ASSERT_TRUE(waitUntilReceiveQueuesFull(stalled, std::chrono::seconds(60))) << "the server never filled their sockets";
  constexpr std::size_t size = (std::size_t{16} << 20) + 5;
  std::string target = "/download?bytes=";
  target += std::to_string(size);
  auto const reply = roundTrip(serverPort(), getRequest(target));
  EXPECT_EQ(reply.body.size(), size);
}

TEST(Download, CurlReceivesExactlyTheCount) {
  std::string const url = "'http://127.0.0.1:" + std::to_string(serverPort()) + "/download?bytes=1048576'";
  EXPECT_EQ(commandOutput("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + url), "200 1048576");
}

}  // namespace
}  // namespace brontavel::testing
