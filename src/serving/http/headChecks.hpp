// What a request head says about framing and the connection, judged before any handler runs.
#pragma once

#include <optional>
#include <string_view>

#include "serving/http/requestParser.hpp"

namespace brontavel::serving {

// Framing that the parser accepts but a server must not guess at (RFC 9112 3.2.3, 6.1, 6.3):
// a transfer coding other than exactly "chunked", one on an HTTP/1.0 request, several
// Transfer-Encoding lines, or CONNECT, which has no form this service can serve. The status
// to refuse it with (400 or 501, always with a close), or nullopt when the head is sound.
std::optional<http::status> framingProblem(RequestParser const& head);

// Whether every character is one of an HTTP token (RFC 9110 5.6.2): field names, codings.
bool allTokenChars(std::string_view text);

// The Connection list over all its lines (RFC 9110 5.3, 7.6.1): "close" anywhere ends the
// connection; HTTP/1.0 keeps it only when asked with "keep-alive".
bool wantsKeepAlive(RequestParser const& head);

// An HTTP/1.1 request with a body to come and "Expect: 100-continue".
bool expectsContinue(RequestParser const& head);

// 431 for a head over the limit, 400 for every other malformed request.
http::status statusForParseError(beast::error_code ec);

}  // namespace brontavel::serving
