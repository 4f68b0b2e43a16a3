// The load client's verdict on a response head: what it counts as good, and as bad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "responseHead.hpp"

namespace bench {
namespace {

TEST(BenchResponseHead, JudgesStatusLengthAndFraming) {
  struct Case {
    char const* name;
    std::string head;
    bool ok;
    int status;
    std::uint64_t length;
    bool close;
  };
  for (Case const& c : std::vector<Case>{
           {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true, 200, 7, false},
           {"names in any case, values trimmed", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  7 \r\n\r\n", true, 200, 7, false},
           {"close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Close\r\n\r\n", true, 200, 1, true},
           {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", true, 200, 3, false},
           {"not 200", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 404, 0, false},
           {"no length", "HTTP/1.1 200 OK\r\n\r\n", false, 200, 0, false},
           {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 200, 0, false},
           {"chunked with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
            false, 200, 5, false},
           {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, 200, 3,
            false},
           {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", false, 200, 0, false},
           {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false, 200, 0, false},
           {"a field without a colon", "HTTP/1.1 200 OK\r\nContent-Length 7\r\n\r\n", false, 200, 0, false},
           {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, 0, false},
           {"cut in its status line", "HTTP/1.1 2", false, 0, 0, false},
           {"cut in a field", "HTTP/1.1 200 OK\r\nContent-Len", false, 200, 0, false},
           {"cut before its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", false, 200, 7, false},
       }) {
    Head const h = parseHead(c.head);
    EXPECT_EQ(h.ok, c.ok) << c.name;
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.contentLength, c.length) << c.name;
    EXPECT_EQ(h.close, c.close) << c.name;
  }
}

}  // namespace
}  // namespace bench
