// The contract between the serving layer and a handler, with test-only handlers over a socket
// pair: what a handler may do with its request and response, and what reaches the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoints/errorReply.hpp"
#include "support/socketPair.hpp"

namespace brontavel::testing {
namespace {

// What the handlers of one exchange were told by the API, in order.
std::vector<beast::error_code> apiResults;

// Views the text's own storage without copying it, so the text must outlive the write it is passed
// to. The callers pass string literals, which last for the whole program even while a coroutine is
// suspended.
std::span<std::byte const> bytesOf(std::string_view text) { return std::as_bytes(std::span{text.data(), text.size()}); }

// Answers after giving up the body unread. The bare co_return is what makes this a coroutine,
// since nothing in it is awaited.
Awaitable<void> closesBodyFirst(Response& response, Request& request) {
  closeBody(request);
  apiResults.push_back(setShortBody(response, "closed"));
  co_return;
}

Awaitable<void> ignoresBody(Response& response, Request&) {
  apiResults.push_back(setShortBody(response, "ignored"));
  co_return;
}

// Counts the body through a block of three bytes, so a 23-byte body takes at least eight reads.
// The end of the body also arrives as an error, so the bytes of a read are added before its error
// is looked at.
Awaitable<void> readsBody(Response& response, Request& request) {
  std::array<std::byte, 3> block;
  std::size_t total = 0;
  for (;;) {
    auto const read = co_await readBody(request, block);
    total += read.bytes;
    if (read.error) break;
  }
  apiResults.push_back(setShortBody(response, "read " + std::to_string(total)));
}

// Holds a complete short body first, then tries to switch to streaming. Both later calls must be
// refused and leave the held "abc" untouched.
Awaitable<void> holdsThenDeclares(Response& response, Request&) {
  apiResults.push_back(setShortBody(response, "abc"));
  apiResults.push_back(declareBodyLength(response, 6));
  apiResults.push_back(co_await writeBody(response, bytesOf("def")));
}

// Writes only five of the ten bytes it declared, so the header is already on its way when the
// error reply is attempted.
Awaitable<void> errorsAfterStreaming(Response& response, Request&) {
  apiResults.push_back(declareBodyLength(response, 10));
  apiResults.push_back(co_await writeBody(response, bytesOf("12345")));
  apiResults.push_back(errorReply(response, "too late", http::status::internal_server_error));
}

// The six-byte write is refused whole and uses up none of the declared length, so the five-byte
// write after it still fits exactly. Had part of the first write been taken, the second would go
// over.
Awaitable<void> streamsFive(Response& response, Request&) {
  apiResults.push_back(setField(response, "Content-Type", "application/octet-stream"));
  apiResults.push_back(declareBodyLength(response, 5));
  apiResults.push_back(co_await writeBody(response, bytesOf("123456")));
  apiResults.push_back(co_await writeBody(response, bytesOf("12345")));
}

// The first two names belong to the serving layer, and the lower-case "connection" shows that case
// does not get round that. The line break in a value and the space in a name are refused as
// malformed. The body set last must still go out normally.
Awaitable<void> setsFramingFields(Response& response, Request&) {
  apiResults.push_back(setField(response, "Content-Length", "5"));
  apiResults.push_back(setField(response, "connection", "close"));
  apiResults.push_back(setField(response, "X-Split", "a\r\nInjected: yes"));
  apiResults.push_back(setField(response, "Bad Name", "a"));
  apiResults.push_back(setShortBody(response, "fine"));
  co_return;
}

// This table keeps no loop state.
Awaitable<void> asksForLoopState(Response& response, Request& request) {
  [[maybe_unused]] LoopState& state = loopState(request);
  // Not reached when the table keeps no state: the call above does not return normally, and the
  // test relies on this result being absent.
  apiResults.push_back(setShortBody(response, "has a state"));
  co_return;
}

// Built on first use and kept for the whole run, so the reference stays valid through each
// exchange. A path outside the table goes to notFoundHandler.
RouteTable const& testRoutes() {
  static RouteTable const table = [] {
    RouteTable t(notFoundHandler);
    addRoute(t, "/closesBodyFirst", closesBodyFirst);
    addRoute(t, "/ignoresBody", ignoresBody);
    addRoute(t, "/readsBody", readsBody);
    addRoute(t, "/holdsThenDeclares", holdsThenDeclares);
    addRoute(t, "/errorsAfterStreaming", errorsAfterStreaming);
    addRoute(t, "/streamsFive", streamsFive);
    addRoute(t, "/setsFramingFields", setsFramingFields);
    addRoute(t, "/asksForLoopState", asksForLoopState);
    return t;
  }();
  return table;
}

struct Reply {
  unsigned status = 0;
  std::string connection;
  std::string contentLength;
  std::string body;
  // False when the output ended before the parser had seen the whole body, as when 5 bytes follow
  // a Content-Length of 10.
  bool complete = false;
};

// The responses in `output`, in order; those to HEAD requests (by index) carry no body.
std::vector<Reply> repliesIn(std::string_view output, std::vector<std::size_t> const& headIndices = {}) {
  std::vector<Reply> replies;
  while (!output.empty()) {
    http::response_parser<http::string_body> parser;
    // Without eager parsing, put() would stop after the header and leave the body to be taken for
    // the next response.
    parser.eager(true);
    // A reply to HEAD may name a length with no body behind it, and skipping keeps the parser from
    // eating the next response as that body. The index counts replies collected so far, so a 100
    // response takes up an index too.
    parser.skip(std::find(headIndices.begin(), headIndices.end(), replies.size()) != headIndices.end());
    beast::error_code ec;
    // put() returns how many bytes it used, and dropping them puts the next response at the front.
    // The error code is not examined, because the two done checks below decide whether to go on.
    output.remove_prefix(parser.put(net::buffer(output.data(), output.size()), ec));
    if (!parser.is_header_done()) break;
    auto const& message = parser.get();
    if (message.result_int() == 100) {
      replies.push_back({100, {}, {}, {}, true});
      continue;
    }
    replies.push_back({message.result_int(), std::string{message[http::field::connection]},
                       std::string{message[http::field::content_length]}, message.body(), parser.is_done()});
    // An unfinished response is kept with complete set to false and ends the list, since its body
    // has used up what was left.
    if (!parser.is_done()) break;
  }
  return replies;
}

// Each line in extra must carry its own CRLF, because Content-Length follows it directly.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return std::string{"POST "} + std::string{path} + " HTTP/1.1\r\nHost: x\r\n" + std::string{extra} +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string{body};
}

std::string get(std::string_view path, std::string_view method = "GET") {
  return std::string{method} + " " + std::string{path} + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

Exchange serve(std::string const& input) {
  // The results start afresh for each exchange, so index 0 is the first API call of its first
  // handler. Handlers of pipelined requests append to the same list, which is why some tests check
  // for at least a number of results.
  apiResults.clear();
  auto exchange = exchangeOverSocketPair(testRoutes(), input);
  EXPECT_TRUE(exchange.serverEnded);
  return exchange;
}

TEST(ServingContract, AnUnreadBodyIsNeverTakenForARequest) {
  // Whether the handler closed the body, ignored it, or read it, the body stays a body, and
  // the request after it is answered on the same connection.
  std::string const bodyLikeARequest = "GET /hello HTTP/1.1\r\n\r\n";
  // The length is pinned because "read 23" is spelled out below. If the body were taken for a
  // request, /hello would draw a third reply and the count of two would fail.
  ASSERT_EQ(bodyLikeARequest.size(), 23u);
  for (std::string const path : {"/closesBodyFirst", "/ignoresBody", "/readsBody"}) {
    auto const replies = repliesIn(serve(post(path, bodyLikeARequest) + get("/ignoresBody")).output);
    ASSERT_EQ(replies.size(), 2u) << path;
    EXPECT_EQ(replies[0].status, 200u) << path;
    // Only the reading handler reports a count. The "e" merely has to match both "closed" and
    // "ignored".
    EXPECT_NE(replies[0].body.find(path == std::string{"/readsBody"} ? "read 23" : "e"), std::string::npos);
    EXPECT_EQ(replies[1].body, "ignored") << path;
  }
}

TEST(ServingContract, AChunkedBodyLeftUnreadIsDrainedToItsLastChunk) {
  // The single chunk holds the five bytes "GET /" and carries an extension, and a trailer follows
  // the zero chunk. Draining has to pass all of it, or the leftover would be read as the start of
  // the next request.
  std::string const chunked =
      "POST /ignoresBody HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nGET /\r\n0\r\nTrailer: t\r\n\r\n";
  auto const replies = repliesIn(serve(chunked + get("/readsBody")).output);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].body, "read 0");
}

TEST(ServingContract, BodyModesCannotBeMixed) {
  auto const replies = repliesIn(serve(get("/holdsThenDeclares") + get("/ignoresBody")).output);
  ASSERT_GE(apiResults.size(), 3u);
  EXPECT_FALSE(apiResults[0]);
  EXPECT_EQ(apiResults[1], ResponseError::bodyModeTaken);
  EXPECT_EQ(apiResults[2], ResponseError::noDeclaredLength);
  // The held body goes out whole, with its own length, and the connection carries on.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "abc");
  EXPECT_EQ(replies[0].contentLength, "3");
}

TEST(ServingContract, AnErrorReplyAfterStreamingIsRefusedAndTheConnectionEnds) {
  auto const exchange = serve(get("/errorsAfterStreaming") + get("/ignoresBody"));
  // Exactly three results also show that the second request never reached its handler, which would
  // have added a fourth.
  ASSERT_EQ(apiResults.size(), 3u);
  EXPECT_EQ(apiResults[2], ResponseError::headerSent);
  auto const replies = repliesIn(exchange.output);
  // The peer sees a body cut short of its declared length, never a second response.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].contentLength, "10");
  EXPECT_FALSE(replies[0].complete);
  EXPECT_EQ(exchange.output.substr(exchange.output.size() - 5), "12345");
}

TEST(ServingContract, NeverMoreThanTheDeclaredLength) {
  auto const replies = repliesIn(serve(get("/streamsFive") + get("/ignoresBody")).output);
  ASSERT_GE(apiResults.size(), 4u);
  EXPECT_EQ(apiResults[2], ResponseError::beyondDeclaredLength);
  EXPECT_FALSE(apiResults[3]);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "12345");
  EXPECT_EQ(replies[1].body, "ignored");
}

TEST(ServingContract, FramingFieldsAreTheLayersAlone) {
  auto const replies = repliesIn(serve(get("/setsFramingFields")).output);
  ASSERT_EQ(apiResults.size(), 5u);
  EXPECT_EQ(apiResults[0], ResponseError::reservedField);
  EXPECT_EQ(apiResults[1], ResponseError::reservedField);
  EXPECT_EQ(apiResults[2], ResponseError::invalidField);
  EXPECT_EQ(apiResults[3], ResponseError::invalidField);
  ASSERT_EQ(replies.size(), 1u);
  // The length is that of "fine", not the 5 the handler tried to set.
  EXPECT_EQ(replies[0].contentLength, "4");
  EXPECT_EQ(replies[0].body, "fine");
}

TEST(ServingContract, HeadGetsTheHeaderOfAStreamedBodyAndNoBody) {
  auto const exchange = serve(get("/streamsFive", "HEAD") + get("/ignoresBody"));
  auto const replies = repliesIn(exchange.output, {0});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].contentLength, "5");
  EXPECT_EQ(replies[0].body, "");
  // Had the five streamed bytes gone out after the header, they would stand where this reply's
  // status line should be.
  EXPECT_EQ(replies[1].body, "ignored");
}

TEST(ServingContract, HundredContinueGoesOutOnlyWhenTheHandlerReads) {
  std::string const expect = "Expect: 100-continue\r\n";
  {
    // The body came with its head: nobody waits for a 100 (RFC 9110 10.1.1).
    auto const replies = repliesIn(serve(post("/readsBody", "hello", expect)).output);
    // A 100 response would be listed as a reply of its own, so a single reply shows that none was
    // sent.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[0].body, "read 5");
  }
  {
    // Refused before the body came: no 100, and the connection ends, since the client may
    // never send it.
    std::string const request = post("/ignoresBody", "hello", expect);
    // Cuts off the five bytes of "hello" while the head still announces Content-Length: 5, so the
    // server sees a body that never arrives.
    auto const replies = repliesIn(serve(request.substr(0, request.size() - 5)).output);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[0].connection, "close");
  }
  {
    // A client that did not wait sent the body with its head: nothing is left in doubt.
    auto const replies = repliesIn(serve(post("/ignoresBody", "hello", expect) + get("/ignoresBody")).output);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200u);
    // No Connection field means the connection stays open, the default in HTTP/1.1, and the second
    // reply confirms it.
    EXPECT_EQ(replies[0].connection, "");
  }
}

TEST(ServingContract, AHandlerAskingForALoopStateItsTableKeepsNoneEndsItsConnection) {
  auto const exchange = serve(get("/asksForLoopState") + get("/ignoresBody"));
  // An empty list covers both requests: the first handler stopped before recording anything, and
  // the pipelined one was never run.
  EXPECT_TRUE(apiResults.empty());
  EXPECT_EQ(exchange.output, "");
}

}  // namespace
}  // namespace brontavel::testing
