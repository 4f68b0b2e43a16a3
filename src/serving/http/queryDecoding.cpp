#include "serving/http/queryDecoding.hpp"

#include <algorithm>

namespace brontavel {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool holdsEscapes(std::string_view text, bool plusIsSpace) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return c == '%' || (c == '+' && plusIsSpace); });
}

// Whether the pair's name, decoded, is `name`: a name with nothing to decode is compared as it
// stands; a malformed one is no name.
bool nameIs(std::string_view rawName, std::string_view name) {
  if (!holdsEscapes(rawName, true)) return rawName == name;
  auto const decoded = percentDecode(rawName, true);
  return decoded && *decoded == name;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  // Most names and values hold nothing to decode.
  if (!holdsEscapes(text, plusIsSpace)) return std::string{text};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int const high = hexDigitValue(text[i + 1]);
      int const low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  auto const separators = static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&'));
  if (separators + 1 > maxQueryPairs) return std::nullopt;

  while (!rawQuery.empty()) {
    std::size_t const end = rawQuery.find('&');
    std::string_view const pair = rawQuery.substr(0, end);
    rawQuery = end == std::string_view::npos ? std::string_view{} : rawQuery.substr(end + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    std::size_t const equals = pair.find('=');
    if (!nameIs(pair.substr(0, equals), name)) continue;
    if (equals == std::string_view::npos) return std::string{};
    // A pair whose value is malformed is skipped like one whose name is.
    if (auto value = percentDecode(pair.substr(equals + 1), true)) return value;
  }
  return std::nullopt;
}

}  // namespace brontavel
