/*
 * Parses a text file of named byte strings once and hands them out by name. A line holds a name, a
 * space and quoted pieces, which may carry a repeat count; load() walks it with one cursor, `at`,
 * that quoted() and number() move past what they read. A line that breaks this form throws with
 * its line number, and no map is built. hostilePayload() keeps the finished map in a static and
 * returns references into it.
 */
#include "support/hostilePayloads.hpp"

#include <cctype>
#include <cstddef>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace brontavel::testing {
namespace {

[[noreturn]] void malformed(std::size_t lineNumber, std::string const& why) {
  throw std::runtime_error(std::string{BRONTAVEL_HOSTILE_PAYLOADS} + ":" + std::to_string(lineNumber) + ": " + why);
}

std::size_t number(std::string const& line, std::size_t& at, std::size_t lineNumber) {
  std::size_t const start = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  if (at == start) malformed(lineNumber, "a count expected");
  return std::stoull(line.substr(start, at - start));
}

// One quoted piece from `at`, its escapes decoded.
std::string quoted(std::string const& line, std::size_t& at, std::size_t lineNumber) {
  // Reads line[at] unchecked: the caller's loop has made sure `at` is inside the line.
  if (line[at] != '"') malformed(lineNumber, "a quoted piece expected");
  std::string text;
  for (++at;; ++at) {
    if (at >= line.size()) malformed(lineNumber, "a piece without its closing quote");
    char const c = line[at];
    if (c == '"') break;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++at >= line.size()) malformed(lineNumber, "an escape at the end of the line");
    switch (line[at]) {
      case 'r': text += '\r'; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case '0': text += '\0'; break;
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      default: malformed(lineNumber, "an unknown escape");
    }
  }
  ++at;
  return text;
}

std::map<std::string, std::string, std::less<>> load() {
  std::ifstream file{BRONTAVEL_HOSTILE_PAYLOADS};
  if (!file) throw std::runtime_error(std::string{"cannot read "} + BRONTAVEL_HOSTILE_PAYLOADS);
  std::map<std::string, std::string, std::less<>> payloads;
  std::size_t lineNumber = 0;
  for (std::string line; std::getline(file, line);) {
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    std::size_t at = line.find(' ');
    if (at == std::string::npos) malformed(lineNumber, "a name without pieces");
    std::string const name = line.substr(0, at);
    std::string payload;
    while (at < line.size()) {
      if (line[at] == ' ') {
        ++at;
        continue;
      }
      std::string const piece = quoted(line, at, lineNumber);
      if (at < line.size() && line[at] == '*') {
        ++at;
        // `*3` adds the piece three times; `*to:20` adds it until the whole payload, earlier
        // pieces included, has at least 20 bytes. Pieces are not cut: 10 bytes so far and a piece
        // of 4 give 14, 18, then 22.
        bool const upTo = line.compare(at, 3, "to:") == 0;
        if (upTo) at += 3;
        std::size_t const count = number(line, at, lineNumber);
        // An empty piece would never lengthen the payload, so the `to:` loop below would not end.
        if (piece.empty()) malformed(lineNumber, "an empty piece repeated");
        if (upTo) {
          while (payload.size() < count) payload += piece;
        } else {
          for (std::size_t i = 0; i < count; ++i) payload += piece;
        }
      } else {
        payload += piece;
      }
    }
    if (!payloads.emplace(name, std::move(payload)).second) malformed(lineNumber, "a second " + name);
  }
  return payloads;
}

}  // namespace

std::string const& hostilePayload(std::string_view name) {
  // If load() throws, the static stays unset and the next call reads the file again.
  static auto const payloads = load();
  auto const found = payloads.find(name);
  if (found == payloads.end()) throw std::runtime_error("no hostile payload " + std::string{name});
  return found->second;
}

}  // namespace brontavel::testing
