// The response head as the load client judges it: the verdict behind its "bad" count.
#pragma once

#include <cstdint>
#include <string_view>

namespace bench {

// What the client needs from a response head (RFC 9112 sections 2 and 6).
struct Head {
  bool ok = false;  // well formed, status 200, Content-Length present, no transfer coding
  int status = 0;
  std::uint64_t contentLength = 0;
  bool close = false;
};

// `text`: a head through its blank line, or what arrived of one.
Head parseHead(std::string_view text);

}  // namespace bench
