// The head checks on what the parser kept: what a head asks of the connection, and whether a
// 100 Continue is due. The framing they refuse is in the shared table (requestParserTest.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serving/http/headChecks.hpp"

namespace brontavel::serving {
namespace {

struct HeadCase {
  char const* name;
  std::string fields;  // after "POST /upload HTTP/1.1\r\n" (or the given start line)
  std::optional<http::status> problem;
  bool keepAlive = true;
  bool expectsContinue = false;
  char const* startLine = "POST /upload HTTP/1.1";
};

class HeadChecksTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadChecksTest, JudgesTheHead) {
  auto const& c = GetParam();
  std::string const head = std::string{c.startLine} + "\r\n" + c.fields + "\r\n";
  RequestParser parser;
  beast::error_code ec;
  parser.feed(net::buffer(head), ec);
  ASSERT_TRUE(parser.is_header_done()) << ec.message();
  EXPECT_EQ(framingProblem(parser), c.problem);
  EXPECT_EQ(wantsKeepAlive(parser), c.keepAlive);
  EXPECT_EQ(expectsContinue(parser), c.expectsContinue);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeadChecksTest,
    ::testing::Values(
        HeadCase{"closeInSecondLine", "Connection: keep-alive\r\nConnection: close\r\n", std::nullopt, false},
        HeadCase{"closeInAList", "Connection: foo, , Close\r\n", std::nullopt, false},
        HeadCase{"http10KeepAlive", "Connection: keep-alive\r\n", std::nullopt, true, false, "GET / HTTP/1.0"},
        HeadCase{"http10Default", "", std::nullopt, false, false, "GET / HTTP/1.0"},
        HeadCase{"http10KeepAliveThenClose", "Connection: keep-alive\r\nConnection: close\r\n", std::nullopt, false,
                 false, "GET / HTTP/1.0"},
        HeadCase{"expectWithBody", "Expect: 100-Continue\r\nContent-Length: 3\r\n", std::nullopt, true, true},
        HeadCase{"expectWithoutBody", "Expect: 100-continue\r\n", std::nullopt, true, false},
        HeadCase{"expectOnHttp10", "Expect: 100-continue\r\nContent-Length: 3\r\n", std::nullopt, false, false,
                 "POST /upload HTTP/1.0"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brontavel::serving
