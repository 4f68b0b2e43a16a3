// Request heads whose framing a server must judge, with what the service answers each. The
// parser table (the parser and the head checks alone) and the black-box framing table (over
// a socket) both iterate this list, so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace brontavel::testing {

struct FramingCase {
  char const* name;
  std::string startLine;  // without its CRLF
  std::string fields;     // each line with its CRLF; the blank line follows
  unsigned status;        // 0: the request is served
  bool keepAlive = true;  // what a head that parses asks for the connection
  std::string body = "";  // what a served request sends after its head
};

void PrintTo(FramingCase const& c, std::ostream* out);

// The start line, the field lines and the blank line.
std::string headOf(FramingCase const& c);

// A head of exactly `size` bytes, in fields of about 1000 bytes each.
std::string headOfSize(std::size_t size);

// The cases, built on first use.
std::vector<FramingCase> const& framingCases();

}  // namespace brontavel::testing
