#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "serving/limits.hpp"
#include "support/framingCases.hpp"
#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

TEST(UnreadBody, IsNeverParsedAsTheNextRequest) {
  // A small body the handler ignored is skipped; one that looks like a request stays a body.
  std::string const body = "GET / HTTP/1.1\r\n\r\n";
  auto connection = connectTo(serverPort());
  sendAll(connection, "POST /download?bytes=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + getRequest("/download?bytes=4"));
  EXPECT_EQ(readReply(connection).status, 405u);
  auto const next = readReply(connection);
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body.size(), 4u);
}

TEST(UnreadBody, IsDrainedAndASmallOneLetsTheConnectionCarryOn) {
  // A reply that goes out with more than 256 KiB of the body still to come, or a chunked body
  // whose end is not here yet, ends the connection once the body is drained: a client that
  // stopped sending it would otherwise have its next request read as body.
  struct Case {
    char const* name;
    std::string body;  // with its framing field and the blank line before it
    bool carriesOn;
  };
  auto const withLength = [](std::size_t size) {
    return "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'a');
  };
  auto const chunkedOf = [](std::size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return "Transfer-Encoding: chunked\r\n\r\n" + std::string(line) + std::string(size, 'b') + "\r\n0\r\n\r\n";
  };
  Case const cases[] = {
      {"small, with its head", withLength(2000), true},
      {"small chunked, with its head", chunkedOf(2000), true},
      {"3 MiB", withLength(3 << 20), false},
      {"1 MiB chunked", chunkedOf(1 << 20), false},
  };
  for (auto const& [name, body, carriesOn] : cases) {
    for (char const* head : {"POST /nowhere HTTP/1.1\r\nHost: x\r\n", "PUT /upload HTTP/1.1\r\nHost: x\r\n"}) {
      SCOPED_TRACE(std::string(head, 12) + name);
      auto connection = connectTo(serverPort());
      sendAll(connection, head + body + getRequest("/download?bytes=4"));
      auto const reply = readReply(connection);
      EXPECT_TRUE(reply.status == 404u || reply.status == 405u) << reply.status;
      if (carriesOn) {
        EXPECT_EQ(reply.headers[http::field::connection], "");
        EXPECT_EQ(readReply(connection).body.size(), 4u);
      } else {
        EXPECT_EQ(reply.headers[http::field::connection], "close");
        EXPECT_TRUE(closedByServer(connection));
      }
    }
  }
}

struct BadRequestCase {
  char const* name;
  std::string bytes;
  unsigned status;
};

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequestTest, IsRefusedAndTheConnectionClosed) {
  auto connection = connectTo(serverPort());
  sendAll(connection, GetParam().bytes);
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, GetParam().status);
  EXPECT_EQ(reply.headers[http::field::connection], "close");
  EXPECT_TRUE(closedByServer(connection));
  // Whatever the last client did, the next is served.
  EXPECT_EQ(roundTrip(serverPort(), getRequest("/download?bytes=1")).status, 200u);
}

std::string const chunkedUpload = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk-size line of exactly `size` bytes before its CRLF, for a 1-byte chunk.
std::string chunkLineOfSize(std::size_t size) { return "1;x=" + std::string(size - 4, 'e'); }

// The end of a chunked body whose last chunk's line, trailer fields and blank line take
// exactly `size` bytes.
std::string lastChunkOfSize(std::size_t size) {
  std::string text = "0\r\n";
  std::string const field = "X-T: " + std::string(990, 't') + "\r\n";
  while (text.size() + 2 * field.size() + 2 < size) text += field;
  return text + "X-Last: " + std::string(size - text.size() - 12, 'b') + "\r\n\r\n";
}

// The shared framing cases the service refuses, and refusals only a server reading the body
// or counting the empty lines before a head can give.
std::vector<BadRequestCase> badRequestCases() {
  std::vector<BadRequestCase> cases;
  for (auto const& c : framingCases()) {
    if (c.status != 0) cases.push_back({c.name, headOf(c), c.status});
  }
  std::vector<BadRequestCase> const ownCases{
      {"foldedTrailer", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: a\r\n b\r\n\r\n", 500},
      {"chunkLineOverLimit", chunkedUpload + chunkLineOfSize(serving::maxChunkLineBytes + 1) + "\r\na\r\n0\r\n\r\n", 500},
      {"unfinishedChunkLineOverLimit", chunkedUpload + chunkLineOfSize(serving::maxChunkLineBytes + 2), 500},
      {"drainedChunkLineOverLimit", "POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        chunkLineOfSize(serving::maxChunkLineBytes + 2), 404},
      {"trailerOverLimit", chunkedUpload + "1\r\na\r\n" + lastChunkOfSize(serving::maxHeadBytes + 1), 500},
      {"unfinishedTrailerOverLimit", chunkedUpload + "1\r\na\r\n" + lastChunkOfSize(serving::maxHeadBytes + 2).substr(0, serving::maxHeadBytes + 1), 500},
      {"headOverLimit", headOfSize(serving::maxHeadBytes + 1), 431},
      {"emptyLinesOverLimit", std::string(serving::maxHeadBytes + 2, '\n') + getRequest("/download?bytes=1"), 431},
  };
  cases.insert(cases.end(), ownCases.begin(), ownCases.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, BadRequestTest, ::testing::ValuesIn(badRequestCases()),
                         [](auto const& info) { return std::string(info.param.name); });

// The shared framing cases the service serves: the upload is read to its end, and the
// connection carries on when the head asks it to.
class ServedFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ServedFramingTest, IsReadToItsEnd) {
  auto const& c = GetParam();
  auto connection = connectTo(serverPort());
  sendAll(connection, headOf(c) + c.body + getRequest("/download?bytes=4"));
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "Upload complete");
  if (c.keepAlive) {
    EXPECT_EQ(readReply(connection).body.size(), 4u);
  } else {
    EXPECT_TRUE(closedByServer(connection));
  }
}

std::vector<FramingCase> servedFramingCases() {
  std::vector<FramingCase> served;
  for (auto const& c : framingCases()) {
    if (c.status == 0) served.push_back(c);
  }
  return served;
}

INSTANTIATE_TEST_SUITE_P(Table, ServedFramingTest, ::testing::ValuesIn(servedFramingCases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(HeadLimit, AHeadAtTheLimitIsServed) {
  ASSERT_EQ(headOfSize(serving::maxHeadBytes).size(), serving::maxHeadBytes);
  auto const reply = roundTrip(serverPort(), headOfSize(serving::maxHeadBytes));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), 1u);
}

TEST(ChunkedLimits, ALineAndATrailerAtTheirLimitsAreRead) {
  for (std::string const& body : {chunkLineOfSize(serving::maxChunkLineBytes) + "\r\na\r\n0\r\n\r\n",
                                  "1\r\na\r\n" + lastChunkOfSize(serving::maxHeadBytes)}) {
    auto const reply = roundTrip(serverPort(), chunkedUpload + body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "Upload complete");
  }
}

TEST(HeadLimit, AnyShapeUpToTheLimitIsServed) {
  std::string const request = "GET /download?bytes=1 HTTP/1.1\r\n";
  std::string tinyFields;
  while (tinyFields.size() < serving::maxHeadBytes - 100) tinyFields += "a:b\r\n";
  for (std::string const& fields : {"Cookie: " + std::string(900000, 'c') + "\r\n", tinyFields}) {
    auto const reply = roundTrip(serverPort(), request + fields + "\r\n");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.size(), 1u);
  }
}

TEST(HeadLimit, AHugeHeadIsCutOffAt431WithoutReadingItAll) {
  auto connection = connectTo(serverPort());
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() < serving::maxHeadBytes + 100000) head += "X-Fill: " + std::string(1000, 'a') + "\r\n";
  sendAll(connection, head);
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, 431u);
  EXPECT_EQ(reply.body, "431 Request Header Fields Too Large\n");
}

// A line ending the parser refuses gets the same 400 however the head arrives: whole, or in
// two reads split anywhere, short or longer than the unbudgeted part a first read takes.
TEST(MalformedHead, GetsTheSame400HoweverItIsSplit) {
  using namespace std::chrono_literals;
  struct Ending {
    std::string lastLines;
    std::size_t bad;  // where the CR or LF out of a CRLF is
  };
  for (auto const& [ending, bad] : {Ending{"X: y\n\r\n", 4}, Ending{"X: y\n\n", 4}, Ending{"X: y\r\n\r\r\n", 6}}) {
    for (std::size_t const size : {std::size_t{64}, serving::unbudgetedHeadBytes + 100, 3 * serving::unbudgetedHeadBytes}) {
      std::string head = headOfSize(size);
      head.resize(head.size() - 2);
      head += ending;
      std::size_t const badAt = head.size() - ending.size() + bad;
      for (std::size_t const split : {head.size(), head.find("\r\n") + 2, badAt, badAt + 1, head.size() - 1}) {
        SCOPED_TRACE(::testing::PrintToString(ending) + ", " + std::to_string(head.size()) + " bytes split at " +
                     std::to_string(split));
        auto connection = connectTo(serverPort());
        timeval const patience{3, 0};  // the reply is due at once; a case without one fails sooner
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sendAll(connection, head.substr(0, split));
        // Long enough for the server to read the first part on its own.
        std::this_thread::sleep_for(20ms);
        if (split < head.size()) sendAll(connection, head.substr(split));
        try {
          auto const reply = readReply(connection);
          EXPECT_EQ(reply.status, 400u);
          EXPECT_EQ(reply.headers[http::field::connection], "close");
          EXPECT_TRUE(closedByServer(connection));
        } catch (std::exception const& e) {
          ADD_FAILURE() << "no reply: " << e.what();
        }
      }
    }
  }
}

TEST(CutRequest, HalfAHeadThenCloseLeavesTheServerServing) {
  {
    auto connection = connectTo(serverPort());
    sendAll(connection, "GET /download?bytes=1 HTTP/1.1\r\nHos");
  }
  EXPECT_EQ(roundTrip(serverPort(), getRequest("/download?bytes=1")).status, 200u);
}

}  // namespace
}  // namespace brontavel::testing
