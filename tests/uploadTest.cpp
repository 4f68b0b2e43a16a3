/*
 * Drives the upload endpoint over real sockets with hand-built requests and, in two tests, with
 * curl. The helpers build a request in either framing, and expectUploadComplete() checks the one
 * answer a drained body gets. The tests then cover what surrounds that: refused methods, interim
 * replies, broken bodies, whether the connection carries on or closes, and memory use. They share
 * the in-process server, so a failure in one request must not spoil later ones.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/httpClient.hpp"
#include "support/residentMemory.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

// `framing` and `extra` are whole header lines with their CRLF; the final CRLF here is the blank
// line.
std::string postHead(std::string_view framing, std::string_view extra = "") {
  return "POST /upload HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + std::string(extra) + "\r\n";
}

std::string lengthFramed(std::size_t size) { return postHead("Content-Length: " + std::to_string(size) + "\r\n") + std::string(size, 'u'); }

// Sizes are in hex: chunkFramed(8193, 8192) sends a chunk headed 2000, one headed 1, then the
// closing 0. A `size` of 0 sends the closing chunk alone. `chunk` must not be 0, or the loop would
// not advance.
std::string chunkFramed(std::size_t size, std::size_t chunk) {
  std::string out = postHead("Transfer-Encoding: chunked\r\n");
  for (std::size_t sent = 0; sent < size; sent += chunk) {
    std::size_t const n = std::min(chunk, size - sent);
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
    out += sizeLine + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void expectUploadComplete(Reply const& reply) {
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "Upload complete");
  EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(reply.headers[http::field::content_length], "15");
}

TEST(Upload, OnlyPostIsAccepted) {
  // Method names are case-sensitive, so "post" is refused like the others.
  for (std::string method : {"GET", "PUT", "post", "HEAD"}) {
    auto const reply = roundTrip(serverPort(), method + " /upload HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.status, 405u) << method;
    // A HEAD reply has no body to compare, whatever its status.
    if (method != "HEAD") {
      EXPECT_EQ(reply.body, "Method not allowed\n") << method;
    }
  }
}

TEST(Upload, BodiesOfEveryFramingAndSizeAreDrained) {
  struct Case {
    char const* name;
    std::string request;
  };
  // "unframed" has neither a length nor chunked coding, which for a request means an empty body.
  // "chunkedTiny" spreads 3000 bytes over 3000 chunks.
  for (auto const& c : {Case{"empty", lengthFramed(0)}, Case{"unframed", postHead("")},
                        Case{"8192", lengthFramed(8192)}, Case{"8193", lengthFramed(8193)},
                        Case{"millions", lengthFramed(5'000'000)}, Case{"chunked8192", chunkFramed(8192, 8192)},
                        Case{"chunked8193", chunkFramed(8193, 8192)}, Case{"chunkedMillions", chunkFramed(5'000'000, 1'000'000)},
                        Case{"chunkedTiny", chunkFramed(3000, 1)}, Case{"chunkedEmpty", chunkFramed(0, 1)}}) {
    SCOPED_TRACE(c.name);
    expectUploadComplete(roundTrip(serverPort(), c.request));
  }
}

TEST(Upload, ChunkExtensionsAndTrailersAreAccepted) {
  expectUploadComplete(roundTrip(serverPort(), postHead("Transfer-Encoding: chunked\r\n") +
                                                  "5;name=value;other\r\nhello\r\n3;x=\"q\"\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n"));
}

TEST(Upload, ConnectionCarriesOnAfterwards) {
  auto connection = connectTo(serverPort());
  // Both requests go out before any reply is read. Draining the first must stop exactly at its
  // end: one byte too many would damage the head of the second.
  sendAll(connection, lengthFramed(100000) + chunkFramed(20000, 7000));
  expectUploadComplete(readReply(connection));
  expectUploadComplete(readReply(connection));
  sendAll(connection, getRequest("/download?bytes=9"));
  EXPECT_EQ(readReply(connection).body.size(), 9u);
}

TEST(Upload, ContinueIsSentWhenTheBodyIsFirstRead) {
  auto connection = connectTo(serverPort());
  sendAll(connection, postHead("Content-Length: 10\r\n", "Expect: 100-continue\r\n"));
  // The parser treats a 100 reply as complete without a body, so the final reply is left for the
  // next readReply(). The body is sent only after this, so the interim reply cannot have been
  // prompted by it.
  auto const interim = readReply(connection);
  EXPECT_EQ(interim.status, 100u);
  EXPECT_TRUE(interim.head.starts_with("HTTP/1.1 100 Continue\r\n"));
  sendAll(connection, "0123456789");
  expectUploadComplete(readReply(connection));
  // Not for a body declared empty.
  sendAll(connection, postHead("Content-Length: 0\r\n", "Expect: 100-continue\r\n"));
  // An unwanted 100 would be read here first and fail the status check.
  expectUploadComplete(readReply(connection));
}

TEST(Upload, ContinueIsNeverSentForARefusedRequest) {
  for (std::string const line : {"PUT /upload", "POST /download?bytes=1", "GET /download?bytes=1", "POST /elsewhere"}) {
    auto connection = connectTo(serverPort());
    sendAll(connection, line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto const reply = readReply(connection);
    // readReply() returns whichever reply comes first, so an interim 100 would fail this.
    EXPECT_GE(reply.status, 200u) << line;
    // The client may or may not send its body now, so the connection cannot go on.
    EXPECT_EQ(reply.headers[http::field::connection], "close") << line;
    EXPECT_TRUE(closedByServer(connection)) << line;
  }
}

TEST(Upload, ABodyCutShortGetsTheErrorReply) {
  auto connection = connectTo(serverPort());
  // Half of the promised body, then only the sending side is shut: the server sees the end of
  // input but can still answer.
  sendAll(connection, postHead("Content-Length: 1000000\r\n") + std::string(500000, 'x'));
  ::shutdown(connection.fd, SHUT_WR);
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "Error reading body\n");
  EXPECT_TRUE(closedByServer(connection));
  // A new connection shows that the server still serves after the failure.
  expectUploadComplete(roundTrip(serverPort(), lengthFramed(10)));
}

TEST(Upload, MalformedChunkedCodingGetsTheErrorReply) {
  // In turn: a size that is not hex, a 5-byte chunk with no CRLF after its data, and a size too
  // large for 64 bits.
  for (std::string const body : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX0\r\n\r\n", "ffffffffffffffffff\r\n"}) {
    auto connection = connectTo(serverPort());
    sendAll(connection, postHead("Transfer-Encoding: chunked\r\n") + body);
    auto const reply = readReply(connection);
    EXPECT_EQ(reply.status, 500u) << body;
    EXPECT_EQ(reply.headers[http::field::connection], "close");
    EXPECT_TRUE(closedByServer(connection));
  }
}

class CurlUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // opens it.
    std::ofstream{path, std::ios::binary} << std::string(3'000'000, 'f');
  }
  void TearDown() override { std::remove(path.c_str()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(serverPort()) + "/upload"; }
  // One file per test: ctest runs them in parallel.
  std::string const path = ::testing::TempDir() + "brontavel-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
};

TEST_F(CurlUpload, DataBinaryWithExpectContinue) {
  // -v shows curl received the interim reply instead of timing out waiting for it.
  auto const output = commandOutput("curl -sv --expect100-timeout 30 --data-binary @" + path + " -H 'Expect: 100-continue' " + url() + " 2>&1");
  EXPECT_NE(output.find("HTTP/1.1 100 Continue"), std::string::npos) << output;
  EXPECT_NE(output.find("Upload complete"), std::string::npos) << output;
}

TEST_F(CurlUpload, ChunkedFromFile) {
  // -w prints the status after the body, so one comparison checks both.
  auto const output = commandOutput("curl -s -X POST -T " + path + " -H 'Transfer-Encoding: chunked' -w ' %{http_code}' " + url());
  EXPECT_EQ(output, "Upload complete 200");
}

TEST(Upload, AMultiGigabyteBodyLeavesResidentMemoryFlat) {
  constexpr std::size_t total = 3ull << 30;
  // 4 MiB divides the 3 GiB total evenly, so 768 sends of the same block match the declared length
  // exactly.
  std::string const block(4 << 20, 'm');
  auto connection = connectTo(serverPort());
  sendAll(connection, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  std::size_t afterWarmUp = 0;
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    sendAll(connection, block);
    // Taken once, after the 65th block, when buffers have had 260 MiB to reach their working size.
    // The equality holds because 256 MiB is a multiple of the block size.
    if (sent == (256u << 20)) afterWarmUp = residentBytes();
  }
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.body, "Upload complete");
  // The whole test process, client included: growth would show a body being kept.
  std::size_t const atEnd = residentBytes();
  // The min keeps the unsigned difference from wrapping when memory shrank: 100 after warm-up and
  // 90 at the end give 90 - 90 = 0.
  EXPECT_LT(atEnd - std::min(atEnd, afterWarmUp), std::size_t{32} << 20)
      << "KiB resident after warm-up: " << afterWarmUp / 1024 << ", at the end: " << atEnd / 1024;
}

}  // namespace
}  // namespace brontavel::testing
