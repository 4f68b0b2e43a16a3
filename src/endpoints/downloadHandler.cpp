#include "endpoints/downloadHandler.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "endpoints/errorReply.hpp"
#include "endpoints/loopState.hpp"

namespace brontavel {

std::optional<std::int64_t> parseByteCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int const digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Every negative value is refused alike, so -9223372036854775808 needs no special case.
  if (negative || value == 0) return std::nullopt;
  return value;
}

Awaitable<void> downloadHandler(Response& response, Request& request) {
  if (requestMethod(request) != "GET") {
    errorReply(response, "Method not allowed", http::status::method_not_allowed);
    co_return;
  }
  auto const bytesParam = queryValue(request, "bytes").value_or("");
  if (bytesParam.empty()) {
    errorReply(response, "Missing 'bytes' parameter", http::status::bad_request);
    co_return;
  }
  auto const numBytes = parseByteCount(bytesParam);
  if (!numBytes) {
    errorReply(response, "Invalid 'bytes' parameter", http::status::bad_request);
    co_return;
  }

  setField(response, "Content-Type", "application/octet-stream");
  declareBodyLength(response, static_cast<std::uint64_t>(*numBytes));

  // The room comes from the response, never from the thread: a write suspended on a full
  // socket still points into it while another download on this thread runs. Asked for anew
  // before each write, since a large body's room lies where its bytes are sent from.
  Generator& rng = loopState(request).rng;
  for (std::int64_t remaining = *numBytes; remaining > 0;) {
    auto const writeSize = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunkSize));
    std::span<std::byte> const chunk = bodyBuffer(response, writeSize);
    fill(rng, chunk);
    if (co_await writeBody(response, chunk)) co_return;  // the peer has gone
    remaining -= static_cast<std::int64_t>(writeSize);
  }
}

}  // namespace brontavel
