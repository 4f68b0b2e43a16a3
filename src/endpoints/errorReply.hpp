#pragma once

#include <string_view>

#include "serving/handlerApi.hpp"

namespace brontavel {

// The plain-text error reply: `message` and a line feed as the whole body, with `status`,
// replacing any body declared before. An error once the response has begun streaming; the
// serving layer then ends the connection, as the declared body cannot be completed.
beast::error_code errorReply(Response& response, std::string_view message, http::status status);

// Every path that no route matches: 404 "404 page not found".
Awaitable<void> notFoundHandler(Response& response, Request& request);

}  // namespace brontavel
