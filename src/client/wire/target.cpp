#include "client/wire/target.hpp"

#include <cctype>
#include <charconv>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL's own sources, compiled here with the one parser that uses them: Debian 12 ships
// its headers with Boost but no library package is needed this way.
#include <boost/url/src.hpp>

namespace brontavel::client {
namespace {

bool startsWithCaseless(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// The length of the URL's "http://" or "https://"; 0 for any other scheme.
std::size_t schemeLength(std::string_view url) {
  for (std::string_view const scheme : {"http://", "https://"}) {
    if (startsWithCaseless(url, scheme)) return scheme.size();
  }
  return 0;
}

// The port as written after an http(s):// URL's host, if it has one; "bad" for text after the
// host that is no port at all. Read from the text itself: the URL parser takes "h:8080x" for
// port 8080 and a path "x", and "h:-1" for a host with no port.
std::optional<std::string_view> writtenPort(std::string_view url, bool& bad) {
  std::string_view authority = url.substr(schemeLength(url));
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto const at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t const hostEnd = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (hostEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = authority.substr(authority.starts_with('[') ? hostEnd + 1 : hostEnd);
  if (rest.empty()) return std::nullopt;
  bad = !rest.starts_with(':');
  return rest.substr(1);
}

bool isPort(std::string_view text) {
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && text.size() <= 5 && ec == std::errc{} && end == text.data() + text.size() && number >= 1 &&
         number <= 65535;
}

}  // namespace

std::optional<Target> parseTarget(std::string const& url, std::string& complaint) {
  if (url.find("://") == std::string::npos) {
    complaint = "a URL starts with http:// or https://, as in http://" + url;
    return std::nullopt;
  }
  if (schemeLength(url) > 0) {
    bool bad = false;
    auto const port = writtenPort(url, bad);
    // An empty port after the colon is the default one (RFC 3986 3.2.3).
    if (bad || (port && !port->empty() && !isPort(*port))) {
      complaint = "bad port " + std::string(port.value_or(""));
      return std::nullopt;
    }
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    complaint = "not a URL (" + parsed.error().message() + ")";
    return std::nullopt;
  }
  boost::urls::url_view const view = *parsed;
  bool const secure = view.scheme_id() == boost::urls::scheme::https;
  if (view.scheme_id() != boost::urls::scheme::http && !secure) {
    complaint = "only http:// and https:// URLs are measured";
    return std::nullopt;
  }
  if (view.host_address().empty()) {
    complaint = "the URL names no host";
    return std::nullopt;
  }
  // No credentials are ever sent; taking them silently would hide that they go nowhere.
  if (view.has_userinfo()) {
    complaint = "the URL must not carry a user or password (user:pass@)";
    return std::nullopt;
  }
  if (view.has_query() || view.has_fragment()) {
    complaint = "the URL must not carry a query or a fragment";
    return std::nullopt;
  }
  Target target;
  target.url = url;
  target.host = view.host_address();
  target.port = view.has_port() && !view.port().empty() ? std::string(view.port()) : secure ? "443" : "80";
  target.secure = secure;
  target.hostField = view.encoded_host_and_port();
  target.basePath = view.encoded_path();
  while (!target.basePath.empty() && target.basePath.back() == '/') target.basePath.pop_back();
  return target;
}

}  // namespace brontavel::client
