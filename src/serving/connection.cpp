#include "serving/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "serving/http/headChecks.hpp"
#include "serving/memory/headBudget.hpp"
#include "serving/requestResponse.hpp"
#include "serving/loopContext.hpp"

namespace brontavel::serving {
namespace {

// What a connection does once a request is over.
enum class Next {
  serve,            // read the next request
  lingerThenClose,  // we end it: stop sending, let up to maxLingerBytes of input in, then close
  waitForClose,     // we end it: stop sending, then read until the peer closes
  drop,             // the peer has gone or the socket failed: close at once
};

// Once the head is parsed, the buffer keeps only what came after it, and the request the
// budget's share of what the parser keeps.
beast::error_code headParsed(Request& request) {
  auto& buffer = request.buffer;
  shrinkAfterHead(buffer);
  // A request with nothing after its head (a GET) needs no read block while it is answered:
  // a download may take long to fill its socket, and a block given back now serves the next
  // head instead of waiting in malloc's heap.
  if (buffer.size() == 0) giveUpBuffer(buffer);
  // A long target or kept field stays with the request, and so does its share.
  if (!coverKeptHead(request.headHeld, request.parser.keptBytes())) return http::error::header_limit;
  return {};
}

// A read during a head failed: the peer's close is an end of stream between requests, and a
// cut message within one.
beast::error_code headReadFailure(Request const& request, beast::error_code ec) {
  if (ec != net::error::eof) return ec;
  return request.parser.headBytes() + request.buffer.size() > 0 ? http::error::partial_message
                                                                  : http::error::end_of_stream;
}

// The parser judges the head against its limit; the connection feeds it and covers its reads
// from the head budget. What is buffered is fed first, then what reads bring while they bring
// bytes; nullopt when the head needs a wait for more.
std::optional<beast::error_code> headWithoutWaiting(Request& request) {
  auto& parser = request.parser;
  auto& buffer = request.buffer;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      buffer.consume(parser.feedHead(buffer.data(), ec));
      if (parser.is_header_done()) return headParsed(request);
      if (ec && ec != http::error::need_more) return ec;
    }
    // Past its unbudgeted part a head draws from the process-wide budget; with none left it is
    // refused like a head over the limit.
    std::size_t const readBytes = coverNextHeadRead(request.headHeld, buffer, parser.keptBytes());
    if (readBytes == 0) return http::error::header_limit;
    auto read = readIfAny(request.socket, buffer, readBytes);
    if (!read) return std::nullopt;
    if (*read) return headReadFailure(request, *read);
  }
}

// A busy connection's head is usually all there: only the rest of one waits in a coroutine.
Awaitable<beast::error_code> waitForRestOfHead(Request& request) {
  for (;;) {
    auto [waitEc] = co_await request.socket.asyncWaitReadable(asTuple);
    if (waitEc) co_return waitEc;
    if (auto ec = headWithoutWaiting(request)) co_return *ec;
  }
}

// The peer closed, or the socket failed: nobody is left to answer.
bool peerIsGone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != make_error_code(http::error::end_of_stream).category();
}

// For the replies the layer makes itself, which the handler's place in dispatch awaits.
Awaitable<void> noHandler() { co_return; }

// Not a coroutine itself: the handler's awaitable is handed straight on, which saves a frame a
// request. Handlers are plain functions, so nothing the awaitable needs goes with this call.
Awaitable<void> dispatch(Request& request, Response& response) {
  RouteTable const& routes = request.context.routes;
  auto const target = splitTarget(request.parser.target());
  if (!target) {
    refuseRequest(response, http::status::bad_request);
    return noHandler();
  }
  request.rawQuery = target->query;
  auto const decision = routeRequest(routes, *target);
  switch (decision.kind) {
    case RouteDecision::Kind::handle:
      return decision.handler(response, request);
    case RouteDecision::Kind::notFound:
      return routes.fallback(response, request);
    case RouteDecision::Kind::redirect:
      redirectReply(response, decision.location);
      break;
    case RouteDecision::Kind::badRequest:
      refuseRequest(response, http::status::bad_request);
      break;
  }
  return noHandler();
}

// ---- Settling a request: whether the connection carries on, drains what nobody read of the
// body, lingers or closes is decided here alone. A body nobody read is drained to its end
// through the parser (Next::serve after `drain`), so none of it is taken for a further
// request, and the client, which may send all of it before it reads a byte, sees the reply.

// What is left of the request's body while its response goes out.
enum class Unread {
  nothing,          // the body has ended, or there was none
  awaitedContinue,  // the client waits for a 100 Continue that never came: it may never send it
  body,             // the rest comes, and is drained to its end after the response
};

Unread unreadBody(Request const& request) {
  if (request.parser.is_done()) return Unread::nothing;
  if (request.expectsContinue && !request.continueSent) return Unread::awaitedContinue;
  return Unread::body;
}

// How much of the body the peer has still to send; nullopt for a chunked body whose end has
// not come, as nothing tells how far off it is.
std::optional<std::uint64_t> bodyStillToCome(Request const& request) {
  auto const& parser = request.parser;
  if (parser.chunked()) return std::nullopt;
  std::uint64_t const unparsed = parser.content_length_remaining().value_or(0);
  return unparsed - std::min<std::uint64_t>(unparsed, request.buffer.size());
}

// After the handler, before the reply goes out: body bytes that came with the head and that
// nobody reads now are dropped, so that a small body does not count as one still to come.
// Only for a head that was sound, where the body's end is known.
void dropUnreadBufferedBody(Request& request, Response const& response) {
  if (!response.headerSent && !response.mustClose) dropBufferedBody(request);
}

// `framed`: the head was sound, so where the body ends is known.
struct Settlement {
  bool drain = false;  // drain the rest of the body first; a failed drain drops the connection
  Next next;
};

Settlement settleRequest(Request const& request, Response const& response, bool complete, bool framed) {
  if (response.writeFailure) return {false, Next::drop};
  if (request.bodyFailure) return {false, peerIsGone(request.bodyFailure) ? Next::drop : Next::lingerThenClose};
  if (!framed) return {false, Next::lingerThenClose};
  Next const after = complete && response.keepAlive ? Next::serve : Next::lingerThenClose;
  switch (unreadBody(request)) {
    case Unread::nothing: return {false, after};
    case Unread::awaitedContinue: return {false, Next::waitForClose};
    case Unread::body: break;
  }
  return {true, after};
}

void stopSending(Socket& socket) {
  beast::error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
}

// `parser`: a fresh one, for this request alone.
Awaitable<Next> serveRequest(Socket& socket, ReadBuffer& buffer, RequestParser& parser, LoopContext& context) {
  Request request{.parser = parser, .socket = socket, .buffer = buffer, .context = context, .rawQuery = {},
                  .bodyFailure = {}, .headHeld = {}, .trailerHeld = {}};
  Response response{request};

  bool framed = false;
  auto const atOnce = headWithoutWaiting(request);
  if (auto ec = atOnce ? *atOnce : co_await waitForRestOfHead(request)) {
    if (peerIsGone(ec)) co_return Next::drop;
    // Nothing more of it is parsed, so its bytes and its share of the budget go back before
    // the reply is written: meanwhile other heads may need the room.
    giveUpBuffer(buffer);
    request.headHeld.holdTotal(0);
    refuseRequest(response, statusForParseError(ec));
  } else if (auto problem = framingProblem(parser)) {
    refuseRequest(response, *problem);
  } else {
    framed = true;
    parser.eager(true);
    // A client that sent body bytes with its head waits for no 100 (RFC 9110 10.1.1), and one
    // client library takes a 100 that comes then for the final reply.
    request.expectsContinue = buffer.size() == 0 && expectsContinue(parser);
    co_await dispatch(request, response);
    dropUnreadBufferedBody(request, response);
  }

  bool const complete = leftUnsent(response) ? co_await finishResponse(response) : responseComplete(response);
  auto const settlement = settleRequest(request, response, complete, framed);
  if (settlement.drain) {
    // A body may take for ever to drain: the reply that went out is not kept meanwhile.
    forgetSentResponse(response);
    // A reply that ends the connection is all it sends: the client sees our end at once, not
    // only once it has sent the rest (RFC 9112 9.6).
    if (settlement.next != Next::serve) stopSending(socket);
    if (!co_await drainBody(request)) co_return Next::drop;
  }
  co_return settlement.next;
}

// Ends a connection without a reset: stop sending, give up the read buffer, and read what the
// peer still sends into the loop's sink, up to `limit` bytes or until it closes.
Awaitable<void> closeGently(Socket& socket, ReadBuffer& buffer, LingerSink& sink, std::size_t limit) {
  stopSending(socket);
  beast::error_code ec;
  std::size_t dropped = buffer.size();
  giveUpBuffer(buffer);
  while (!ec && dropped < limit) {
    auto [readEc, n] = co_await socket.async_read_some(net::buffer(sink.data(), sink.size()), asTuple);
    ec = readEc;
    dropped += n;
  }
}

// A connection's socket and its loop's context; its start and its end count as activity for
// the memory give-back.
struct OpenSocket {
  OpenSocket(Socket s, LoopContext& loopContext) : socket(std::move(s)), context(loopContext) {
    ++context.openConnections;
    noteConnectionActivity(context, socket.get_executor());
  }
  OpenSocket(OpenSocket const&) = delete;
  OpenSocket& operator=(OpenSocket const&) = delete;
  ~OpenSocket() {
    beast::error_code ec;
    socket.close(ec);
    --context.openConnections;
    noteConnectionActivity(context, socket.get_executor());
  }
  Socket socket;
  LoopContext& context;
};

// Out of line, so that the many moved-from handles a connection's turns leave behind inline
// only their null check rather than each calling a destructor that holds the whole close.
struct CloseSocket {
  [[gnu::noinline]] void operator()(OpenSocket* open) const noexcept { delete open; }
};

// An idle or busy connection hands this along; the connection ends when it is destroyed.
using HeldSocket = std::unique_ptr<OpenSocket, CloseSocket>;

// Serves requests while bytes keep coming: the read, route and reply loop. Hands the socket
// back once the connection is idle, or nothing once it has ended.
Awaitable<HeldSocket> serveWhileBusy(HeldSocket held) {
  auto& socket = held->socket;
  auto& context = held->context;
  ReadBuffer buffer{maxHeadBytes + readBlockSize};
  // Going busy, and back to idle below, changes what the thread's caches hold.
  noteConnectionActivity(context, socket.get_executor());
  for (;;) {
    // Here rather than in serveRequest's frame, which then stays small enough for Asio to
    // recycle (it keeps freed frames up to about a kilobyte); inside it, two mallocs a request.
    RequestParser parser;
    Next const next = co_await serveRequest(socket, buffer, parser, context);
    if (next == Next::serve && buffer.size() > 0) continue;  // pipelined bytes are here already
    if (next == Next::serve) {
      noteConnectionActivity(context, socket.get_executor());
      // co_spawn hands a coroutine's result on through one more trip round the event loop (a
      // post) when the coroutine never suspended, so that its handler never runs inside
      // co_spawn itself. This turn was spawned from the wait's handler, and its own handler
      // only starts the next wait, so it may run at once: the post cost about a fifth of a
      // small request's instructions, and its queued operation broke the LIFO order in which
      // Asio recycles the frames' memory. Told through the flag Asio keeps for a thread that
      // has switched context.
      (co_await net::detail::awaitable_thread_has_context_switched{}) = true;
      co_return held;
    }
    if (next == Next::lingerThenClose) co_await closeGently(socket, buffer, context.lingerSink, maxLingerBytes);
    if (next == Next::waitForClose) co_await closeGently(socket, buffer, context.lingerSink, SIZE_MAX);
    co_return nullptr;
  }
}

void prepareSocket(Socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Direct sends of body bytes must return when the socket is full, not block the thread.
  socket.non_blocking(true, ec);
}

// The wait is the one operation an idle connection keeps, so it gets a block of its own size.
// Asio's default allocator (std::allocator included, which it swaps for its own) hands it the
// cached block of an operation the request just finished with: the response's write, 288
// bytes held per idle connection for a 96-byte wait.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(ExactAllocator<U> const&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  friend bool operator==(ExactAllocator, ExactAllocator) noexcept { return true; }
};

void waitForRequest(HeldSocket held) {
  auto& waiting = held->socket;
  waiting.asyncWaitReadable(net::bind_allocator(ExactAllocator<void>{}, [held = std::move(held)](beast::error_code ec) mutable {
    if (ec) return;  // the connection ends with this handler
    auto const executor = held->socket.get_executor();
    net::co_spawn(executor, serveWhileBusy(std::move(held)), [](std::exception_ptr const& thrown, HeldSocket idle) {
      // A connection that throws (on memory exhaustion, or a handler asking for a loop state
      // its table has none of) ends alone.
      if (!thrown && idle) waitForRequest(std::move(idle));
    });
  }));
}

}  // namespace

// The header announces what settleRequest then does: the connection goes on only when the
// client asked for it, the body did not fail, and no more than maxUnreadBodyToKeepAlive of it
// has still to come (an unread body is drained either way).
bool keepsConnection(Response const& response) {
  auto const& request = response.request;
  if (response.mustClose || !wantsKeepAlive(request.parser) || request.bodyFailure) return false;
  switch (unreadBody(request)) {
    case Unread::nothing: return true;
    case Unread::awaitedContinue: return false;
    case Unread::body: break;
  }
  auto const toCome = bodyStillToCome(request);
  return toCome && *toCome <= maxUnreadBodyToKeepAlive;
}

void startConnection(Socket socket, LoopContext& context) {
  prepareSocket(socket);
  waitForRequest(HeldSocket{new OpenSocket(std::move(socket), context)});
}

}  // namespace brontavel::serving
