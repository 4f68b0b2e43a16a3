#pragma once

#include <string_view>

#include "serving/exchange.hpp"

namespace brontavel {

// The plain-text error reply: `message` and a line feed as the whole body, with `status`.
void errorReply(Response& response, std::string_view message, http::status status);

}  // namespace brontavel
