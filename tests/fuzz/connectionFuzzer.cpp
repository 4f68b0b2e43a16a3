// A whole connection: the input is what a client sends, fed to the real startConnection with
// the real route table over a socket pair; every byte the server sends back must parse as a
// sequence of well-framed HTTP/1.1 responses, one per request.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/downloadHandler.hpp"
#include "endpoints/errorReply.hpp"
#include "endpoints/generator.hpp"
#include "endpoints/loopState.hpp"
#include "endpoints/uploadHandler.hpp"
#include "serving/connection.hpp"
#include "serving/http/headChecks.hpp"
#include "support/socketPair.hpp"

namespace {

using namespace brontavel;

// Output past this much ends the exchange early, so a request for 10^18 bytes costs
// milliseconds; responses are then checked only as far as they got.
constexpr std::size_t maxOutputBytes = std::size_t{1024} * 1024;

std::string_view currentInput;

void dump(std::string_view bytes, std::size_t limit) {
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c == '\n') {
      std::fputs("\\n\n", stderr);
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fputc('\n', stderr);
}

[[noreturn]] void fail(char const* what, std::string_view output) {
  std::fprintf(stderr, "connectionFuzzer property broken: %s\n--- input (%zu bytes):\n", what, currentInput.size());
  dump(currentInput, 2000);
  std::fprintf(stderr, "--- output (%zu bytes, first 2000):\n", output.size());
  dump(output, 2000);
  std::abort();
}

void require(bool holds, char const* what, std::string_view output) {
  if (!holds) fail(what, output);
}

// Every exchange's loop gets the same state: seeding a generator costs more than a short
// exchange does, and exchanges run one at a time on this thread.
LoopStateMaker sharedLoopState() {
  return {.make = [] {
            static LoopState state{.rng = seededGenerator(1), .circularBuffer = {}};
            return &state;
          },
          .destroy = [](LoopState*) noexcept {}};
}

RouteTable const& routes() {
  static RouteTable const table = [] {
    RouteTable t(notFoundHandler, sharedLoopState());
    addRoute(t, "/download", downloadHandler);
    addRoute(t, "/upload", uploadHandler);
    return t;
  }();
  return table;
}

// What the server learns of each request whose head arrived, read with the same parser
// settings it uses, so the responses can be matched to them.
struct SentRequest {
  bool head = false;          // its response carries no body
  bool mayContinue = false;   // "100 Continue" may precede its response
  bool continued = false;
};

// Read with the server's own parser and head checks.
std::vector<SentRequest> requestsIn(std::string_view input) {
  std::vector<SentRequest> sent;
  for (;;) {
    // Empty lines before a request line are ignored, as the server does.
    input.remove_prefix(std::min(input.size(), input.find_first_not_of("\r\n")));
    if (input.empty()) break;
    serving::RequestParser parser;
    beast::error_code ec;
    // As the connection feeds a head: one with a CR or LF out of a CRLF is refused even while
    // Beast would still wait for more of it.
    input.remove_prefix(parser.feedHead(net::buffer(input.data(), input.size()), ec));
    if (!parser.is_header_done()) {
      // A bad head is answered (and ends the connection); an incomplete one is not.
      if (ec && ec != http::error::need_more) sent.push_back({parser.method() == http::verb::head});
      break;
    }
    sent.push_back({parser.method() == http::verb::head, serving::expectsContinue(parser)});
    // A head refused for its framing ends the connection.
    if (serving::framingProblem(parser)) break;
    // The body is only skipped over.
    parser.eager(true);
    parser.discardBody();
    while (!parser.is_done()) {
      std::size_t const used = parser.feed(net::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if ((ec && ec != http::error::need_more) || used == 0 || input.empty()) break;
    }
    // Whatever follows an unfinished or broken body cannot be a request.
    if (!parser.is_done()) break;
  }
  return sent;
}

void checkResponses(std::string_view output, bool truncated, std::vector<SentRequest> requests) {
  std::string_view rest = output;
  std::size_t answered = 0;
  bool closed = false;
  while (!rest.empty()) {
    require(!closed, "bytes after a response that closed the connection", output);
    // The body is only counted through a sink: a declared length can be far larger than
    // what was received.
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    parser.eager(true);
    parser.skip(answered < requests.size() && requests[answered].head);
    std::array<char, std::size_t{64} * 1024> sink;
    beast::error_code ec;
    while (!parser.is_done()) {
      parser.get().body().data = sink.data();
      parser.get().body().size = sink.size();
      std::size_t const used = parser.put(net::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_buffer) ec = {};
      if ((ec && ec != http::error::need_more) || used == 0 || rest.empty()) break;
    }
    if (!parser.is_done()) {
      if (truncated && (!ec || ec == http::error::need_more)) return;  // we stopped reading it
      require(!ec || ec == http::error::need_more, "a response does not parse", output);
      fail("a response is cut short", output);
    }

    auto const& message = parser.get();
    unsigned const status = message.result_int();
    require(message.version() == 11, "a response is not HTTP/1.1", output);
    require(status >= 100 && status <= 599, "a status code out of range", output);
    require(message.find(http::field::transfer_encoding) == message.end(), "a response with Transfer-Encoding", output);
    require(answered < requests.size(), "a response to no request", output);

    if (status < 200) {
      auto& request = requests[answered];
      require(status == 100, "an interim response other than 100", output);
      require(request.mayContinue && !request.continued, "100 Continue where none was asked for", output);
      request.continued = true;
      continue;
    }
    require(message.count(http::field::content_length) == 1, "a final response without one Content-Length",
            output);
    require(message.count(http::field::date) == 1, "a final response without one Date", output);
    if (status == 307) {
      auto const location = message[http::field::location];
      require(!location.empty() && location[0] == '/' && location.substr(0, 2) != "//" &&
                  location.substr(0, 2) != "/\\",
              "a redirect that is not to a local path", output);
    }
    closed = !message.keep_alive();
    ++answered;
  }
  if (truncated) return;
  if (closed) {
    require(answered <= requests.size(), "more responses than requests", output);
  } else {
    require(answered == requests.size(), "a request left unanswered on a connection left open", output);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a peer that has closed must fail, not stop the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  currentInput = {reinterpret_cast<char const*>(data), size};
  auto const exchange = testing::exchangeOverSocketPair(routes(), currentInput, maxOutputBytes);
  auto const& output = exchange.output;
  bool const truncated = exchange.truncated;

  // For reading a reproducer: CONNECTION_FUZZER_DUMP=1 build-fuzz/connectionFuzzer FILE
  // Nothing in this process sets the environment, so reading it races with nothing.
  static bool const dumpExchange = std::getenv("CONNECTION_FUZZER_DUMP") != nullptr;  // NOLINT(concurrency-mt-unsafe)
  if (dumpExchange) {
    std::fprintf(stderr, "--- sent (%zu bytes):\n", currentInput.size());
    dump(currentInput, 4000);
    std::fprintf(stderr, "--- received (%zu bytes%s):\n", output.size(), truncated ? ", cut off" : "");
    dump(output, 4000);
  }
  require(exchange.serverEnded, "the connection coroutine stopped without ending", output);
  checkResponses(output, truncated, requestsIn(currentInput));
  return 0;
}
