#include "client/wire/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace brontavel::client {

namespace {

using namespace net::experimental::awaitable_operators;

constexpr std::size_t readSize = std::size_t{1} << 20;        // one recv() may fill up to 1 MiB
// Body bytes per write: large on a fast path (fewer system calls), small on a slow one so
// the acknowledged count moves several times per 100 ms interval.
constexpr std::size_t smallestPiece = std::size_t{64} << 10;
constexpr std::size_t largestPiece = std::size_t{4} << 20;
constexpr auto quickWrite = std::chrono::milliseconds(10);
constexpr auto slowWrite = std::chrono::milliseconds(40);
constexpr std::uint32_t headLimit = std::uint32_t{16} << 10;
// Interim (1xx) replies skipped before a final one; a server sending more is stalling.
constexpr int interimLimit = 8;
constexpr char const* userAgent = "brontavel-measure";
// The unsent limit: throughput times this (the draft's 5 ms), judged over each window, set
// again when a quarter off, within bounds (the smallest a few segments, the largest what a
// loopback path carries in 5 ms).
constexpr double unsentSeconds = 0.005;
constexpr auto unsentWindow = std::chrono::milliseconds(100);
constexpr double unsentSlack = 0.25;
constexpr int smallestUnsent = 4 << 10;
constexpr int largestUnsent = 32 << 20;

// A body that only counts what the parser hands it: nothing is copied or kept.
struct CountingBody {
  struct value_type {
    ByteCounter* counter = nullptr;
  };

  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::optional<std::uint64_t> const&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(ConstBufferSequence const& buffers, beast::error_code& ec) {
      std::size_t const n = net::buffer_size(buffers);
      if (body_.counter != nullptr) body_.counter->add(n);
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

Failure fail(std::string what, beast::error_code code = {}) {
  if (code) what += ": " + code.message();
  return Failure{std::move(what), code};
}

// The next operation ends at the phase's deadline, or when no byte moves for stallTimeout.
void armTimer(Stream& stream, ConnectionState const& connection) {
  stream.expires_at(std::min(connection.deadline, Clock::now() + stallTimeout));
}

// What a timed-out operation ran into.
std::string timeoutText(ConnectionState const& connection, std::string const& what) {
  if (Clock::now() >= connection.deadline) return "the phase ended while " + what;
  return "no byte for " + std::to_string(stallTimeout.count()) + " s while " + what;
}

// The server ended the connection: a TCP end, or over TLS its close_notify or a TCP end
// without one (every body here is framed by its length, so a cut one shows as short).
bool closedByPeer(beast::error_code const& ec) { return ec == net::error::eof || ec == ssl::error::stream_truncated; }

// Whether bytes wait that the connection has not yet read. Over TLS only what OpenSSL has
// already decrypted is known: the socket may hold records that are no data (a session ticket).
bool bytesWaiting(Stream& stream) {
  if (Stream::TlsLayer* tls = stream.tls()) return SSL_pending(tls->native_handle()) > 0;
  beast::error_code ignored;
  return stream.socket().available(ignored) > 0;
}

// How far readReply reads: the whole reply, or its head and whatever of its body is buffered.
enum class ReplyPart { whole, head };

// What the buffer starts with, as far as interim replies go.
enum class Interim { more, final, failed };

// Drops the interim (1xx) replies at the buffer's start, which a client must be able to take
// before a final reply (RFC 9110 section 15.2), up to interimLimit; a 101 is final: no
// protocol is switched to. A head not yet complete is left for a read to finish.
Interim dropInterim(ConnectionState& connection, int& skipped, std::string const& request, Failure& failure) {
  for (;;) {
    http::response_parser<http::empty_body> interim;
    interim.header_limit(headLimit);
    beast::error_code ec;
    std::size_t const used = interim.put(connection.bytes.data(), ec);
    if (ec == http::error::need_more) return Interim::more;
    if (ec || !interim.is_header_done()) return Interim::final;  // the reply's own parser says what is wrong
    auto const status = static_cast<int>(interim.get().result_int());
    // Left in the buffer for the reply's own parser, which refuses a 101 as any other status.
    if (status / 100 != 1 || status == 101) return Interim::final;
    if (++skipped > interimLimit) {
      failure = fail("more than " + std::to_string(interimLimit) + " interim (1xx) replies to " + request);
      return Interim::failed;
    }
    connection.bytes.consume(used);
    if (connection.bytes.size() == 0) return Interim::more;
  }
}

// Feeds the parser what the buffer holds of the final reply; `checkHead` judges the head as
// soon as it is parsed, before any body byte is taken.
template <class Parser, class CheckHead>
Failure parseBuffered(ConnectionState& connection, Parser& parser, std::string const& request, CheckHead& checkHead,
                      bool& headChecked) {
  while (connection.bytes.size() > 0 && !parser.is_done()) {
    beast::error_code ec;
    std::size_t const used = parser.put(connection.bytes.data(), ec);
    connection.bytes.consume(used);
    if (parser.is_header_done() && !headChecked) {
      headChecked = true;
      if (Failure failure = checkHead()) return failure;
    }
    if (ec == http::error::need_more) break;
    if (ec) return fail("the reply to " + request + " is not HTTP", ec);
  }
  return Failure{};
}

// The server closed the connection: the reply ends there if it may.
template <class Parser>
Failure closedReply(ConnectionState& connection, Parser& parser, std::string const& request, bool sawByte) {
  if (!sawByte) return fail("the server closed the connection without replying to " + request);
  if (!parser.is_header_done()) return fail("the reply to " + request + " is not HTTP (it ends inside its head)");
  beast::error_code eofError;
  parser.put_eof(eofError);
  if (eofError) return fail("the connection closed");
  connection.closing = true;
  return Failure{};
}

// Feeds the parser from the connection's buffer, reading more until one reply is complete.
// `checkHead` judges the head as soon as it is parsed, before any body byte is taken.
template <class Parser, class CheckHead>
net::awaitable<Failure> readReply(Stream& stream, ConnectionState& connection, Parser& parser,
                                  std::string const& request, CheckHead checkHead,
                                  ReplyPart part = ReplyPart::whole) {
  bool sawByte = connection.bytes.size() > 0;
  bool headChecked = false;
  bool finalHead = false;  // the interim replies before it are dropped
  int interimSkipped = 0;
  for (;;) {
    if (!finalHead && connection.bytes.size() > 0) {
      Failure failure;
      Interim const found = dropInterim(connection, interimSkipped, request, failure);
      if (found == Interim::failed) co_return failure;
      finalHead = found == Interim::final;
    }
    if (finalHead) {
      if (Failure failure = parseBuffered(connection, parser, request, checkHead, headChecked)) co_return failure;
    }
    if (parser.is_done()) {
      connection.closing = !parser.get().keep_alive();
      co_return Failure{};
    }
    if (part == ReplyPart::head && parser.is_header_done()) co_return Failure{};
    armTimer(stream, connection);
    auto [ec, n] = co_await stream.async_read_some(connection.bytes.prepare(readSize), asTuple);
    connection.bytes.commit(n);
    sawByte = sawByte || n > 0;
    if (closedByPeer(ec)) co_return closedReply(connection, parser, request, sawByte);
    if (ec == beast::error::timeout) co_return fail(timeoutText(connection, "waiting for the reply to " + request));
    if (ec) co_return fail("reading the reply to " + request + " failed", ec);
  }
}

// Reads what is waiting while a body goes out and drops the interim replies it begins with.
// A read that fails is left to the final reply's reading to tell.
net::awaitable<Interim> readInterim(Stream& stream, ConnectionState& connection, int& skipped,
                                    std::string const& request, Failure& failure) {
  armTimer(stream, connection);
  auto [ec, n] = co_await stream.async_read_some(connection.bytes.prepare(readSize), asTuple);
  connection.bytes.commit(n);
  if (ec) co_return Interim::final;
  co_return dropInterim(connection, skipped, request, failure);
}

void setUnsentLimit(int fd, UnsentLimit& limit, int bytes) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0) limit.bytes = bytes;
}

// After a write that the socket took `n` bytes of: at each window's end, the limit follows
// the throughput seen over it.
void followThroughput(Stream& stream, UnsentLimit& limit, std::size_t n) {
  if (limit.bytes == 0) return;
  auto const now = Clock::now();
  limit.taken += n;
  if (now - limit.since < unsentWindow) return;
  double const bytesPerSecond = static_cast<double>(limit.taken) / secondsBetween(limit.since, now);
  auto const wanted = static_cast<int>(std::clamp(bytesPerSecond * unsentSeconds, double{smallestUnsent},
                                                  double{largestUnsent}));
  limit.since = now;
  limit.taken = 0;
  if (std::abs(wanted - limit.bytes) < unsentSlack * limit.bytes) return;
  setUnsentLimit(stream.socket().native_handle(), limit, wanted);
}

// A server that answers before it has the whole body (413, say) and closes: what it said is
// the failure, not the write that its close made fail.
template <class Parser, class CheckHead>
net::awaitable<Failure> readEarlyReply(Stream& stream, ConnectionState& connection, Parser& parser, std::string const& request,
                                       CheckHead checkHead, Failure sending) {
  Failure replied = co_await readReply(stream, connection, parser, request, checkHead);
  if (replied && parser.is_header_done()) co_return replied;
  if (!replied) co_return fail(request + " was answered before its body was sent");
  co_return sending ? sending : replied;
}

// Drops the next `remaining` body bytes of a download without copying them: on a TCP socket,
// MSG_TRUNC makes the kernel discard what it would have copied out (over TLS the bytes must
// be read to be decrypted, into the same scratch space). Never more than the body is taken,
// so a byte past it stays for the next read to show. The buffer given is real and large
// enough, in case a kernel copies after all. One watch per body, not a timer per receive,
// ends it at the phase's deadline or after stallTimeout without a byte: receives are many
// and short when the path is fast.
net::awaitable<Failure> discardBody(Stream& stream, ConnectionState& connection, std::uint64_t remaining,
                                    ByteCounter& counter, std::string const& request) {
  auto& socket = stream.socket();
  auto const scratch = connection.bytes.prepare(readSize);
  auto lastByte = Clock::now();
  beast::error_code ec;
  bool const secured = stream.tls() != nullptr;
  auto receive = [&]() -> net::awaitable<void> {
    while (remaining > 0 && !ec) {
      auto const room = net::buffer(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, readSize)));
      std::size_t n = 0;
      // Not a conditional expression: GCC 12 destroys a co_await result inside one twice.
      if (secured) {
        std::tie(ec, n) = co_await stream.tls()->async_read_some(room, asTuple);
      } else {
        std::tie(ec, n) = co_await socket.async_receive(room, MSG_TRUNC, asTuple);
      }
      if (n > 0) lastByte = Clock::now();
      counter.add(n);
      remaining -= n;
    }
  };
  auto watch = [&]() -> net::awaitable<void> {
    net::steady_timer timer(socket.get_executor());
    for (;;) {
      auto const due = std::min(connection.deadline, lastByte + stallTimeout);
      if (Clock::now() >= due) co_return;
      timer.expires_at(due);
      if (auto [error] = co_await timer.async_wait(asTuple); error) co_return;
    }
  };
  if ((co_await (receive() || watch())).index() == 1) co_return fail(timeoutText(connection, "reading the body of " + request));
  if (closedByPeer(ec)) co_return fail("the connection closed");
  if (ec) co_return fail("reading the body of " + request + " failed", ec);
  // A byte already past the body is a reply longer than it said, as it is when read.
  if (bytesWaiting(stream)) co_return fail("the body of " + request + " is longer than declared: bytes follow it");
  co_return Failure{};
}

// A refusing reply's status, and where a redirect points: measuring there is the user's call.
template <class Head>
Failure refused(Head const& head, std::string const& request) {
  std::string what = "status " + std::to_string(head.result_int());
  if (!head.reason().empty()) what.append(" ").append(head.reason());
  what += " for " + request;
  if (head.result_int() / 100 == 3) {
    constexpr std::size_t shown = 200;  // the error is one line
    auto const location = head.find(http::field::location);
    if (location == head.end()) {
      what += " (no Location)";
    } else {
      std::string_view const value = location->value();
      what += " (Location: " + std::string(value.substr(0, shown)) + (value.size() > shown ? "...)" : ")");
    }
  }
  return fail(std::move(what));
}

}  // namespace

namespace {

// One look-up, shared between the thread that makes it and the coroutine that waits for it,
// which may give up first.
struct LookUp {
  std::atomic<bool> done{false};
  beast::error_code ec;  // written before done
  tcp::resolver::results_type results;
};

constexpr auto lookUpPoll = std::chrono::milliseconds(10);
// A resolver that gives up before the bound ("try again") is asked again after this.
constexpr auto lookUpRetry = std::chrono::milliseconds(200);

}  // namespace

net::awaitable<Failure> resolve(Target const& target, Family family, Endpoints& endpoints,
                                std::chrono::seconds bound, std::atomic<bool> const& stop) {
  auto const deadline = Clock::now() + bound;
  endpoints.clear();
  char const* const only = family == Family::v4 ? " to an IPv4 address" : family == Family::v6 ? " to an IPv6 address" : "";
  auto lookUp = std::make_shared<LookUp>();
  // getaddrinfo cannot be cancelled, nor asio's resolver, whose own thread would hold the
  // run's end until the resolver gives up: this thread is ours to leave behind.
  // The resolver's own patience (resolv.conf's timeout and attempts) may be shorter than the
  // bound: its "try again" is asked again until the bound has passed.
  std::thread([lookUp, host = target.host, port = target.port, family, deadline] {
    net::io_context context(1);
    tcp::resolver resolver(context);
    do {
      if (lookUp->ec) std::this_thread::sleep_for(lookUpRetry);
      lookUp->ec = {};
      if (family == Family::any) {
        lookUp->results = resolver.resolve(host, port, lookUp->ec);
      } else {
        lookUp->results = resolver.resolve(family == Family::v4 ? tcp::v4() : tcp::v6(), host, port, lookUp->ec);
      }
    } while (lookUp->ec == net::error::host_not_found_try_again && Clock::now() + lookUpRetry < deadline);
    lookUp->done.store(true, std::memory_order_release);
  }).detach();
  std::string const unanswered = "cannot resolve " + target.host + only + ": the name server did not answer within " +
                                 std::to_string(bound.count()) + " s";
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!lookUp->done.load(std::memory_order_acquire)) {
    if (stop) co_return Failure{};
    if (Clock::now() >= deadline) co_return fail(unanswered);
    timer.expires_at(std::min(deadline, Clock::now() + lookUpPoll));
    co_await timer.async_wait(asTuple);
  }
  if (lookUp->ec == net::error::host_not_found_try_again) co_return fail(unanswered);
  if (lookUp->ec) co_return fail("cannot resolve " + target.host + only, lookUp->ec);
  // A literal of the other family comes back as it is: it is no address of this one.
  for (auto const& entry : lookUp->results) {
    auto const address = entry.endpoint().address();
    if (family == Family::any || address.is_v4() == (family == Family::v4)) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return fail("cannot resolve " + target.host + only);
  co_return Failure{};
}

namespace {

// A fresh socket of the endpoint's family, bound where the dialer says.
Failure openFor(Stream& stream, Dialer const& dialer, tcp::endpoint const& endpoint) {
  beast::error_code ec;
  stream.socket().close(ec);
  stream.socket().open(endpoint.protocol(), ec);
  if (ec) return fail("cannot open a socket", ec);
  if (!dialer.device.empty()) {
    int const fd = stream.socket().native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dialer.device.data(),
                     static_cast<socklen_t>(dialer.device.size())) != 0) {
      return fail("cannot bind to interface " + dialer.device,
                  beast::error_code(errno, boost::system::system_category()));
    }
  }
  if (dialer.source) {
    stream.socket().bind(tcp::endpoint(*dialer.source, 0), ec);
    if (ec) return fail("cannot bind to " + dialer.source->to_string(), ec);
  }
  return Failure{};
}

}  // namespace

void limitUnsent(int fd, UnsentLimit& limit, int bytes) {
  limit = UnsentLimit{0, Clock::now(), 0};
  setUnsentLimit(fd, limit, bytes);
}

Dialer dialerFor(Dialer dialer, Target const& target) {
  dialer.tlsHost = target.secure ? target.host : "";
  return dialer;
}

namespace {

// TLS over a connected stream: the handshake, bounded as every exchange is.
net::awaitable<Failure> handshake(Stream& stream, Dialer const& dialer, Clock::time_point deadline) {
  Stream::TlsLayer& layer = *stream.tls();
  prepareHandshake(layer, dialer.tlsHost, dialer.trust);
  ConnectionState bounds;
  bounds.deadline = deadline;
  armTimer(stream, bounds);
  auto [ec] = co_await layer.async_handshake(ssl::stream_base::client, asTuple);
  if (!ec) co_return Failure{};
  if (ec == beast::error::timeout) co_return fail(timeoutText(bounds, "in the TLS handshake"));
  std::string const refused = certificateComplaint(layer, dialer.trust);
  if (!refused.empty()) {
    co_return fail("the certificate of " + dialer.tlsHost + " is not trusted: " + refused);
  }
  co_return fail("the TLS handshake with " + dialer.tlsHost + " failed", ec);
}

}  // namespace

net::awaitable<Failure> connectStream(Stream& stream, Dialer const& dialer, std::chrono::milliseconds timeout,
                                      Clock::time_point deadline, ConnectTimes* times) {
  auto const started = Clock::now();
  auto const expiry = std::min(deadline, started + timeout);
  bool const secured = !dialer.tlsHost.empty();
  if (secured && dialer.trust.context == nullptr) co_return fail("no TLS trust was set up for " + dialer.tlsHost);
  stream.renew(secured ? dialer.trust.context.get() : nullptr);
  beast::error_code ec = net::error::host_not_found;
  for (tcp::endpoint const& endpoint : dialer.endpoints) {
    if (dialer.source && dialer.source->is_v4() != endpoint.address().is_v4()) continue;
    if (Failure failure = openFor(stream, dialer, endpoint)) co_return failure;
    stream.expires_at(expiry);
    std::tie(ec) = co_await stream.tcpStream().async_connect(endpoint, asTuple);
    if (!ec || ec == beast::error::timeout) break;
  }
  if (dialer.source && ec == net::error::host_not_found) {
    co_return fail("no address of the server is in the family of " + dialer.source->to_string());
  }
  if (ec == beast::error::timeout && Clock::now() >= deadline) co_return fail("the phase ended while connecting");
  if (ec == beast::error::timeout) co_return fail("cannot connect: no answer within " +
                                                  std::to_string(timeout.count()) + " ms");
  if (ec) co_return fail("cannot connect", ec);
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  auto const connected = Clock::now();
  if (times != nullptr) {
    times->tcpMs = millisecondsBetween(started, connected);
    times->tlsMs.reset();
  }
  if (!secured) co_return Failure{};
  if (Failure failure = co_await handshake(stream, dialer, deadline)) co_return failure;
  if (times != nullptr) {
    times->tlsMs = millisecondsBetween(connected, Clock::now());
    times->tlsRoundTrips = SSL_version(stream.tls()->native_handle()) >= TLS1_3_VERSION ? 1 : 2;
  }
  co_return Failure{};
}

namespace {

// The fields every request of ours carries.
template <class Request>
void setCommonFields(Request& req, Target const& target) {
  req.set(http::field::host, target.hostField);
  req.set(http::field::user_agent, userAgent);
  // Nothing on the path may shrink what is counted, as the responsiveness draft asks.
  req.set(http::field::accept_encoding, "identity");
}

}  // namespace

net::awaitable<Failure> download(Stream& stream, ConnectionState& connection, Target const& target,
                                 std::uint64_t bytes, ByteCounter& counter) {
  std::string const path = target.basePath + "/download?bytes=" + std::to_string(bytes);
  std::string const request = "GET " + path;
  if (connection.bytes.size() > 0) co_return fail("the previous body was longer than declared");

  http::request<http::empty_body> req{http::verb::get, path, 11};
  setCommonFields(req, target);
  armTimer(stream, connection);
  auto [writeError, written] = co_await http::async_write(stream, req, asTuple);
  if (writeError == beast::error::timeout) co_return fail(timeoutText(connection, "sending " + request));
  if (writeError) co_return fail("sending " + request + " failed", writeError);

  http::response_parser<CountingBody> parser;
  parser.header_limit(headLimit);
  parser.body_limit(boost::none);
  parser.get().body().counter = &counter;
  std::uint64_t const before = counter.own;
  bool headPassed = false;
  auto checkHead = [&]() -> Failure {
    auto const& head = parser.get();
    if (head.result_int() != 200) return refused(head, request);
    auto const declared = parser.content_length();
    if (!declared) return fail("the reply to " + request + " declares no Content-Length");
    if (*declared != bytes) {
      return fail("the reply to " + request + " declares " + std::to_string(*declared) + " bytes");
    }
    headPassed = true;
    counter.replyChecked();
    return Failure{};
  };
  Failure failure = co_await readReply(stream, connection, parser, request, checkHead, ReplyPart::head);
  if (!failure && !parser.is_done()) {
    failure = co_await discardBody(stream, connection, parser.content_length_remaining().value_or(0), counter, request);
  }
  if (!failure) connection.closing = !parser.get().keep_alive();
  std::uint64_t const received = counter.own - before;
  if (failure && headPassed && received < bytes) {
    failure.what = "the body of " + request + " is shorter than declared: " +
                   std::to_string(received) + " of " + std::to_string(bytes) + " bytes (" +
                   failure.what + ")";
  }
  if (failure) co_return failure;
  if (received != bytes) co_return fail("the body of " + request + " is shorter than declared");
  if (connection.bytes.size() > 0) {
    co_return fail("the body of " + request + " is longer than declared: bytes follow its " +
                   std::to_string(bytes));
  }
  co_return Failure{};
}

namespace {

// The next write's size after one that took `took`: doubled after a quick one, halved after a slow one.
std::size_t nextPieceSize(std::size_t pieceSize, Clock::duration took) {
  if (took < quickWrite) return std::min(largestPiece, pieceSize * 2);
  if (took > slowWrite) return std::max(smallestPiece, pieceSize / 2);
  return pieceSize;
}

// What is wrong with an upload's reply body, if anything: it must confirm the upload, and end.
Failure unconfirmed(std::string_view body, ConnectionState const& connection, std::string const& request) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (body != "Upload complete") return fail("the reply to " + request + " is not \"Upload complete\"");
  if (connection.bytes.size() > 0) return fail("the reply to " + request + " is longer than declared");
  return Failure{};
}

}  // namespace

net::awaitable<Failure> upload(Stream& stream, ConnectionState& connection, Target const& target,
                               std::uint64_t bytes, std::span<char const> pattern,
                               ByteCounter& confirmed) {
  std::string const path = target.basePath + "/upload";
  std::string const request = "POST " + path;
  if (connection.bytes.size() > 0) co_return fail("the previous body was longer than declared");

  http::request<http::buffer_body> req{http::verb::post, path, 11};
  setCommonFields(req, target);
  req.set(http::field::content_type, "application/octet-stream");
  req.content_length(bytes);
  req.body().data = nullptr;
  req.body().more = true;
  http::request_serializer<http::buffer_body> serializer{req};
  armTimer(stream, connection);
  auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, asTuple);
  if (headError == beast::error::timeout) co_return fail(timeoutText(connection, "sending " + request));
  if (headError) co_return fail("sending " + request + " failed", headError);

  http::response_parser<http::string_body> parser;
  parser.header_limit(headLimit);
  parser.body_limit(std::uint64_t{64} << 10);
  auto checkHead = [&]() -> Failure {
    auto const& head = parser.get();
    if (head.result_int() != 200) return refused(head, request);
    return Failure{};
  };

  std::uint64_t sent = 0;
  std::size_t offset = 0;
  std::size_t pieceSize = smallestPiece;
  int interimSkipped = 0;
  while (sent < bytes) {
    std::size_t const piece = static_cast<std::size_t>(
        std::min<std::uint64_t>({pieceSize, bytes - sent, pattern.size() - offset}));
    req.body().data = const_cast<char*>(pattern.data() + offset);
    req.body().size = piece;
    req.body().more = sent + piece < bytes;
    armTimer(stream, connection);
    auto const started = Clock::now();
    auto [ec, n] = co_await http::async_write(stream, serializer, asTuple);
    auto const took = Clock::now() - started;
    followThroughput(stream, connection.unsent, n);
    pieceSize = nextPieceSize(pieceSize, took);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) co_return fail(timeoutText(connection, "waiting for the server to take upload bytes"));
    bool answered = !ec && sent + piece < bytes && bytesWaiting(stream);
    if (answered) {
      // An interim reply (100 Continue, unasked) is no answer: the body goes on.
      Failure interim;
      Interim const found = co_await readInterim(stream, connection, interimSkipped, request, interim);
      if (found == Interim::failed) co_return interim;
      answered = found == Interim::final;
    }
    if (ec || answered) {
      Failure const sending = ec ? fail("sending the body of " + request + " failed", ec) : Failure{};
      Failure replied = co_await readEarlyReply(stream, connection, parser, request, checkHead, sending);
      co_return replied;
    }
    sent += piece;
    confirmed.handedOver(piece);
    offset = (offset + piece) % pattern.size();
  }

  if (Failure failure = co_await readReply(stream, connection, parser, request, checkHead)) co_return failure;
  if (Failure failure = unconfirmed(parser.get().body(), connection, request)) co_return failure;
  // Confirmed: the server has every byte. (A load phase counts bytes as the kernel sees them
  // acknowledged, while they go out.)
  confirmed.add(bytes);
  confirmed.replyChecked();
  co_return Failure{};
}

std::span<char const> uploadPattern() {
  static std::vector<char> const pattern = [] {
    std::vector<char> bytes(std::size_t{4} << 20);
    std::mt19937_64 generator{std::random_device{}()};
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t const word = generator();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
  }();
  return pattern;
}

}  // namespace brontavel::client
