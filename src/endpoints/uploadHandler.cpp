#include "endpoints/uploadHandler.hpp"

#include "endpoints/errorReply.hpp"
#include "endpoints/loopState.hpp"

namespace brontavel {

Awaitable<void> uploadHandler(Response& response, Request& request) {
  if (requestMethod(request) != "POST") {
    errorReply(response, "Method not allowed", http::status::method_not_allowed);
    co_return;
  }
  auto& circularBuffer = loopState(request).circularBuffer;
  for (;;) {
    auto const read = co_await readBody(request, circularBuffer);
    if (read.error == net::error::eof) break;
    if (read.error) {
      errorReply(response, "Error reading body", http::status::internal_server_error);
      closeBody(request);
      co_return;
    }
  }
  setStatus(response, http::status::ok);
  setShortBody(response, "Upload complete");
  closeBody(request);
}

}  // namespace brontavel
