/*
 * Builds request heads and the table of framing cases that tests run as parameters. A case keeps
 * its start line and field lines apart, and headOf joins them into the bytes to send. headOfSize
 * makes a well-formed head of an exact size, which the table uses for its oversized case and tests
 * call directly to probe the limit.
 */
#include "support/framingCases.hpp"

#include <ostream>

#include "serving/limits.hpp"

namespace brontavel::testing {

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(FramingCase const& c, std::ostream* out) { *out << c.name; }

// `fields` is empty or whole lines ending in CRLF, so the last CRLF is the blank line that ends
// the head. The case's body is not included.
std::string headOf(FramingCase const& c) { return c.startLine + "\r\n" + c.fields + "\r\n"; }

std::string headOfSize(std::size_t size) {
  std::string head = "GET /download?bytes=1 HTTP/1.1\r\nHost: x\r\n";
  std::string field = "X-Fill: ";
  field.append(990, 'a').append("\r\n");
  while (head.size() + 2 * field.size() + 2 < size) head += field;
  // The loop stops with room for one last line, which takes up the difference. For a size of 8192,
  // seven 1000-byte lines bring the head to 7041, rest is 1149, and 7041 + 1149 + 2 is 8192. The
  // size must be at least 53, or the subtractions wrap around.
  std::size_t const rest = size - head.size() - 2;
  // The 10 is the last line's own "X-Last: " and CRLF.
  head.append("X-Last: ").append(rest - 10, 'b').append("\r\n\r\n");
  return head;
}

std::vector<FramingCase> const& framingCases() {
  static std::vector<FramingCase> const cases = [] {
    std::string const upload = "POST /upload HTTP/1.1";
    // Well over: the parser alone lets a few bytes past its limit through, which the
    // connection, counting every byte it reads, does not.
    std::string const overLimit = headOfSize(serving::maxHeadBytes + 4096);
    // The oversized head is split here, leaving out the start line's CRLF and the final blank
    // line, because headOf puts both back.
    std::size_t const startEnd = overLimit.find("\r\n");
    // Status 0 means that the head is accepted. The NUL case passes its length, 15, since the
    // string would otherwise end at the NUL.
    return std::vector<FramingCase>{
        {"plain", upload, "Content-Length: 3\r\n", 0, true, "abc"},
        {"chunked", upload, "Transfer-Encoding: chunked\r\n", 0, true, "3\r\nabc\r\n0\r\n\r\n"},
        {"chunkedAnyCaseWithBlanks", upload, "Transfer-Encoding:  ChUnKeD \r\n", 0, true, "3\r\nabc\r\n0\r\n\r\n"},
        {"chunkedWithParameter", upload, "Transfer-Encoding: chunked;q=1\r\n", 400},
        {"chunkedParameterThenGzip", upload, "Transfer-Encoding: chunked;q=1, gzip\r\n", 400},
        {"chunkedBlankGzip", upload, "Transfer-Encoding: chunked gzip\r\n", 400},
        {"chunkedBlankIdentity", upload, "Transfer-Encoding: chunked identity\r\n", 400},
        {"chunkedSlashGzip", upload, "Transfer-Encoding: chunked/gzip\r\n", 400},
        {"chunkedEquals", upload, "Transfer-Encoding: chunked=1\r\n", 400},
        {"chunkedSemicolon", upload, "Transfer-Encoding: chunked;\r\n", 400},
        {"gzip", upload, "Transfer-Encoding: gzip\r\n", 501},
        {"gzipThenChunked", upload, "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"chunkedThenGzip", upload, "Transfer-Encoding: chunked, gzip\r\n", 501},
        {"twoCodingLines", upload, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"codingOnHttp10", "POST /upload HTTP/1.0", "Transfer-Encoding: chunked\r\n", 400, false},
        {"lengthAndChunked", upload, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"chunkedAndLength", upload, "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"twoLengths", upload, "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
        {"negativeLength", upload, "Content-Length: -1\r\n", 400},
        {"hugeLength", upload, "Content-Length: 99999999999999999999999\r\n", 400},
        {"connectInOriginForm", "CONNECT /download?bytes=5 HTTP/1.1", "Host: x\r\n", 400},
        {"connectInAuthorityForm", "CONNECT example.com:443 HTTP/1.1", "Host: x\r\n", 400},
        {"garbageLine", "HELLO", "", 400},
        {"noVersion", "GET /download?bytes=1", "", 400},
        {"badVersion", "GET / HTTP/2.5x", "", 400},
        {"nulInLine", std::string("GET /\0 HTTP/1.1", 15), "", 400},
        {"headerWithoutColon", "GET / HTTP/1.1", "Host x\r\n", 400},
        {"obsFold", "GET / HTTP/1.1", "Host: x\r\n folded\r\n", 400},
        // Too large, however well formed.
        {"headWellOverLimit", overLimit.substr(0, startEnd), overLimit.substr(startEnd + 2, overLimit.size() - startEnd - 4),
         431},
    };
  }();
  return cases;
}

}  // namespace brontavel::testing
