// The request parser: what it keeps of a head, the framing it accepts or refuses, and its errors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "serving/http/headChecks.hpp"
#include "serving/limits.hpp"
#include "support/framingCases.hpp"

namespace brontavel::serving {
namespace {

// The shared framing cases through the parser and the head checks alone: the status the
// service answers with comes from the parse error, or from the checks on a head that parses.
// A head that parses must also say what it asks of the connection, and no 100 Continue.
class FramingTableTest : public ::testing::TestWithParam<testing::FramingCase> {};

TEST_P(FramingTableTest, GivesTheStatusTheServiceAnswers) {
  auto const& c = GetParam();
  std::string const head = testing::headOf(c);
  RequestParser parser;
  beast::error_code ec;
  parser.feed(net::buffer(head), ec);
  if (ec) {
    EXPECT_FALSE(parser.is_header_done());
    EXPECT_EQ(static_cast<unsigned>(statusForParseError(ec)), c.status) << ec.message();
    return;
  }
  ASSERT_TRUE(parser.is_header_done());
  auto const problem = framingProblem(parser);
  EXPECT_EQ(problem ? static_cast<unsigned>(*problem) : 0u, c.status);
  EXPECT_EQ(wantsKeepAlive(parser), c.keepAlive);
  EXPECT_FALSE(expectsContinue(parser));
}

INSTANTIATE_TEST_SUITE_P(Shared, FramingTableTest, ::testing::ValuesIn(testing::framingCases()),
                         [](auto const& info) { return std::string(info.param.name); });

// Through the parser, a head over the limit is refused with 431 and a field line without a
// colon with 400; a head at the limit parses. (The limit to the byte is the connection's: see
// framingTest.cpp.)
TEST(ParseErrors, HeadLimitIs431AndTheRest400) {
  auto const statusFor = [](std::string const& head) {
    RequestParser parser;
    beast::error_code ec;
    parser.feed(net::buffer(head), ec);
    return std::pair{ec, statusForParseError(ec)};
  };
  auto const [overLimit, overLimitStatus] = statusFor(testing::headOfSize(maxHeadBytes + 4096));
  EXPECT_EQ(overLimit, http::error::header_limit);
  EXPECT_EQ(overLimitStatus, http::status::request_header_fields_too_large);
  auto const [malformed, malformedStatus] = statusFor("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(malformed, http::error::bad_field);
  EXPECT_EQ(malformedStatus, http::status::bad_request);
  auto const atLimit = statusFor(testing::headOfSize(maxHeadBytes)).first;
  EXPECT_FALSE(atLimit) << atLimit.message();
}

TEST(RequestParser, KeepsOnlyItsFieldsAndJoinsRepeatedLines) {
  // Appended in place: with `"..." + std::string(...)` here g++ 12 reports out-of-bounds
  // copies that are not there (-Warray-bounds).
  std::string head = "GET /x?y HTTP/1.1\r\nHost: ";
  head.append(1000, 'h').append("\r\nX-Other: dropped\r\nConnection: a\r\nConnection: b\r\n\r\n");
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

// As the connection feeds a head: what is buffered, each time more has come. Whether it is
// refused, and how, must not depend on where the reads split it, also while it has not ended;
// nor whether it is known to be a HEAD, whose reply has no body.
TEST(RequestParser, GivesAHeadTheSameVerdictHoweverItIsSplit) {
  auto const verdict = [](std::string_view head, std::size_t split) {
    RequestParser parser;
    std::string buffered;
    beast::error_code ec;
    for (auto const piece : {head.substr(0, split), head.substr(split)}) {
      buffered += piece;
      buffered.erase(0, parser.feedHead(net::buffer(buffered), ec));
      if (parser.is_header_done() || (ec && ec != http::error::need_more)) break;
    }
    return std::tuple{ec, parser.is_header_done(), parser.method()};
  };
  std::string const overLimit = testing::headOfSize(maxHeadBytes + 1);
  // A bare LF refuses a head only where the limit still lets it be looked at.
  std::string bareLineFeedWithinLimit = testing::headOfSize(maxHeadBytes + 100);
  bareLineFeedWithinLimit[maxHeadBytes - 50] = '\n';
  std::string bareLineFeedPastLimit = testing::headOfSize(maxHeadBytes + 100);
  bareLineFeedPastLimit[maxHeadBytes + 50] = '\n';
  std::string headOverLimit = testing::headOfSize(maxHeadBytes + 1);
  headOverLimit.replace(0, 3, "HEAD");
  struct Case {
    std::string_view head;
    beast::error_code ec;
    http::verb method = http::verb::unknown;
  };
  for (auto const& [head, ec, method] : {
           Case{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}},
           Case{"\r\n\r\nGET / HTTP/1.1\r\n\r\n", {}},
           Case{"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", http::error::bad_target},
           Case{"GET /a\x01 HTTP/1.1\r\nHost: x\r\n", http::error::need_more},
           Case{"POSaa\x01a /upload HTTP/1.1", http::error::need_more},
           Case{"GET / HTTP/1.1\r\nHost x\r\nY: z", http::error::need_more},
           Case{"GET / HTTP/1.1\r\nX: y\n\r\n", http::error::bad_line_ending, http::verb::get},
           Case{"HEAD / HTTP/1.1\r\nX: y\rz\r\n", http::error::bad_line_ending, http::verb::head},
           Case{headOverLimit, http::error::header_limit, http::verb::head},
           Case{overLimit, http::error::header_limit},
           Case{bareLineFeedWithinLimit, http::error::bad_line_ending},
           Case{bareLineFeedPastLimit, http::error::header_limit},
       }) {
    auto const whole = verdict(head, head.size());
    EXPECT_EQ(std::get<0>(whole), ec) << head.substr(0, 40) << ": " << std::get<0>(whole).message();
    if (method != http::verb::unknown) {
      EXPECT_EQ(std::get<2>(whole), method) << head.substr(0, 40);
    }
    std::size_t const step = head.size() > 1000 ? 4093 : 1;
    for (std::size_t split = 1; split < head.size(); split += step) {
      EXPECT_EQ(verdict(head, split), whole) << head.substr(0, 40) << " split at " << split;
    }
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


}  // namespace
}  // namespace brontavel::serving
