#include "serving/http/headChecks.hpp"

#include <algorithm>
#include <array>

#include "serving/http/caseless.hpp"

namespace brontavel::serving {
namespace {

std::string_view trimBlanks(std::string_view text) {
  auto const first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `each` with every element of a comma-separated list, blanks trimmed and empty elements
// skipped (RFC 9110 5.6.1); false when some element is not a token.
template <class Each>
bool forEachToken(std::string_view list, Each each) {
  bool allTokens = true;
  for (;;) {
    auto const comma = list.find(',');
    auto const element = trimBlanks(list.substr(0, comma));
    if (!element.empty()) {
      allTokens = allTokens && allTokenChars(element);
      each(element);
    }
    if (comma == std::string_view::npos) return allTokens;
    list.remove_prefix(comma + 1);
  }
}

// A Transfer-Encoding value that names the chunked coding alone (any case, optional blanks).
bool isChunkedAlone(std::string_view transferEncoding) {
  return equalsCaseless(trimBlanks(transferEncoding), "chunked");
}

}  // namespace

namespace {

// RFC 9110's tchar, looked up rather than searched: every field name a handler sets passes here.
constexpr auto tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view{"!#$%&'*+-.^_`|~"}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool allTokenChars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return tokenChars[static_cast<unsigned char>(c)]; });
}

std::optional<http::status> framingProblem(RequestParser const& head) {
  if (head.method() == http::verb::connect) return http::status::bad_request;
  auto const codings = head.field(KeptField::transferEncoding);
  if (!codings) return std::nullopt;
  if (head.version() < 11 || head.transferEncodingLines() > 1) return http::status::bad_request;
  if (isChunkedAlone(*codings)) return std::nullopt;
  if (trimBlanks(*codings).empty()) return http::status::bad_request;
  // A well-formed list of codings we do not know, or something that is no list at all.
  return forEachToken(*codings, [](std::string_view) {}) ? http::status::not_implemented
                                                         : http::status::bad_request;
}

bool wantsKeepAlive(RequestParser const& head) {
  bool close = false;
  bool keepAlive = false;
  if (auto const options = head.field(KeptField::connection)) {
    forEachToken(*options, [&](std::string_view option) {
      close = close || equalsCaseless(option, "close");
      keepAlive = keepAlive || equalsCaseless(option, "keep-alive");
    });
  }
  if (close) return false;
  return head.version() >= 11 || keepAlive;
}

bool expectsContinue(RequestParser const& head) {
  auto const expect = head.field(KeptField::expect);
  return head.version() >= 11 && !head.is_done() && expect && equalsCaseless(trimBlanks(*expect), "100-continue");
}

http::status statusForParseError(beast::error_code ec) {
  return ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                         : http::status::bad_request;
}

}  // namespace brontavel::serving
