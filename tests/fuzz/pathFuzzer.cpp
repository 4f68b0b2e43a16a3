// Path cleaning, redirect targets and routing on arbitrary bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/pathCleaning.hpp"
#include "serving/http/routing.hpp"

namespace {

using namespace brontavel;

// Set at the start of each run, so that fail can print the whole input while the checks pass along
// only the piece they were looking at. It is a view of the fuzzer's own buffer and owns nothing.
std::string_view currentInput;

[[noreturn]] void fail(char const* what, std::string_view detail) {
  auto const dump = [](std::string_view bytes) {
    // substr clamps to the length, so shorter input is fine. A backslash is itself printed as
    // \x5C, which keeps a literal backslash distinct from an escaped byte.
    for (unsigned char c : bytes.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", c);
      }
    }
    std::fputc('\n', stderr);
  };
  std::fprintf(stderr, "pathFuzzer property broken: %s\nat: ", what);
  dump(detail);
  std::fprintf(stderr, "input (%zu bytes): ", currentInput.size());
  dump(currentInput);
  std::abort();
}

void require(bool holds, char const* what, std::string_view detail) {
  if (!holds) fail(what, detail);
}

// Rooted, and every segment but a trailing empty one is a real name.
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t pos = 1;
  // A trailing slash puts pos at path.size(), so the empty segment after it is never examined:
  // "/a/" goes from pos 1 to 3 and passes, while "/a//b" finds an empty segment at 3 and fails.
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view const segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

// The documented cleaning, written separately: segments resolved left to right, ".." never
// above the root, the trailing slash kept.
std::string referenceClean(std::string_view path) {
  std::vector<std::string> kept;
  std::string segment;
  auto const settle = [&] {
    if (segment == "..") {
      // With nothing kept, ".." is dropped, so "/../a" resolves to "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    segment.clear();
  };
  for (char c : path) {
    if (c == '/') {
      settle();
    } else {
      segment += c;
    }
  }
  // The last segment has no slash after it to settle it.
  settle();
  std::string out;
  for (auto const& s : kept) out += "/" + s;
  // One slash serves both cases: "/a/../" keeps nothing and gives "/", "/a/b/" gives "/a/b/", and
  // "/a/." gives "/a" because it does not end in a slash.
  if (out.empty() || (path.size() > 1 && path.back() == '/')) out += '/';
  return out;
}

void checkLocation(std::string_view location) {
  require(!location.empty() && location[0] == '/', "redirect target not rooted", location);
  // Browsers resolve a leading "//" as a host name, and read a backslash there as a slash.
  require(location.substr(0, 2) != "//" && location.substr(0, 2) != "/\\",
          "redirect target readable as another host", location);
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would fail the 0x20
  // comparison.
  for (unsigned char c : location) {
    require(c >= 0x20 && c != 0x7F, "redirect target holds a control byte", location);
  }
}

void checkCleaning(std::string_view path, std::optional<std::string_view> query) {
  std::string const cleaned = cleanPath(path);
  require(isClean(cleaned), "cleanPath result not clean", cleaned);
  require(cleaned.find("//") == std::string::npos, "cleanPath result holds //", cleaned);
  require(cleanPath(cleaned) == cleaned, "cleanPath not idempotent", cleaned);
  require(cleaned == referenceClean(path), "cleanPath differs from the reference", cleaned);
  if (isClean(path)) require(cleaned == path, "cleanPath changed a clean path", cleaned);
  // Checked in both directions: it must accept each path that cleaning leaves alone and reject
  // each one it would change.
  require(isCleanPath(path) == (cleaned == path), "isCleanPath disagrees with cleanPath", path);
  checkLocation(redirectLocation(cleaned, query));
}

// Only a target to route to; the checks compare the handler with null and never call it.
Awaitable<void> unusedHandler(Response&, Request&) { co_return; }

RouteTable const& routes() {
  static RouteTable const table = [] {
    RouteTable t(unusedHandler);
    addRoute(t, "/download", unusedHandler);
    addRoute(t, "/upload", unusedHandler);
    return t;
  }();
  return table;
}

void checkRouting(std::string_view target) {
  auto const split = splitTarget(target);
  // Refusing a target is a valid outcome for arbitrary bytes.
  if (!split) return;
  require(!split->path.empty() && split->path[0] == '/', "splitTarget gave an unrooted path", target);
  auto const decision = routeRequest(routes(), *split);
  if (decision.kind == RouteDecision::Kind::handle) {
    require(decision.handler != nullptr, "routed to no handler", target);
  }
  if (decision.kind != RouteDecision::Kind::redirect) return;

  checkLocation(decision.location);
  // Following the redirect must land on a clean path at once: no loops, no refusal.
  auto const again = splitTarget(decision.location);
  require(again.has_value(), "redirect target does not split", decision.location);
  auto const next = routeRequest(routes(), *again);
  require(next.kind != RouteDecision::Kind::redirect && next.kind != RouteDecision::Kind::badRequest,
          "redirect target is not served as it stands", decision.location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  currentInput = {reinterpret_cast<char const*>(data), size};

  // The whole input as a request target, and as a decoded path.
  checkRouting(currentInput);
  checkCleaning(currentInput, std::nullopt);

  // Split into a path and an optional query.
  FuzzedDataProvider provider{data, size};
  // The order of these calls decides how the bytes are divided: the last one takes all that
  // remains, so it must follow the others.
  bool const hasQuery = provider.ConsumeBool();
  std::string const path = provider.ConsumeRandomLengthString();
  std::string const query = provider.ConsumeRemainingBytesAsString();
  // An absent query and an empty one are different cases, and both are reached.
  checkCleaning(path, hasQuery ? std::optional<std::string_view>{query} : std::nullopt);
  std::string target = path;
  if (hasQuery) target += "?" + query;
  checkRouting(target);
  // When the path is already rooted, this yields a target starting with "//".
  checkRouting("/" + target);
  checkRouting("http://host" + target);
  return 0;
}
