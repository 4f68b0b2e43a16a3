#include "endpoints/errorReply.hpp"

namespace brontavel {

void errorReply(Response& response, std::string_view message, http::status status) {
  auto& head = response.message;
  head.erase(http::field::content_length);
  head.set(http::field::content_type, "text/plain; charset=utf-8");
  head.set("X-Content-Type-Options", "nosniff");
  head.result(status);
  response.shortBody.assign(message);
  response.shortBody.push_back('\n');
}

}  // namespace brontavel
