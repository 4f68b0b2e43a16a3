#include "endpoints/errorReply.hpp"

namespace brontavel {

beast::error_code errorReply(Response& response, std::string_view message, http::status status) {
  return plainTextReply(response, message, status);
}

Awaitable<void> notFoundHandler(Response& response, Request&) {
  errorReply(response, "404 page not found", http::status::not_found);
  co_return;
}

}  // namespace brontavel
