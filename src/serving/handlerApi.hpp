// What a handler sees of its request and its response. Both are the serving layer's: a
// handler reaches them only through these functions, and every way of using them either
// works or returns an error, never a wrong response on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serving/beast.hpp"
#include "serving/http/handler.hpp"
#include "serving/limits.hpp"

namespace brontavel {

// ---- The request

std::string_view requestMethod(Request const& request);

// The decoded value first given for `name` in the query, as HTML forms encode it; nullopt
// when absent (see serving/queryDecoding.hpp for the rules).
std::optional<std::string> queryValue(Request const& request, std::string_view name);

struct BodyRead {
  std::size_t bytes = 0;
  beast::error_code error;  // net::error::eof once the body has ended
};

// Reads the next body bytes into `destination`. The first read of a request that expects it
// sends "100 Continue"; a request nobody reads the body of never gets one.
Awaitable<BodyRead> readBody(Request& request, std::span<std::byte> destination);

// The handler wants no more of the body: further reads report its end. Whatever is left
// unread, the serving layer drains to its end after the response, or closes the connection.
void closeBody(Request& request);

// ---- The loop's state

// What this table's handlers keep for the loop the request is served on, as the table's
// LoopStateMaker made it (http/handler.hpp): shared by every request on that loop, which runs
// on one thread, so it needs no lock. Valid while the handler runs; reach it through the
// request each time rather than keeping it. Throws std::logic_error when the table keeps no
// state, which ends the connection.
LoopState& loopState(Request& request);

// ---- The response
//
// Two body modes, chosen by the handler and never mixed:
// - short: setShortBody holds a whole body, sent with its length when the handler returns;
// - streamed: declareBodyLength sends nothing yet; writeBody then sends exactly that many
//   bytes, the header going out with the first of them.
// A response left without a body is sent with an empty one. A streamed response that ends
// short of its declared length ends the connection, so the peer sees it cut off.

enum class ResponseError {
  headerSent = 1,       // too late: the header is on the wire
  reservedField,        // the serving layer owns it (framing, Connection, Date)
  invalidField,         // not a field name, or a value holding CR, LF or NUL
  bodyModeTaken,        // the response already has a body of the other mode
  noDeclaredLength,     // writeBody before declareBodyLength
  beyondDeclaredLength  // more bytes than declared: none of them was sent
};
beast::error_code make_error_code(ResponseError e);

// Each of these replaces an earlier value and fails once the header has been sent.
beast::error_code setStatus(Response& response, http::status status);
beast::error_code setField(Response& response, std::string_view name, std::string_view value);

// Holds `body` as the whole body (dropping any body held or length declared before).
beast::error_code setShortBody(Response& response, std::string_view body);

beast::error_code declareBodyLength(Response& response, std::uint64_t length);

// A short plain-text reply: `text` and a line feed as the whole body, with `status`, replacing
// any body held or length declared before; the serving layer's own replies are made by it too.
// An error once the header has been sent.
beast::error_code plainTextReply(Response& response, std::string_view text, http::status status);

// Sends body bytes of a streamed response. An error also when the peer has gone; then every
// later write fails too.
Awaitable<beast::error_code> writeBody(Response& response, std::span<std::byte const> bytes);

// Room of `bytes` for the handler to fill with body bytes and then write, valid until its
// next writeBody or bodyBuffer call: ask again before each write. While a large body's writes
// are joined into gather blocks the room lies in the block, where writing it costs no copy;
// otherwise it is the response's own, kept until it is done. Rooms of one size go from one
// response to the next on the serving thread instead of through malloc, whose heap thousands
// of concurrent downloads allocating and freeing a chunk each left fragmented to three times
// their live memory. Only rooms of exactly recycledBodyBufferSize are recycled: a handler that
// streams in chunks sizes them by it.
std::span<std::byte> bodyBuffer(Response& response, std::size_t bytes);
using serving::recycledBodyBufferSize;

// The size of the upload handler's sink, which every body read lands in.
using serving::uploadSinkBytes;

}  // namespace brontavel

template <>
struct boost::system::is_error_code_enum<brontavel::ResponseError> : std::true_type {};
