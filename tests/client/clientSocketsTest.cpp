// The client library over real sockets: against the service started in-process, and against
// a tiny fake server that answers each connection with canned bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "client/engine/measurement.hpp"
#include "client/output/report.hpp"
#include "client/wire/tcpInfo.hpp"
#include "loopbackServer.hpp"
#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace brontavel::client {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine to its end on `threads` threads and returns its value or rethrows its
// exception. The strand keeps the coroutine's own steps from overlapping when several threads run
// the context. run() returns once the context has no work left, so anything else spawned on it has
// to finish too.
template <class T>
T runToEnd(net::io_context& context, net::awaitable<T> work, unsigned threads = 1) {
  std::optional<T> result;
  std::exception_ptr error;
  // On an exception the handler still gets a T, a default-constructed one, so T needs a default
  // constructor and `error` has to be looked at before `result`.
  net::co_spawn(net::make_strand(context), std::move(work), [&](std::exception_ptr e, T value) {
    error = std::move(e);
    result = std::move(value);
  });
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread is one of the `threads`; with the default no helper
  // is started.
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&] { context.run(); });
  context.run();
  // The handler may have run on a helper; joining comes before the reads of `error` and `result`.
  for (auto& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// `prefix` goes between the port and the request's own path: "/nowhere" makes a download ask for
// /nowhere/download.
Target targetAt(unsigned short port, std::string const& prefix = "") {
  std::string complaint;
  auto target = parseTarget("http://127.0.0.1:" + std::to_string(port) + prefix, complaint);
  EXPECT_TRUE(target) << complaint;
  return *target;
}

// Tests give the same port here and to targetAt: the Target describes the request, while this list
// alone tells connectStream where to connect.
Endpoints loopback(unsigned short port) { return {tcp::endpoint(net::ip::address_v4::loopback(), port)}; }

// Connects and makes `count` downloads of `bytes` on one connection.
net::awaitable<Failure> downloads(Target target, Endpoints endpoints, std::uint64_t bytes, int count,
                                  std::uint64_t& received) {
  // The executor here is the strand runToEnd spawned the coroutine on, so the stream's completions
  // stay on it as well.
  Stream stream(co_await net::this_coro::executor);
  Dialer const dialer{std::move(endpoints), {}, {}, {}, {}};
  // A Failure converts to true when something went wrong. Returning here leaves `received` as the
  // caller set it.
  if (Failure failure = co_await connectStream(stream, dialer, 2000ms)) co_return failure;
  // State and counter live outside the loop: the exchanges share one connection, and the counter
  // adds up over all of them.
  ConnectionState connection;
  ByteCounter counter;
  Failure failure;
  for (int i = 0; i < count && !failure; ++i) failure = co_await download(stream, connection, target, bytes, counter);
  // Written after a failed download too, so it then holds what had been counted up to the failure.
  // Three downloads of 65537 bytes give 196611.
  received = counter.own;
  co_return failure;
}

// `confirmed`: body bytes the server confirmed; `acknowledged`: what the kernel says the peer
// acknowledged on the connection, heads included, which is what a load phase counts.
net::awaitable<Failure> uploads(Target target, Endpoints endpoints, std::uint64_t bytes, int count,
                                std::uint64_t& confirmed, std::uint64_t* acknowledged = nullptr) {
  Stream stream(co_await net::this_coro::executor);
  Dialer const dialer{std::move(endpoints), {}, {}, {}, {}};
  if (Failure failure = co_await connectStream(stream, dialer, 2000ms)) co_return failure;
  ConnectionState connection;
  ByteCounter counter;
  Failure failure;
  for (int i = 0; i < count && !failure; ++i) {
    failure = co_await upload(stream, connection, target, bytes, uploadPattern(), counter);
  }
  confirmed = counter.own;
  // Asked for while the stream is still open, since the kernel's count belongs to the socket and
  // goes with it.
  if (acknowledged != nullptr) {
    *acknowledged = tcpSnapshot(stream.socket().native_handle()).value_or(TcpSnapshot{}).bytesAcked;
  }
  co_return failure;
}

// The sizes are a single byte, one byte past 64 KiB, and 9 MiB, so that bodies end inside, just
// after and far beyond a round buffer size.
TEST(ClientExchange, CountsEveryBodyByteBothWays) {
  unsigned short const port = testing::serverPort();
  for (std::uint64_t bytes : {std::uint64_t{1}, std::uint64_t{65537}, std::uint64_t{9} << 20}) {
    net::io_context context;
    std::uint64_t received = 0;
    Failure failure = runToEnd(context, downloads(targetAt(port), loopback(port), bytes, 3, received));
    EXPECT_FALSE(failure) << failure.what;
    EXPECT_EQ(received, 3 * bytes);
    std::uint64_t confirmed = 0;
    std::uint64_t acknowledged = 0;
    // The first context ran out of work and is stopped; run() on it would return at once without a
    // restart, so the uploads get their own.
    net::io_context uploadContext;
    failure = runToEnd(uploadContext, uploads(targetAt(port), loopback(port), bytes, 2, confirmed, &acknowledged));
    EXPECT_FALSE(failure) << failure.what;
    EXPECT_EQ(confirmed, 2 * bytes);
    // The kernel's count covers request heads as well as bodies, hence a range and not an
    // equality: for two bodies of 1 byte it is 2 to 1026.
    EXPECT_GE(acknowledged, 2 * bytes);
    EXPECT_LE(acknowledged, 2 * (bytes + 512)) << "two request heads at most beside the bodies";
  }
}

// The error has to carry both the status and the request line, with the prefix in it, so that a
// wrong base path can be recognised from the message.
TEST(ClientExchange, StatusOtherThan200IsAFailure) {
  unsigned short const port = testing::serverPort();
  net::io_context context;
  std::uint64_t received = 0;
  Failure failure = runToEnd(context, downloads(targetAt(port, "/nowhere"), loopback(port), 10, 1, received));
  EXPECT_NE(failure.what.find("status 404"), std::string::npos) << failure.what;
  EXPECT_NE(failure.what.find("GET /nowhere/download?bytes=10"), std::string::npos) << failure.what;
}

TEST(ClientExchange, ClosedPortCannotConnect) {
  // A port just freed by a listener of our own is closed.
  unsigned short port = 0;
  ::close(testing::listenOnLoopback(port));
  net::io_context context;
  std::uint64_t received = 0;
  Failure failure = runToEnd(context, downloads(targetAt(port), loopback(port), 10, 1, received));
  EXPECT_NE(failure.what.find("cannot connect"), std::string::npos) << failure.what;
}

// Accepts connections on a free loopback port; each gets `reply` after its request head,
// then is closed.
class FakeServer {
 public:
  // The handler captures `this`, and connections are answered on the server's threads, so reply_
  // must exist before server_ starts. The order of the members ensures it, not the order written
  // here.
  explicit FakeServer(std::string reply)
      : reply_(std::move(reply)), server_([this](int fd) { answer(fd); }, std::chrono::seconds(2), 8) {}
  unsigned short port() const { return server_.port(); }

 private:
  // Runs on the server's threads and only reads reply_. MSG_NOSIGNAL turns a client that has
  // already gone into an error from send instead of a SIGPIPE that would end the test program.
  void answer(int fd) const {
    std::string head;
    testing::LoopbackServer::readHead(fd, head);
    ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Reads on until the client closes. Closing a socket with unread bytes makes the kernel send a
    // reset, which could cost the client the end of the reply and turn the expected failure into
    // another one.
    char block[4096];
    while (::recv(fd, block, sizeof block, 0) > 0) {}
  }

  std::string reply_;
  testing::LoopbackServer server_;  // last: its threads stop before reply_ goes
};

// Each row is a canned reply and a part of the message it must lead to. The check is on the text,
// because a failure of the wrong kind would otherwise pass.
TEST(ClientExchange, EveryBadReplyIsNamed) {
  struct Case {
    char const* name;
    std::string reply;
    char const* expected;
    // What the client asks for. The default matches head100, so in those rows only the body is at
    // fault.
    std::uint64_t bytes = 100;
  };
  std::string const head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  std::uint64_t const large = std::uint64_t{8} << 20;  // more than one read takes
  std::string const largeHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large) + "\r\n\r\n";
  for (Case const& c : std::vector<Case>{
           {"short body", head100 + std::string(50, 'x'), "shorter than declared: 50 of 100 bytes"},
           {"long body", head100 + std::string(110, 'x'), "longer than declared"},
           {"long large body", largeHead + std::string(large + 10, 'x'), "longer than declared", large},
           {"short large body", largeHead + std::string(large - 10, 'x'), "shorter than declared: 8388598 of 8388608 bytes", large},
           {"wrong length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + std::string(99, 'x'), "declares 99 bytes"},
           {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'x') + "\r\n0\r\n\r\n",
            "declares no Content-Length"},
           {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "is not HTTP"},
           {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", "status 500 Internal Server Error"},
           {"no reply", "", "closed the connection without replying"},
           {"cut head", "HTTP/1.1 200 OK\r\nContent-Le", "ends inside its head"},
       }) {
    // The server sends the reply as it stands and then ends its side, which is how the client
    // learns that a body or a head was cut short.
    FakeServer server(c.reply);
    net::io_context context;
    std::uint64_t received = 0;
    Failure failure = runToEnd(context, downloads(targetAt(server.port()), loopback(server.port()), c.bytes, 1, received));
    EXPECT_NE(failure.what.find(c.expected), std::string::npos) << c.name << ": " << failure.what;
  }
}

// The reply is valid HTTP with status 200 and a correct length; the body alone makes it a failure.
TEST(ClientExchange, UploadNeedsItsConfirmation) {
  FakeServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  net::io_context context;
  std::uint64_t confirmed = 0;
  Failure failure = runToEnd(context, uploads(targetAt(server.port()), loopback(server.port()), 1000, 1, confirmed));
  EXPECT_NE(failure.what.find("is not \"Upload complete\""), std::string::npos) << failure.what;
}

// A whole measurement against the real service. Rates depend on the host, so most checks are
// bounds and relations between figures, not values.
TEST(ClientMeasure, BothDirectionsGiveEveryFigure) {
  unsigned short const port = testing::serverPort();
  net::io_context context(4);
  client::Run run;
  run.target = targetAt(port);
  run.dialer.endpoints = loopback(port);
  run.settings.duration = 1;
  // One executor in the list, but four threads run its context.
  std::vector<net::any_io_executor> const loops{context.get_executor()};
  Stop stop;
  Result result;
  Failure failure = runToEnd(context, measure(run, loops, stop, result), 4);
  ASSERT_FALSE(failure) << failure.what;
  // The idle counts are exact; under load the number of samples depends on how the phase went, so
  // there only a lower bound is checked.
  EXPECT_EQ(result.idle.samples, 20u);
  EXPECT_EQ(result.idleConnect.samples, 10u);
  for (auto const* direction : {&result.download, &result.upload}) {
    ASSERT_TRUE(direction->has_value());
    DirectionResult const& d = **direction;
    EXPECT_GT(d.bitsPerSecond, 0);
    EXPECT_GT(d.bytes, 0u);
    // The counted window lies within the phase, so its bytes and seconds cannot pass the totals;
    // they may equal them.
    EXPECT_LE(d.bytes, d.totalBytes);
    EXPECT_GT(d.seconds, 0);
    EXPECT_LE(d.seconds, d.totalSeconds);
    EXPECT_GE(d.streams, 1);
    EXPECT_GE(d.intervals.size(), 8u);
    EXPECT_GT(d.loaded.samples, 0u);
    EXPECT_GT(d.responsiveness.rpm, 0);
  }
  // The joint summary is made of both directions' samples, so the counts add up.
  EXPECT_EQ(result.loaded.samples, result.download->loaded.samples + result.upload->loaded.samples);
  EXPECT_FALSE(result.cutShort);

  // The keys scripts rely on.
  boost::json::object const document = toJson(result).as_object();
  for (char const* direction : {"download", "upload"}) {
    auto const& d = document.at(direction).as_object();
    for (char const* key : {"bitsPerSecond", "bytes", "seconds", "streams"}) {
      EXPECT_TRUE(d.contains(key)) << direction << "." << key;
    }
  }
  for (char const* which : {"idle", "loaded"}) {
    auto const& l = document.at("latency").at(which).as_object();
    for (char const* key : {"medianMs", "p90Ms", "jitterMs", "samples"}) EXPECT_TRUE(l.contains(key)) << which << "." << key;
  }
  EXPECT_TRUE(document.at("responsiveness").as_object().contains("rpm"));
  EXPECT_TRUE(document.at("url").is_string());
  EXPECT_TRUE(document.at("startedAt").is_string());
}

}  // namespace
}  // namespace brontavel::client
