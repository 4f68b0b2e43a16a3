#include "serving/http/pathCleaning.hpp"

#include <array>
#include <vector>

namespace brontavel {
namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

// RFC 3986 pchar without "%" (a literal percent sign in a decoded path must be escaped).
bool mayStandInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view{"-._~!$&'()*+,;=:@/"}.find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 3986 query characters: pchar, "/" and "?", again without "%".
bool mayStandInQuery(unsigned char c) { return mayStandInPath(c) || c == '?'; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hexDigits[c >> 4]);
  out.push_back(hexDigits[c & 0xF]);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view const segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }

  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty() || (path.size() > 1 && path.back() == '/')) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the root is a name; only the last may be empty (a trailing slash).
  for (std::size_t pos = 1; pos < path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view const segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::string encodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto const c = static_cast<unsigned char>(ch);
    if (mayStandInPath(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string redirectLocation(std::string_view cleanedPath, std::optional<std::string_view> rawQuery) {
  std::string out = encodePath(cleanedPath);
  if (rawQuery) {
    // Kept as sent where a URI may carry it, escapes included; every other byte (controls,
    // blanks, bytes past ASCII, a "%" that starts no escape) is percent-encoded.
    out.push_back('?');
    std::string_view const query = *rawQuery;
    for (std::size_t i = 0; i < query.size(); ++i) {
      auto const c = static_cast<unsigned char>(query[i]);
      bool const isEscape = c == '%' && i + 2 < query.size() && isHexDigit(query[i + 1]) && isHexDigit(query[i + 2]);
      if (mayStandInQuery(c) || isEscape) {
        out.push_back(query[i]);
      } else {
        appendEscaped(out, c);
      }
    }
  }
  return out;
}

}  // namespace brontavel
