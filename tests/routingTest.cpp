#include <gtest/gtest.h>

#include <thread>

#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

struct RouteCase {
  char const* requestLine;
  unsigned status;
  char const* body;      // nullptr: not checked
  char const* location;  // nullptr: no Location header
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, AnswersByExactCleanPath) {
  auto const& c = GetParam();
  auto const reply = roundTrip(serverPort(), std::string(c.requestLine) + "\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.status, c.status) << c.requestLine;
  if (c.body) {
    EXPECT_EQ(reply.body, c.body) << c.requestLine;
  }
  if (c.location) {
    EXPECT_EQ(reply.headers[http::field::location], c.location) << c.requestLine;
  } else {
    EXPECT_EQ(reply.headers.count(http::field::location), 0u) << c.requestLine;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(
        RouteCase{"GET / HTTP/1.1", 404, "404 page not found\n", nullptr},
        RouteCase{"GET /download/ HTTP/1.1", 404, "404 page not found\n", nullptr},
        RouteCase{"POST /Upload HTTP/1.1", 404, "404 page not found\n", nullptr},
        RouteCase{"POST /upload/more HTTP/1.1", 404, "404 page not found\n", nullptr},
        RouteCase{"GET /downloads?bytes=1 HTTP/1.1", 404, "404 page not found\n", nullptr},
        // Any method reaches the handler, which checks it itself.
        RouteCase{"DELETE /download?bytes=1 HTTP/1.1", 405, "Method not allowed\n", nullptr},
        // The path is decoded before it is matched.
        RouteCase{"GET /%64ownload?bytes=3 HTTP/1.1", 200, nullptr, nullptr},
        RouteCase{"GET /download%2F HTTP/1.1", 404, nullptr, nullptr},
        RouteCase{"GET /%zz HTTP/1.1", 400, nullptr, nullptr},
        // Unclean paths redirect to the clean one, query untouched, without running a handler.
        RouteCase{"GET //download?bytes=5 HTTP/1.1", 307, "", "/download?bytes=5"},
        RouteCase{"GET /a/../download?bytes=%2B5&x=1 HTTP/1.1", 307, "", "/download?bytes=%2B5&x=1"},
        RouteCase{"POST /./upload HTTP/1.1", 307, "", "/upload"},
        RouteCase{"GET /download/.. HTTP/1.1", 307, "", "/"},
        // What a path decodes to can never make the redirect point at another host or split
        // the header.
        RouteCase{"GET //%5Cevil.example HTTP/1.1", 307, "", "/%5Cevil.example"},
        RouteCase{"GET /.//evil.example HTTP/1.1", 307, "", "/evil.example"},
        RouteCase{"GET //%2F/evil.example HTTP/1.1", 307, "", "/evil.example"},
        RouteCase{"GET //x%0D%0ASet-Cookie:%20a=1 HTTP/1.1", 307, "", "/x%0D%0ASet-Cookie:%20a=1"},
        // Raw bytes past ASCII in the query are escaped, not copied into the header.
        RouteCase{"GET //x?a=\xB9 HTTP/1.1", 307, "", "/x?a=%B9"},
        // Absolute form is routed on its path.
        RouteCase{"GET http://anyhost/download?bytes=2 HTTP/1.1", 200, nullptr, nullptr},
        RouteCase{"GET http://anyhost HTTP/1.1", 404, nullptr, nullptr},
        RouteCase{"GET * HTTP/1.1", 400, nullptr, nullptr}));

// A Location longer than a field may be cannot be written: a plain 414 instead, and the
// connection carries on with the request pipelined after it. Just under that, the redirect.
TEST(Routing, ARedirectTooLongToWriteGets414AndThePipelinedRequestIsServed) {
  struct Case {
    std::size_t queryBytes;
    unsigned status;
  };
  for (auto const c : {Case{65'000, 307}, Case{65'534, 414}, Case{200'000, 414}}) {
    auto connection = connectTo(serverPort());
    std::string const target = "//x?q=" + std::string(c.queryBytes - 2, 'q');
    sendAll(connection, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n" + getRequest("/download?bytes=3"));
    auto const first = readReply(connection);
    EXPECT_EQ(first.status, c.status) << c.queryBytes;
    if (c.status == 307) {
      EXPECT_EQ(first.headers[http::field::location].size(), c.queryBytes + 3) << c.queryBytes;
    } else {
      EXPECT_EQ(first.body, "414 URI Too Long\n");
    }
    auto const second = readReply(connection);
    EXPECT_EQ(second.status, 200u) << c.queryBytes;
    EXPECT_EQ(second.body.size(), 3u) << c.queryBytes;
  }
}

// Headers a full socket does not take at once go out whole, in order, and only once: a
// client that sends many long redirects before it reads fills its socket mid-header.
TEST(Routing, LongHeadersStillComingWhenTheSocketFillsArriveWhole) {
  constexpr int redirects = 200;
  std::string const target = "//x?q=" + std::string(60'000, 'q');
  std::string requests;
  for (int i = 0; i < redirects; ++i) requests += "GET " + target + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += getRequest("/download?bytes=5");
  auto connection = connectTo(serverPort());
  // The server stops reading while its replies wait, so the requests go from a thread, which
  // is joined however the test ends (sendFully gives up when the server stops taking bytes).
  std::jthread const sender([&] { EXPECT_EQ(sendFully(connection, requests), 0); });
  EXPECT_TRUE(waitUntilReceiveQueuesFull({&connection, 1}, std::chrono::seconds(30)))
      << "the server never filled the socket";
  for (int i = 0; i < redirects; ++i) {
    auto const reply = readReply(connection);
    ASSERT_EQ(reply.status, 307u) << i;
    auto const location = reply.headers[http::field::location];
    std::string const expectedEnd = std::string(100, 'q') + std::to_string(i);
    ASSERT_EQ(location.size(), 60'005 + std::to_string(i).size()) << i;
    ASSERT_TRUE(location.starts_with("/x?q=q") && location.ends_with(expectedEnd)) << i;
  }
  EXPECT_EQ(readReply(connection).body.size(), 5u);
}

TEST(Routing, ServesIpv6LoopbackToo) {
  auto connection = connectTo(serverPort(), true);
  sendAll(connection, getRequest("/download?bytes=4"));
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), 4u);
}

}  // namespace
}  // namespace brontavel::testing
