#include "serving/http/requestParser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "serving/limits.hpp"

namespace brontavel::serving {
namespace {

std::optional<KeptField> keptField(http::field name) {
  switch (name) {
    case http::field::transfer_encoding: return KeptField::transferEncoding;
    case http::field::expect: return KeptField::expect;
    case http::field::connection: return KeptField::connection;
    default: return std::nullopt;
  }
}

}  // namespace

RequestParser::RequestParser() {
  // feedHead judges the head's length; a trailer section may take as much.
  header_limit(static_cast<std::uint32_t>(maxHeadBytes));
  body_limit(boost::none);
}

std::size_t RequestParser::feedHead(net::const_buffer bytes, beast::error_code& ec) {
  auto const* const begin = static_cast<char const*>(bytes.data());
  std::size_t skipped = 0;
  if (!requestLineStarted_) {
    while (skipped < bytes.size() && (begin[skipped] == '\r' || begin[skipped] == '\n')) ++skipped;
    headBytes_ += skipped;
    requestLineStarted_ = skipped < bytes.size();
    if (!requestLineStarted_) {
      ec = headBytes_ > maxHeadBytes ? http::error::header_limit : http::error::need_more;
      return skipped;
    }
  }
  std::size_t const limit = maxHeadBytes - std::min(headBytes_, maxHeadBytes);
  std::string_view const rest{begin + skipped, bytes.size() - skipped};
  // Only as much as the limit allows is looked at, so what lies past it cannot change the
  // verdict: a head that has not ended within it is too long, however it goes on.
  std::string_view const head = rest.substr(0, limit);
  bool badLineEnd = false;
  if (headLength(head, badLineEnd) == 0) {
    ec = badLineEnd             ? http::error::bad_line_ending
         : rest.size() >= limit ? http::error::header_limit
                                : http::error::need_more;
    if (ec != http::error::need_more) readWhatARefusalNeeds(head);
    return skipped;
  }
  std::size_t const used = feed(net::const_buffer{rest.data(), rest.size()}, ec);
  headBytes_ += used;
  return skipped + used;
}

// Beast parses what it is first fed of a head line by line, but once it has waited for more
// it only looks for the head's end: a bad line fed early is refused, the same line fed later
// is not. So Beast gets a head only once it is whole, and the reply never depends on how the
// head was split. Returns the head's length up to and including its empty line, or 0 while
// it has not ended.
std::size_t RequestParser::headLength(std::string_view head, bool& badLineEnd) noexcept {
  // A head that came whole is judged by Beast alone, line endings included.
  if (checkedLineEnds_ == 0) {
    std::size_t const end = head.find("\r\n\r\n");
    if (end != std::string_view::npos) return end + 4;
  }
  return unfinishedHeadLength(head, badLineEnd);
}

// A head refused before it ended still says whether it asked for a HEAD, whose reply has no
// body: Beast, fed once, takes its request line (and the lines after it) as far as they go.
// The head is refused whatever Beast makes of it.
void RequestParser::readWhatARefusalNeeds(std::string_view head) {
  beast::error_code ignored;
  feed(net::const_buffer{head.data(), head.size()}, ignored);
}

// A head that has not ended may never end: `X: y\n\r\n` holds no CRLF CRLF. Any CR or LF not
// in a CRLF makes a head Beast refuses, so an unfinished one holding one is refused at once.
// Each byte is looked at once, across reads.
std::size_t RequestParser::unfinishedHeadLength(std::string_view head, bool& badLineEnd) noexcept {
  for (std::size_t at = checkedLineEnds_; (at = head.find_first_of("\r\n", at)) != std::string_view::npos; ++at) {
    if (head[at] == '\n') {
      if (at == 0 || head[at - 1] != '\r') {
        badLineEnd = true;
        return 0;
      }
      // CR LF CR LF: the LF two back was seen to follow a CR when it was found.
      if (at >= 3 && head[at - 2] == '\n') return at + 1;
    } else if (at + 1 == head.size()) {
      checkedLineEnds_ = at;  // its LF may come with the next read
      return 0;
    } else if (head[at + 1] != '\n') {
      badLineEnd = true;
      return 0;
    }
  }
  checkedLineEnds_ = head.size();
  return 0;
}

std::size_t RequestParser::feed(net::const_buffer bytes, beast::error_code& ec) {
  // Holding the last chunk's line, Beast asserts it is fed at least five bytes, counting the
  // CRLF before that line, which a body whose first chunk is the last lacks. Fewer cannot
  // hold that line and a trailer section's end anyway.
  if (lastChunkLineHeld_ && bytes.size() < 5) {
    ec = http::error::need_more;
    return 0;
  }
  inputBegin_ = static_cast<char const*>(bytes.data());
  inputEnd_ = inputBegin_ + bytes.size();
  std::size_t const used = put(bytes, ec);
  // Waiting with a whole line left over, a chunked body holds the last chunk's: any other
  // chunk-size line is consumed as soon as it is whole.
  std::string_view const rest{inputBegin_ + used, static_cast<std::size_t>(inputEnd_ - inputBegin_) - used};
  lastChunkLineHeld_ = ec == http::error::need_more && chunked() && is_header_done() &&
                       whatChunkedBodyAwaits(rest).trailer;
  // The parser takes the last chunk's line and the trailer section in one piece, so both lie
  // in this input; they may take what a head may.
  if (!ec && lastChunkLine_ != nullptr && is_done()) {
    ec = limitPassed({.trailer = true, .bytes = static_cast<std::size_t>(inputBegin_ + used - lastChunkLine_)});
  }
  inputBegin_ = inputEnd_ = lastChunkLine_ = nullptr;
  return used;
}

std::optional<std::string_view> RequestParser::field(KeptField name) const {
  auto const index = static_cast<std::size_t>(name);
  if (!seen_[index]) return std::nullopt;
  return kept_[index];
}

std::size_t RequestParser::keptBytes() const noexcept {
  std::size_t bytes = methodText_.capacity() + target_.capacity();
  for (auto const& value : kept_) bytes += value.capacity();
  return bytes;
}

// A chunk-size line is consumed as soon as it is whole, except the last chunk's, which the
// parser takes only together with the trailer section after it. Left over after chunk data,
// the line starts with the CRLF that ends the data.
RequestParser::ChunkedWait RequestParser::whatChunkedBodyAwaits(std::string_view unparsed) noexcept {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  if (unparsed.find('\n') != std::string_view::npos) return {.trailer = true, .bytes = unparsed.size()};
  if (unparsed.ends_with('\r')) unparsed.remove_suffix(1);
  return {.trailer = false, .bytes = unparsed.size()};
}

beast::error_code RequestParser::limitPassed(ChunkedWait wait) noexcept {
  if (wait.trailer) return wait.bytes > maxHeadBytes ? http::error::header_limit : beast::error_code{};
  return wait.bytes > maxChunkLineBytes ? http::error::bad_chunk_extension : beast::error_code{};
}

// The size's hex digits lie just before the extensions, both in the input being fed.
void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
  char const* line = extensions.data();
  while (line > inputBegin_ && std::isxdigit(static_cast<unsigned char>(line[-1])) != 0) --line;
  ec = limitPassed({.trailer = false, .bytes = static_cast<std::size_t>(extensions.data() + extensions.size() - line)});
  if (ec) return;
  if (size == 0) lastChunkLine_ = line;
}

void RequestParser::deliverBodyTo(std::span<std::byte> destination) {
  destination_ = destination;
  delivered_ = 0;
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                                    int version, beast::error_code&) {
  method_ = method;
  methodText_.assign(methodText.data(), methodText.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

// Beast unfolds a field continued on the next line (obs-fold) into a value of its own making,
// or, when the first line was empty, hands out the continuation. Either shows from where the
// value lies: outside the input, or behind a line break after the name.
bool RequestParser::isFolded(beast::string_view nameText, beast::string_view value) const {
  char const* const at = value.data();
  if (at < inputBegin_ || at > inputEnd_) return true;
  char const* const afterName = nameText.data() + nameText.size();
  return at > afterName && std::memchr(afterName, '\n', static_cast<std::size_t>(at - afterName)) != nullptr;
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  // Refused rather than unfolded (RFC 9112 5.2 allows either), in the head and in a trailer
  // alike: it leaves no doubt about where a field ends.
  if (isFolded(nameText, value)) {
    ec = http::error::bad_value;
    return;
  }
  // Only the head's fields matter; a trailer's are dropped like unknown ones.
  if (is_header_done()) return;
  if (name == http::field::transfer_encoding) ++transferEncodingLines_;
  auto const kept = keptField(name);
  if (!kept) return;
  auto const index = static_cast<std::size_t>(*kept);
  if (seen_[index]) kept_[index] += ", ";
  kept_[index].append(value.data(), value.size());
  seen_[index] = true;
}

std::size_t RequestParser::takeBody(beast::string_view body, beast::error_code& ec) {
  if (discarding_) return body.size();
  std::size_t const room = destination_.size() - delivered_;
  if (room == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::size_t const n = std::min(room, body.size());
  std::memcpy(destination_.data() + delivered_, body.data(), n);
  delivered_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) { return takeBody(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  return takeBody(body, ec);
}

}  // namespace brontavel::serving
