// Query decoding and the byte count, each checked against a reference written here from the
// rules in the headers, plus the rules themselves as properties.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/downloadHandler.hpp"
#include "serving/http/queryDecoding.hpp"

namespace {

using brontavel::maxQueryPairs;

[[noreturn]] void fail(char const* what, std::string_view input) {
  std::fprintf(stderr, "queryFuzzer property broken: %s\ninput (%zu bytes): ", what, input.size());
  for (unsigned char c : input.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

void require(bool holds, char const* what, std::string_view input) {
  if (!holds) fail(what, input);
}

int hexValue(char c) {
  std::size_t const lower = std::string_view{"0123456789abcdef"}.find(c);
  if (lower != std::string_view::npos) return static_cast<int>(lower);
  std::size_t const upper = std::string_view{"0123456789ABCDEF"}.find(c);
  return upper == std::string_view::npos ? -1 : static_cast<int>(upper);
}

std::optional<std::string> referenceDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      if (text.size() - i < 3) return std::nullopt;
      int const high = hexValue(text[i + 1]);
      int const low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>((high << 4) | low);
      i += 3;
      continue;
    }
    out += (plusIsSpace && text[i] == '+') ? ' ' : text[i];
    ++i;
  }
  return out;
}

std::vector<std::string_view> splitPairs(std::string_view query) {
  std::vector<std::string_view> pairs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '&') {
      pairs.push_back(query.substr(start, i - start));
      start = i + 1;
    }
  }
  return pairs;
}

// Why a pair is never taken: empty, holds ";", or either half fails to decode.
bool pairIsSkipped(std::string_view pair) {
  if (pair.empty() || pair.find(';') != std::string_view::npos) return true;
  std::size_t const equals = pair.find('=');
  if (!referenceDecode(pair.substr(0, equals), true)) return true;
  return equals != std::string_view::npos && !referenceDecode(pair.substr(equals + 1), true);
}

std::optional<std::string> referenceQueryValue(std::string_view query, std::string_view name) {
  auto const pairs = splitPairs(query);
  if (pairs.size() > maxQueryPairs) return std::nullopt;
  for (auto pair : pairs) {
    if (pairIsSkipped(pair)) continue;
    std::size_t const equals = pair.find('=');
    if (*referenceDecode(pair.substr(0, equals), true) != name) continue;
    if (equals == std::string_view::npos) return std::string{};
    return referenceDecode(pair.substr(equals + 1), true);
  }
  return std::nullopt;
}

// Optional sign, one or more ASCII digits, value in [1, 2^63 - 1].
std::optional<std::int64_t> referenceByteCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  constexpr __int128 limit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  __int128 value = 0;
  for (char c : text) value = std::min(value * 10 + (c - '0'), limit);  // saturates past the range
  if (negative) value = -value;
  if (value < 1 || value >= limit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

void checkByteCount(std::string_view text, std::string_view input) {
  auto const expected = referenceByteCount(text);
  require(brontavel::parseByteCount(text) == expected, "parseByteCount differs from the reference", input);
  if (!expected) return;
  // A second opinion on the value from the standard library.
  std::string_view const digits = text.substr(text[0] == '+' ? 1 : 0);
  std::int64_t parsed = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  require(error == std::errc{} && end == digits.data() + digits.size() && parsed == *expected,
          "the reference byte count disagrees with std::from_chars", input);
}

void checkLookup(std::string_view query, std::string_view name, std::string_view input) {
  auto const value = brontavel::queryValue(query, name);
  require(value == referenceQueryValue(query, name), "queryValue differs from the reference", input);

  std::size_t const pairs = static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
  if (pairs > maxQueryPairs) require(!value, "a query of too many pairs yielded a value", input);

  // The first value wins: a later pair for the same name changes nothing, and fills a gap.
  if (pairs < maxQueryPairs) {
    std::string extended{query};
    extended += "&";
    extended += name;
    extended += "=4096";
    auto const after = brontavel::queryValue(extended, name);
    if (value) {
      require(after == value, "a later pair replaced the first value", input);
    } else if (name.find_first_of("%+&;=") == std::string_view::npos) {
      require(after == std::optional<std::string>{"4096"}, "an appended pair was not found", input);
    }
  }
}

void checkPairRules(std::string_view query, std::string_view input) {
  auto const pairs = splitPairs(query);
  std::size_t checked = 0;
  for (auto pair : pairs) {
    if (++checked > 64) break;  // bounded work per input
    bool const hasSemicolon = pair.find(';') != std::string_view::npos;
    std::size_t const equals = pair.find('=');
    auto const key = referenceDecode(pair.substr(0, equals), true);
    bool const malformed =
        !key || (equals != std::string_view::npos && !referenceDecode(pair.substr(equals + 1), true));
    if (!hasSemicolon && !malformed) continue;
    // Looked up under its own name (as far as it decodes), alone and among empty pairs; and
    // skipping it must not hide the pair after it.
    std::string const name = key ? *key : std::string{"bytes"};
    require(!brontavel::queryValue(pair, name), "a pair with ';' or a bad escape yielded a value", input);
    require(!brontavel::queryValue(pair, "bytes"), "a pair with ';' or a bad escape yielded a value", input);
    std::string surrounded = "&&";
    surrounded += pair;
    surrounded += "&&";
    require(!brontavel::queryValue(surrounded, name), "a pair with ';' or a bad escape yielded a value", input);
    surrounded += "zzq=1";
    require(brontavel::queryValue(surrounded, "zzq") == std::optional<std::string>{"1"},
            "a skipped pair hid the pair after it", input);
  }
}

// Padding with empty pairs to exactly maxQueryPairs keeps the answer; one more pair drops it.
// Under the sanitizers and comparison tracing a 10,000-pair query costs up to a millisecond,
// so this runs for one input in 4, the full walk for one in 16 (picked by the input's bytes,
// so a reproducer still reproduces).
void checkPairLimit(std::string_view query, std::string_view name, std::string_view input) {
  std::size_t const pick = input.empty() ? 0u : static_cast<unsigned char>(input.back()) + input.size();
  if (pick % 4 != 0) return;
  std::size_t const pairs = static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
  if (pairs > maxQueryPairs) return;
  std::string padded{query};
  padded.append(maxQueryPairs - pairs, '&');
  if (pick % 16 == 0) {
    require(brontavel::queryValue(padded, name) == brontavel::queryValue(query, name),
            "padding up to the pair limit changed the value", input);
  }
  padded += '&';
  require(!brontavel::queryValue(padded, name), "a query past the pair limit yielded a value", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const input{reinterpret_cast<char const*>(data), size};

  for (bool plusIsSpace : {false, true}) {
    require(brontavel::percentDecode(input, plusIsSpace) == referenceDecode(input, plusIsSpace),
            "percentDecode differs from the reference", input);
  }
  checkByteCount(input, input);

  // The input as a raw query, looked up by "bytes" and by the name its first pair gives.
  std::vector<std::string> names{"bytes"};
  std::string_view const first = input.substr(0, input.find('&'));
  if (auto key = referenceDecode(first.substr(0, first.find('=')), true)) names.push_back(*key);
  for (auto const& name : names) checkLookup(input, name, input);
  checkPairLimit(input, "bytes", input);
  checkPairRules(input, input);

  // What the download handler does with it.
  if (auto bytes = brontavel::queryValue(input, "bytes")) checkByteCount(*bytes, input);
  return 0;
}
