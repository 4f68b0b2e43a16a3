#include "serving/exchange.hpp"

#include <algorithm>
#include <array>

#include "serving/caseless.hpp"
#include "serving/headChecks.hpp"
#include "serving/httpDate.hpp"
#include "serving/queryDecoding.hpp"

namespace brontavel {
namespace {

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

struct ResponseErrorCategory : boost::system::error_category {
  char const* name() const noexcept override { return "response"; }
  std::string message(int value) const override {
    switch (static_cast<ResponseError>(value)) {
      case ResponseError::headerSent: return "the response header has been sent";
      case ResponseError::reservedField: return "the serving layer sets this field";
      case ResponseError::invalidField: return "not a valid field name or value";
      case ResponseError::bodyModeTaken: return "the response already has a body of the other mode";
      case ResponseError::noDeclaredLength: return "no body length was declared";
      case ResponseError::beyondDeclaredLength: return "more body bytes than declared";
    }
    return "response error";
  }
};

bool isHeadRequest(Request const& request) { return request.parser.method() == http::verb::head; }

// Fields that frame the message or the connection are the serving layer's alone.
bool isReservedField(std::string_view name) {
  for (std::string_view reserved : {"Content-Length", "Transfer-Encoding", "Connection", "Date", "Keep-Alive",
                                    "Trailer", "Upgrade"}) {
    if (equalsCaseless(name, reserved)) return true;
  }
  return false;
}

bool isFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), serving::isTokenChar);
}

bool isFieldValue(std::string_view value) { return value.find_first_of(std::string_view{"\r\n\0", 3}) == std::string_view::npos; }

// The type a short body of unknown type is sent with: plain text unless it holds bytes that no
// text does.
std::string_view sniffedContentType(std::string_view body) {
  bool const binary = std::any_of(body.begin(), body.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

void prepareHeader(Response& response) {
  auto& message = response.message;
  auto const& request = response.request;
  response.keepAlive = !response.mustClose && serving::canKeepAlive(request);
  message.set(http::field::date, currentHttpDate());
  if (response.mode == BodyMode::streamed) {
    message.content_length(response.declaredLength);
  } else {
    if (!response.shortBody.empty() && message.find(http::field::content_type) == message.end()) {
      message.set(http::field::content_type, sniffedContentType(response.shortBody));
    }
    message.content_length(response.shortBody.size());
    response.declaredLength = response.shortBody.size();
  }
  if (!response.keepAlive) {
    message.set(http::field::connection, "close");
  } else if (request.parser.version() == 10) {
    message.set(http::field::connection, "keep-alive");
  }
}

// Hands `bytes` to the serializer, which sends the header first if it has not gone yet.
net::awaitable<beast::error_code> sendThroughSerializer(Response& response, std::span<std::byte const> bytes,
                                                        bool more) {
  auto& body = response.message.body();
  body.data = const_cast<std::byte*>(bytes.data());  // the serializer only reads it
  body.size = bytes.size();
  body.more = more;
  response.headerSent = true;
  auto [ec, written] = co_await http::async_write(response.request.socket, response.serializer, asTuple);
  body.data = nullptr;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) response.writeFailure = ec;
  response.bodyBytesSent += bytes.size();
  co_return ec;
}

// After the header the body is plain bytes, so they go straight to the socket: a non-blocking
// send first, which costs one system call and no trip through the event loop while the
// socket has room. Only a full socket waits for the event loop, and a long run of sends that
// never had to wait yields now and then so other connections on this thread get their turn.
// `waited`: the socket was full.
net::awaitable<beast::error_code> sendToSocket(Response& response, std::span<std::byte const> bytes, bool& waited) {
  auto& socket = response.request.socket;
  beast::error_code ec;
  std::size_t const sent = socket.write_some(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec == net::error::would_block) ec = {};
  waited = !ec && sent < bytes.size();
  if (waited) {
    auto [waitEc, rest] = co_await net::async_write(socket, net::buffer(bytes.data() + sent, bytes.size() - sent), asTuple);
    ec = waitEc;
    response.sentWithoutWaiting = 0;
  } else if (!ec && (response.sentWithoutWaiting += sent) >= serving::maxSentWithoutYielding) {
    response.sentWithoutWaiting = 0;
    co_await net::post(socket.get_executor(), net::use_awaitable);
  }
  if (ec) response.writeFailure = ec;
  co_return ec;
}

// Gather blocks in use on this thread. A reader that stalls keeps its block for as long as it
// stalls, so the blocks are few: past the limit a body goes out as written, which is slower,
// never wrong.
thread_local std::size_t gatherBlocksInUse = 0;

bool startGathering(Response& response) {
  if (gatherBlocksInUse == serving::maxGatherBlocksPerThread) return false;
  response.gathered = static_cast<std::byte*>(serving::takeBlock(serving::gatherBlockSize));
  ++gatherBlocksInUse;
  return true;
}

void stopGathering(Response& response) {
  if (response.gathered) {
    serving::giveBackBlock(response.gathered, serving::gatherBlockSize);
    --gatherBlocksInUse;
  }
  response.gathered = nullptr;
  response.gatheredBytes = 0;
  response.gatheringStopped = true;
}

net::awaitable<beast::error_code> sendGathered(Response& response) {
  bool waited = false;
  auto const ec = co_await sendToSocket(response, {response.gathered, response.gatheredBytes}, waited);
  response.gatheredBytes = 0;
  // The peer or the path is the bottleneck now, not the cost per send: no buffer is worth
  // holding for it, least of all by a reader that has stalled.
  if (waited || ec) stopGathering(response);
  co_return ec;
}

// Most of the cost of sending a body is per send call, not per byte (on loopback the
// receiving side's work runs in the sender's call too), so the writes of a large body are
// joined into sends of gatherBlockSize while the socket takes them at once. The handler
// refills its chunk after every write, so joining copies the bytes; the copy costs less than
// the calls it saves. Small bodies, and any body once the socket has filled, go as written.
net::awaitable<beast::error_code> sendBodyBytes(Response& response, std::span<std::byte const> bytes) {
  response.bodyBytesSent += bytes.size();
  bool const wantsGathering = response.declaredLength >= serving::minGatheredBody && !response.gatheringStopped;
  if (wantsGathering && !response.gathered && !startGathering(response)) response.gatheringStopped = true;
  while (!bytes.empty() && response.gathered) {
    std::size_t const n = std::min(bytes.size(), serving::gatherBlockSize - response.gatheredBytes);
    std::copy_n(bytes.data(), n, response.gathered + response.gatheredBytes);
    response.gatheredBytes += n;
    bytes = bytes.subspan(n);
    bool const bodyComplete = bytes.empty() && response.bodyBytesSent == response.declaredLength;
    if (response.gatheredBytes == serving::gatherBlockSize || bodyComplete) {
      if (auto ec = co_await sendGathered(response)) co_return ec;
    }
  }
  if (!bytes.empty()) {
    bool waited = false;
    co_return co_await sendToSocket(response, bytes, waited);
  }
  co_return beast::error_code{};
}

net::awaitable<beast::error_code> sendHeaderOnly(Response& response) {
  response.headerSent = true;
  response.serializer.split(true);
  auto [ec, written] = co_await http::async_write_header(response.request.socket, response.serializer, asTuple);
  if (ec) response.writeFailure = ec;
  co_return ec;
}

// Once a trailer section is parsed, its share of the budget and the buffer it grew go back.
void endTrailer(Request& request) {
  if (request.trailerHeld.bytes() == 0) return;
  request.trailerHeld.holdTotal(0);
  serving::shrinkAfterHead(request.buffer);
}

// Feeds buffered bytes to the parser until the body destination is full, the buffer is used
// up, or the message ends. need_more and need_buffer are not failures.
beast::error_code feedBufferedBody(Request& request) {
  auto& parser = request.parser;
  auto& buffer = request.buffer;
  beast::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    std::size_t const used = parser.feed(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer || ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  if (parser.is_done()) endTrailer(request);
  return ec;
}

// What a chunked body leaves in the buffer until its end has come: a chunk-size line, which
// may take maxChunkLineBytes, or the trailer section, which may take what a head may and past
// its first 64 KiB draws from the head budget like one. Checked before each read.
beast::error_code coverNextBodyRead(Request& request) {
  auto& buffer = request.buffer;
  if (!request.parser.chunked() || buffer.size() == 0) return {};
  std::string_view const unparsed{static_cast<char const*>(buffer.data().data()), buffer.size()};
  auto const wait = serving::RequestParser::whatChunkedBodyAwaits(unparsed);
  if (!wait.trailer) {
    return wait.bytes > serving::maxChunkLineBytes ? http::error::bad_chunk_extension : beast::error_code{};
  }
  if (wait.bytes > serving::maxHeadBytes || !serving::coverNextHeadRead(request.trailerHeld, buffer, 0)) {
    return http::error::header_limit;
  }
  return {};
}

// The next socket read during a body; the peer leaving mid-body is partial_message.
net::awaitable<beast::error_code> readMoreBody(Request& request) {
  if (auto ec = coverNextBodyRead(request)) co_return ec;
  auto ec = co_await serving::readSome(request.socket, request.buffer);
  if (ec == net::error::eof) request.parser.put_eof(ec);
  co_return ec;
}

// How much of the body the peer has still to send; nullopt for a chunked body whose end has
// not come, as nothing tells how far off it is.
std::optional<std::uint64_t> bodyStillToCome(Request const& request) {
  auto const& parser = request.parser;
  if (parser.is_done()) return 0;
  if (parser.chunked()) return std::nullopt;
  std::uint64_t const unparsed = parser.content_length_remaining().value_or(0);
  return unparsed - std::min<std::uint64_t>(unparsed, request.buffer.size());
}

// A handler that has returned reads no more of its body, so what of it is here already is
// dropped before the reply says whether the connection goes on: a small body sent with its
// head then never counts as one still to come. Only for a head that was sound: where the
// body of any other ends is not known.
void dropBufferedBody(Response const& response) {
  auto& request = response.request;
  if (response.mustClose || request.bodyFailure || request.parser.is_done()) return;
  request.parser.discardBody();
  if (auto ec = feedBufferedBody(request)) request.bodyFailure = ec;
}

}  // namespace

Response::~Response() {
  stopGathering(*this);
  if (bodyRoom != nullptr) serving::giveBackBlock(bodyRoom, bodyRoomBytes);
}

std::span<std::byte> bodyBuffer(Response& response, std::size_t bytes) {
  if (response.bodyRoom != nullptr && response.bodyRoomBytes >= bytes) return {response.bodyRoom, bytes};
  auto* room = static_cast<std::byte*>(serving::takeBlock(bytes));
  if (response.bodyRoom != nullptr) serving::giveBackBlock(response.bodyRoom, response.bodyRoomBytes);
  response.bodyRoom = room;
  response.bodyRoomBytes = bytes;
  return {room, bytes};
}

beast::error_code make_error_code(ResponseError e) {
  static ResponseErrorCategory const category;
  return {static_cast<int>(e), category};
}

std::string_view requestMethod(Request const& request) { return request.parser.methodText(); }

std::optional<std::string_view> requestField(Request const& request, RequestField name) {
  switch (name) {
    case RequestField::host: return request.parser.field(serving::KeptField::host);
    case RequestField::contentType: return request.parser.field(serving::KeptField::contentType);
  }
  return std::nullopt;
}

std::optional<std::string> queryValue(Request const& request, std::string_view name) {
  if (!request.rawQuery) return std::nullopt;
  return queryValue(*request.rawQuery, name);
}

net::awaitable<BodyRead> readBody(Request& request, std::span<std::byte> destination) {
  auto& parser = request.parser;
  if (request.bodyFailure) co_return BodyRead{0, request.bodyFailure};
  if (request.bodyClosed || parser.is_done()) co_return BodyRead{0, net::error::eof};

  if (request.expectsContinue && !request.continueSent) {
    request.continueSent = true;
    auto [ec, written] = co_await net::async_write(request.socket, net::buffer(continueLine), asTuple);
    if (ec) {
      request.bodyFailure = ec;
      co_return BodyRead{0, ec};
    }
  }

  for (;;) {
    parser.deliverBodyTo(destination);
    auto ec = feedBufferedBody(request);
    std::size_t const delivered = parser.bodyBytesDelivered();
    parser.deliverBodyTo({});
    if (ec) {
      request.bodyFailure = ec;
      co_return BodyRead{delivered, ec};
    }
    if (parser.is_done()) co_return BodyRead{delivered, net::error::eof};
    if (delivered > 0 || destination.empty()) co_return BodyRead{delivered, {}};
    if ((ec = co_await readMoreBody(request))) {
      request.bodyFailure = ec;
      co_return BodyRead{0, ec};
    }
  }
}

void closeBody(Request& request) { request.bodyClosed = true; }

beast::error_code setStatus(Response& response, http::status status) {
  if (response.headerSent) return ResponseError::headerSent;
  response.message.result(status);
  return {};
}

beast::error_code setField(Response& response, std::string_view name, std::string_view value) {
  if (response.headerSent) return ResponseError::headerSent;
  if (!isFieldName(name) || !isFieldValue(value)) return ResponseError::invalidField;
  if (isReservedField(name)) return ResponseError::reservedField;
  response.message.set(name, value);
  return {};
}

beast::error_code setShortBody(Response& response, std::string_view body) {
  if (response.headerSent) return ResponseError::headerSent;
  response.mode = BodyMode::shortBody;
  response.declaredLength = 0;
  response.shortBody.assign(body);
  return {};
}

beast::error_code declareBodyLength(Response& response, std::uint64_t length) {
  if (response.headerSent) return ResponseError::headerSent;
  if (response.mode == BodyMode::shortBody) return ResponseError::bodyModeTaken;
  response.mode = BodyMode::streamed;
  response.declaredLength = length;
  return {};
}

net::awaitable<beast::error_code> writeBody(Response& response, std::span<std::byte const> bytes) {
  if (response.mode != BodyMode::streamed) co_return ResponseError::noDeclaredLength;
  if (response.writeFailure) co_return response.writeFailure;
  // Never more than declared: the peer would read the excess as a further response.
  if (bytes.size() > response.declaredLength - response.bodyBytesSent) co_return ResponseError::beyondDeclaredLength;
  if (!response.headerSent) {
    prepareHeader(response);
    if (isHeadRequest(response.request)) co_return co_await sendHeaderOnly(response);
  }
  if (isHeadRequest(response.request)) co_return beast::error_code{};
  if (response.bodyBytesSent == 0) {
    // The header goes out together with the first bytes.
    co_return co_await sendThroughSerializer(response, bytes, bytes.size() < response.declaredLength);
  }
  co_return co_await sendBodyBytes(response, bytes);
}

namespace serving {

net::awaitable<beast::error_code> readSome(Socket& socket, ReadBuffer& buffer) {
  std::size_t room = std::min(readBlockSize, buffer.max_size() - buffer.size());
  if (room == 0) co_return http::error::buffer_overflow;
  // A few bytes left over (the start of a chunk header, say) must not make the buffer grow
  // into a new allocation for a full block: read into the room it has.
  if (std::size_t const spare = buffer.capacity() - buffer.size(); spare >= readBlockSize / 2) room = std::min(room, spare);
  auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), asTuple);
  buffer.commit(n);
  co_return ec;
}

bool canKeepAlive(Request const& request) {
  auto const& parser = request.parser;
  if (!wantsKeepAlive(parser) || request.bodyFailure) return false;
  if (parser.is_done()) return true;
  if (request.expectsContinue && !request.continueSent) return false;
  auto const toCome = bodyStillToCome(request);
  return toCome && *toCome <= maxUnreadBodyToKeepAlive;
}

net::awaitable<bool> drainBody(Request& request) {
  auto& parser = request.parser;
  if (request.bodyFailure) co_return false;
  parser.discardBody();
  for (;;) {
    if (feedBufferedBody(request)) co_return false;
    if (parser.is_done()) co_return true;
    if (co_await readMoreBody(request)) co_return false;
  }
}

net::awaitable<bool> finishResponse(Response& response) {
  // A handler that stopped short of its declared length still gets what it wrote sent.
  if (response.gatheredBytes > 0 && !response.writeFailure) co_await sendGathered(response);
  if (!response.headerSent) {
    dropBufferedBody(response);
    prepareHeader(response);
    if (isHeadRequest(response.request)) {
      co_await sendHeaderOnly(response);
    } else {
      co_await sendThroughSerializer(response, std::as_bytes(std::span{response.shortBody}), false);
    }
  }
  bool const complete = isHeadRequest(response.request) || response.bodyBytesSent == response.declaredLength;
  co_return complete && !response.writeFailure;
}

}  // namespace serving
}  // namespace brontavel
