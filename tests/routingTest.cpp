#include <gtest/gtest.h>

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
        // Absolute form is routed on its path.
        RouteCase{"GET http://anyhost/download?bytes=2 HTTP/1.1", 200, nullptr, nullptr},
        RouteCase{"GET http://anyhost HTTP/1.1", 404, nullptr, nullptr},
        RouteCase{"GET * HTTP/1.1", 400, nullptr, nullptr}));

TEST(Routing, ServesIpv6LoopbackToo) {
  auto connection = connectTo(serverPort(), true);
  sendAll(connection, getRequest("/download?bytes=4"));
  auto const reply = readReply(connection);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), 4u);
}

}  // namespace
}  // namespace brontavel::testing
