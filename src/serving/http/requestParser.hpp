// The request parser: Beast's HTTP/1.1 grammar, keeping only what the serving layer and its
// handlers use. Every other field is checked and counted toward the head limit, then dropped,
// so a held head costs its start line and a few short fields, not one allocation per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serving/beast.hpp"
#include "serving/memory/blockPool.hpp"

namespace brontavel::serving {

// The request fields kept past the head, for the layer's framing and connection checks; the
// rest are never stored.
enum class KeptField { transferEncoding, expect, connection };
inline constexpr std::size_t keptFieldCount = 3;

// Fed only through feed(), which lets it tell a folded field line (obs-fold) from a plain one.
class RequestParser : private http::basic_parser<true> {
  using Base = http::basic_parser<true>;

 public:
  RequestParser();

  // Feeds a head that may still be unfinished; empty lines before its request line are
  // consumed too (RFC 9112 2.2; some clients end a body with an extra CRLF) and count toward
  // maxHeadBytes like the head itself. Nothing of a head is consumed until it has ended (a CR
  // or LF out of a CRLF refuses it sooner), so its verdict never depends on how it was split.
  // The head limit is judged here alone: a head over it, or an unfinished one already holding
  // as much, is header_limit.
  std::size_t feedHead(net::const_buffer bytes, beast::error_code& ec);
  std::size_t feed(net::const_buffer bytes, beast::error_code& ec);
  using Base::content_length_remaining;
  using Base::eager;
  using Base::is_done;
  using Base::is_header_done;
  using Base::put_eof;
  using Base::chunked;

  http::verb method() const { return method_; }
  std::string_view methodText() const { return methodText_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11

  // The field's value; several lines of one name are joined into one list with ", ".
  std::optional<std::string_view> field(KeptField name) const;
  std::size_t transferEncodingLines() const { return transferEncodingLines_; }
  // What feedHead has consumed of the head so far, empty lines before it included.
  std::size_t headBytes() const noexcept { return headBytes_; }
  // The memory this parser holds of the head: the method, the target and the kept fields.
  std::size_t keptBytes() const noexcept;

  // What a chunked body waiting for more input has begun in `unparsed`, the bytes left over:
  // a chunk-size line, or the trailer section once the last chunk's line is whole. `bytes`
  // so far, counted as the limits count them (a chunk-size line without its CRLF; a trailer
  // section from its last chunk's line on).
  struct ChunkedWait {
    bool trailer = false;
    std::size_t bytes = 0;
  };
  static ChunkedWait whatChunkedBodyAwaits(std::string_view unparsed) noexcept;
  // The chunked body's limits, checked here alone: a chunk-size line over maxChunkLineBytes
  // (bad_chunk_extension) or a trailer section over maxHeadBytes (header_limit), whole ones
  // as they are parsed, and through this, before each read, ones still waiting for more.
  static beast::error_code limitPassed(ChunkedWait wait) noexcept;

  // Body bytes the next put() may deliver land here; put() stops with need_buffer when it is
  // full. With no destination and discarding on, body bytes are consumed and dropped.
  void deliverBodyTo(std::span<std::byte> destination);
  std::size_t bodyBytesDelivered() const { return delivered_; }
  void discardBody() { discarding_ = true; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
  void on_finish_impl(beast::error_code&) override {}

  std::size_t headLength(std::string_view head, bool& badLineEnd) noexcept;
  std::size_t unfinishedHeadLength(std::string_view head, bool& badLineEnd) noexcept;
  void readWhatARefusalNeeds(std::string_view head);
  std::size_t takeBody(beast::string_view body, beast::error_code& ec);
  bool isFolded(beast::string_view nameText, beast::string_view value) const;

  std::size_t headBytes_ = 0;
  // How far the unfinished head, which stays unconsumed until it has ended, has been looked at.
  std::size_t checkedLineEnds_ = 0;
  bool requestLineStarted_ = false;
  char const* inputBegin_ = nullptr;
  char const* inputEnd_ = nullptr;
  char const* lastChunkLine_ = nullptr;  // in the input being fed, once the parser has it
  bool lastChunkLineHeld_ = false;       // left unconsumed by the last feed, with no trailer end

  // Kept text as long as a head may be lives where long heads' buffers do, not in malloc's
  // heaps, whose tops it would leave resident once freed.
  using KeptText = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;

  http::verb method_ = http::verb::unknown;
  KeptText methodText_;
  KeptText target_;
  unsigned version_ = 11;
  KeptText kept_[keptFieldCount];
  bool seen_[keptFieldCount] = {};
  std::size_t transferEncodingLines_ = 0;
  std::span<std::byte> destination_;
  std::size_t delivered_ = 0;
  bool discarding_ = false;
};

}  // namespace brontavel::serving
