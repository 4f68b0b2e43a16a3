// The request parser: what it keeps of a head, the head checks on what it parsed, and its errors.
#include <gtest/gtest.h>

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

constexpr auto notImplemented = http::status::not_implemented;
constexpr auto badRequest = http::status::bad_request;

INSTANTIATE_TEST_SUITE_P(
    Table, HeadChecksTest,
    ::testing::Values(
        HeadCase{"plain", "Content-Length: 3\r\n", std::nullopt},
        HeadCase{"chunked", "Transfer-Encoding: chunked\r\n", std::nullopt},
        HeadCase{"chunkedAnyCaseWithBlanks", "Transfer-Encoding:  ChUnKeD \r\n", std::nullopt},
        HeadCase{"chunkedWithParameter", "Transfer-Encoding: chunked;q=1\r\n", badRequest},
        HeadCase{"chunkedParameterThenGzip", "Transfer-Encoding: chunked;q=1, gzip\r\n", badRequest},
        HeadCase{"chunkedBlankGzip", "Transfer-Encoding: chunked gzip\r\n", badRequest},
        HeadCase{"chunkedBlankIdentity", "Transfer-Encoding: chunked identity\r\n", badRequest},
        HeadCase{"chunkedSlashGzip", "Transfer-Encoding: chunked/gzip\r\n", badRequest},
        HeadCase{"chunkedEquals", "Transfer-Encoding: chunked=1\r\n", badRequest},
        HeadCase{"chunkedSemicolon", "Transfer-Encoding: chunked;\r\n", badRequest},
        HeadCase{"gzip", "Transfer-Encoding: gzip\r\n", notImplemented},
        HeadCase{"chunkedThenGzip", "Transfer-Encoding: chunked, gzip\r\n", notImplemented},
        HeadCase{"codingOnHttp10", "Transfer-Encoding: chunked\r\n", badRequest, false, false, "POST /upload HTTP/1.0"},
        HeadCase{"connectOriginForm", "", badRequest, true, false, "CONNECT /download?bytes=5 HTTP/1.1"},
        HeadCase{"connectAuthorityForm", "", badRequest, true, false, "CONNECT example.com:443 HTTP/1.1"},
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

TEST(RequestParser, KeepsOnlyItsFieldsAndJoinsRepeatedLines) {
  std::string const head = "GET /x?y HTTP/1.1\r\nHost: " + std::string(1000, 'h') +
                           "\r\nX-Other: dropped\r\nConnection: a\r\nConnection: b\r\n\r\n";
  RequestParser parser;
  beast::error_code ec;
  EXPECT_EQ(parser.feed(net::buffer(head), ec), head.size());
  EXPECT_EQ(parser.methodText(), "GET");
  EXPECT_EQ(parser.target(), "/x?y");
  EXPECT_EQ(parser.field(KeptField::connection), "a, b");
  EXPECT_LT(parser.keptBytes(), 200u) << "a field the layer does not use was kept";
  EXPECT_EQ(parser.field(KeptField::expect), std::nullopt);
}

TEST(RequestParser, RefusesFoldedLinesInTheHeadAndInTrailers) {
  for (std::string const& message : {std::string{"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
                                     std::string{"GET / HTTP/1.1\r\nX:\r\n b\r\n\r\n"},
                                     std::string{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: a\r\n\tb\r\n\r\n"}}) {
    RequestParser parser;
    parser.eager(true);
    parser.discardBody();
    beast::error_code ec;
    parser.feed(net::buffer(message), ec);
    EXPECT_EQ(ec, http::error::bad_value) << message;
  }
}

// The body arrives a byte at a time, and each state is fed twice, as the layer does when it
// feeds what is buffered and then again once the handler asks for the body.
TEST(RequestParser, TakesAChunkedBodyInAnyPieces) {
  for (std::string const body : {"0\r\n\r\n", "00\r\n\r\n", "0;x=1\r\nT: v\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}) {
    std::string const head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    RequestParser parser;
    parser.eager(true);
    parser.discardBody();
    beast::error_code ec;
    ASSERT_EQ(parser.feed(net::buffer(head), ec), head.size());
    std::string buffered;
    for (char const c : body) {
      buffered += c;
      for (int again = 0; again < 2 && !parser.is_done(); ++again) {
        buffered.erase(0, parser.feed(net::buffer(buffered), ec));
        if (ec == http::error::need_more) ec = {};
        ASSERT_FALSE(ec) << body << ": " << ec.message();
      }
    }
    EXPECT_TRUE(parser.is_done()) << body;
    EXPECT_TRUE(buffered.empty()) << body;
  }
}

TEST(ParseErrors, HeadLimitIs431AndTheRest400) {
  EXPECT_EQ(statusForParseError(http::error::header_limit), http::status::request_header_fields_too_large);
  EXPECT_EQ(statusForParseError(http::error::bad_field), http::status::bad_request);
}

}  // namespace
}  // namespace brontavel::serving
