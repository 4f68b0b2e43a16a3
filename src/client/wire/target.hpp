// Where to measure: the server named by a URL.
#pragma once

#include <optional>
#include <string>

namespace brontavel::client {

struct Target {
  std::string url;       // as given, for messages
  std::string host;      // name or address, IPv6 without brackets
  std::string port;      // decimal
  std::string hostField; // the Host header: brackets and a non-default port kept
  std::string basePath;  // prefix of /download and /upload, no trailing slash
  bool secure = false;   // https://: TLS over every connection
};

// An http:// or https:// URL, or nothing with `complaint` set.
std::optional<Target> parseTarget(std::string const& url, std::string& complaint);

}  // namespace brontavel::client
