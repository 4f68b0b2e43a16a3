#include "responseHead.hpp"

#include <charconv>

namespace bench {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Head parseHead(std::string_view text) {
  Head h;
  auto lineEnd = text.find("\r\n");
  std::string_view const statusLine = text.substr(0, lineEnd);
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return h;
  auto const sp = statusLine.find(' ');
  if (sp == std::string_view::npos || sp + 4 > statusLine.size()) return h;
  std::from_chars(statusLine.data() + sp + 1, statusLine.data() + sp + 4, h.status);
  bool haveLength = false, transferCoded = false, ended = false;
  std::size_t pos = lineEnd + 2;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      ended = true;
      break;
    }
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) return h;
    std::string_view const name = line.substr(0, colon);
    std::string_view const value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "content-length")) {
      std::uint64_t length = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc{} || p != value.data() + value.size() || value.empty()) return h;
      // Two lengths that differ leave the framing unknown (RFC 9112 6.3).
      if (haveLength && length != h.contentLength) return h;
      h.contentLength = length;
      haveLength = true;
    } else if (equalsNoCase(name, "transfer-encoding")) {
      transferCoded = true;
    } else if (equalsNoCase(name, "connection")) {
      if (equalsNoCase(value, "close")) h.close = true;
    }
  }
  h.ok = ended && h.status == 200 && haveLength && !transferCoded;
  return h;
}

}  // namespace bench
