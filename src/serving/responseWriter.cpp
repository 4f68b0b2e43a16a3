// Everything that writes a response, in one place: what its handler sets (the handler API's
// response side), the replies the layer makes itself, and the response on its way out: the
// header the layer completes (Date, Connection, the length), then the body by one of three
// paths: in one send with the header, straight to the socket, or joined into gather blocks
// while the socket keeps up.
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "serving/http/caseless.hpp"
#include "serving/http/headChecks.hpp"
#include "serving/http/httpDate.hpp"
#include "serving/requestResponse.hpp"
#include "serving/loopContext.hpp"

namespace brontavel {
namespace {

using namespace std::string_view_literals;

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

// Fields that frame the message or the connection are the serving layer's alone.
bool isReservedField(std::string_view name) {
  for (std::string_view reserved : {"Content-Length"sv, "Transfer-Encoding"sv, "Connection"sv, "Date"sv, "Keep-Alive"sv,
                                    "Trailer"sv, "Upgrade"sv}) {
    if (equalsCaseless(name, reserved)) return true;
  }
  return false;
}

bool isFieldName(std::string_view name) {
  return !name.empty() && serving::allTokenChars(name);
}

bool isFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isHeadRequest(Request const& request) { return request.parser.method() == http::verb::head; }

// The type a short body of unknown type is sent with: plain text unless it holds bytes that no
// text does.
std::string_view sniffedContentType(std::string_view body) {
  bool const binary = std::any_of(body.begin(), body.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// The Date of this second, made once a second on each loop.
std::string_view currentDate(serving::LoopContext& context) {
  std::time_t const now = std::time(nullptr);
  if (context.dateSecond != now) {
    context.date = formatHttpDate(now);
    context.dateSecond = now;
  }
  return context.date;
}

// What the header announces beyond the handler's fields: the connection's fate, and a short
// body's length.
void prepareHeader(Response& response) {
  response.keepAlive = serving::keepsConnection(response);
  if (response.mode != BodyMode::streamed) response.declaredLength = response.shortBody.size();
}

// Writes pieces one after another into room sized for all of them beforehand: one resize of
// the scratch string instead of a call to append for each piece.
class HeadText {
 public:
  explicit HeadText(char* at) : at_(at) {}
  void put(std::string_view piece) {
    if (piece.empty()) return;  // an empty piece may have no data at all
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  void putDecimal(std::uint64_t value) { at_ = std::to_chars(at_, at_ + maxDecimalDigits, value).ptr; }
  char* end() const { return at_; }
  static constexpr std::size_t maxDecimalDigits = 20;

 private:
  char* at_;
};

// The header as it goes on the wire: the status line, the handler's fields in the order it
// set them, then the layer's own. Written here rather than by Beast's serializer, whose
// layered buffer sequences cost a 1-byte reply more instructions than parsing its request.
// Every name and value was checked when it was set (setField), and the layer's are its own.
void formatHeader(Response const& response, std::string& out) {
  auto const& request = response.request;
  auto const reason = http::obsolete_reason(response.status);
  auto const fields = response.fields.lines();
  std::string_view contentType;
  if (response.mode != BodyMode::streamed && !response.shortBody.empty() && !response.fields.has("Content-Type")) {
    contentType = sniffedContentType(response.shortBody);
  }
  auto const date = currentDate(request.context);
  std::string_view connection;
  if (!response.keepAlive) {
    connection = "Connection: close\r\n"sv;
  } else if (request.parser.version() == 10) {
    connection = "Connection: keep-alive\r\n"sv;
  }
  constexpr auto digits = HeadText::maxDecimalDigits;
  std::size_t const most = "HTTP/1.1 "sv.size() + digits + 1 + reason.size() + 2 + fields.size() +
                           (contentType.empty() ? 0 : "Content-Type: \r\n"sv.size() + contentType.size()) +
                           "Date: \r\n"sv.size() + date.size() + "Content-Length: \r\n"sv.size() + digits +
                           connection.size() + 2;
  out.resize(most);
  HeadText text{out.data()};
  text.put("HTTP/1.1 "sv);
  text.putDecimal(static_cast<unsigned>(response.status));
  text.put(" "sv);
  text.put({reason.data(), reason.size()});
  text.put("\r\n"sv);
  text.put(fields);
  if (!contentType.empty()) {
    text.put("Content-Type: "sv);
    text.put(contentType);
    text.put("\r\n"sv);
  }
  text.put("Date: "sv);
  text.put(date);
  text.put("\r\nContent-Length: "sv);
  text.putDecimal(response.declaredLength);
  text.put("\r\n"sv);
  text.put(connection);
  text.put("\r\n"sv);
  out.resize(static_cast<std::size_t>(text.end() - out.data()));
}

std::size_t sendBoth(serving::Socket& socket, std::string_view header, std::span<std::byte const> bytes,
                     beast::error_code& ec) {
  std::array<net::const_buffer, 2> const both{net::buffer(header), net::buffer(bytes.data(), bytes.size())};
  return socket.write_some(both, ec);
}

// The header and the first body bytes (none for a HEAD request or an empty body) in one send,
// a plain call: the header is made in the loop's scratch string. What the socket did not take
// at once is returned, the header's part of it kept by the response for sendRestOfHeader;
// nullopt when all of it went, or when the send failed (writeFailure says which).
std::optional<std::span<std::byte const>> sendHeaderAtOnce(Response& response, std::span<std::byte const> bytes) {
  std::string& header = response.request.context.headerScratch;
  formatHeader(response, header);
  response.headerSent = true;
  response.bodyBytesSent += bytes.size();
  // A small body goes with the header, and what the socket does not take of it waits as the
  // header's rest does.
  if (bytes.size() <= serving::maxBodyBytesJoinedToHeader) {
    header.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    bytes = {};
  }
  std::size_t const headerBytes = header.size();
  beast::error_code ec;
  std::size_t const sent = bytes.empty() ? response.request.socket.write_some(net::buffer(header), ec)
                                         : sendBoth(response.request.socket, header, bytes, ec);
  if (ec && (ec == net::error::would_block || ec == net::error::try_again)) ec = {};
  if (!ec && sent < headerBytes) response.sending.unsentHeader.assign(header, sent);
  // A long redirect's header does not keep the loop's scratch at its size.
  if (header.capacity() > serving::maxKeptHeaderScratchBytes) std::string{}.swap(header);
  if (ec) response.writeFailure = ec;
  if (ec || sent == headerBytes + bytes.size()) return std::nullopt;
  return bytes.subspan(sent > headerBytes ? sent - headerBytes : 0);
}

// A body that fills its socket: the socket takes more once what it holds unsent is below a
// limit that follows the rate, counted between these waits.
void beforeWaitingForRoom(Response& response) {
  if (response.sending.limitsUnsent) serving::followRate(response.request.socket.native_handle(), response.sending.rate);
}

// Only a full socket waits, holding no more of its request than the bytes still unparsed.
Awaitable<beast::error_code> sendRestOfHeader(Response& response, std::span<std::byte const> body) {
  std::string& unsentHeader = response.sending.unsentHeader;
  std::array<net::const_buffer, 2> const rest{net::buffer(unsentHeader), net::buffer(body.data(), body.size())};
  serving::holdOnlyWhatIsBuffered(response.request.buffer, std::numeric_limits<std::size_t>::max());
  beforeWaitingForRoom(response);
  auto [ec, written] = co_await net::async_write(response.request.socket, rest, asTuple);
  std::string{}.swap(unsentHeader);
  if (ec) response.writeFailure = ec;
  co_return ec;
}

// After the header the body is plain bytes, so they go straight to the socket: a non-blocking
// send first, which costs one system call and no trip through the event loop while the
// socket has room. `sent`: how much it took.
beast::error_code sendWithoutWaiting(Response& response, std::span<std::byte const> bytes, std::size_t& sent) {
  beast::error_code ec;
  sent = response.request.socket.write_some(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec && (ec == net::error::would_block || ec == net::error::try_again)) ec = {};
  if (ec) response.writeFailure = ec;
  return ec;
}

// A long run of sends that never had to wait yields now and then, so other connections on
// this thread get their turn.
Awaitable<void> yieldNowAndThen(Response& response, std::size_t sent) {
  if ((response.sending.sentWithoutWaiting += sent) < serving::maxSentWithoutYielding) co_return;
  response.sending.sentWithoutWaiting = 0;
  co_await net::post(response.request.socket.get_executor(), net::use_awaitable_t<serving::LoopExecutor>{});
}

// Only a full socket waits for the event loop, and while it waits the connection holds no more
// of its request than the bytes still unparsed.
Awaitable<beast::error_code> sendOnceWritable(Response& response, std::span<std::byte const> bytes) {
  serving::holdOnlyWhatIsBuffered(response.request.buffer, std::numeric_limits<std::size_t>::max());
  response.sending.sentWithoutWaiting = 0;
  beforeWaitingForRoom(response);
  auto [ec, written] = co_await net::async_write(response.request.socket, net::buffer(bytes.data(), bytes.size()), asTuple);
  if (ec) response.writeFailure = ec;
  co_return ec;
}

// `waited`: the socket was full.
Awaitable<beast::error_code> sendToSocket(Response& response, std::span<std::byte const> bytes, bool& waited) {
  std::size_t sent = 0;
  if (auto ec = sendWithoutWaiting(response, bytes, sent)) co_return ec;
  waited = sent < bytes.size();
  if (waited) co_return co_await sendOnceWritable(response, bytes.subspan(sent));
  co_await yieldNowAndThen(response, sent);
  co_return beast::error_code{};
}

// Whether the socket's send buffer has room for `bytes` now, as the kernel itself decides it
// when it takes a send: the memory its queue holds, overhead included, against its size, with
// a sixteenth to spare for the overhead of what is sent next. One system call, for a gather
// block's send.
bool socketHasRoomFor(serving::Socket& socket, std::size_t bytes) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0) return false;
  std::uint32_t const size = memory[SK_MEMINFO_SNDBUF];
  std::uint32_t const queued = memory[SK_MEMINFO_WMEM_QUEUED];
  return size > queued && size - queued >= bytes + bytes / 16;
}

// A loop holds few gather blocks, and none while a remainder of one waits (see sendGathered):
// then a body goes out as written, which is slower, never wrong.
void startGathering(Response& response) { response.request.context.gatherBlocks.lend(response.sending.gathered); }

// Before each block a response joins: none while a remainder waits on its loop, and only for
// a socket with room for all of it.
bool mayJoinAnotherBlock(Response& response) {
  if (response.request.context.gatherBlocks.remainderWaits()) return false;
  return socketHasRoomFor(response.request.socket, serving::gatherBlockSize);
}

void stopGathering(Response& response) {
  response.request.context.gatherBlocks.takeBack(response.sending.gathered);
  response.sending.sentAsWrittenSinceWait = 0;
}

Awaitable<beast::error_code> sendGathered(Response& response) {
  std::span<std::byte const> const joined = response.sending.gathered.joined();
  response.sending.gathered.emptied();
  std::size_t sent = 0;
  if (auto ec = sendWithoutWaiting(response, joined, sent)) {
    stopGathering(response);
    co_return ec;
  }
  if (sent == joined.size()) {
    co_await yieldNowAndThen(response, sent);
    co_return beast::error_code{};
  }
  // The peer or the path is the bottleneck now, not the cost per send: no block is worth
  // holding for it, least of all by a reader that has stalled. What the socket did not take
  // waits in memory of its own size. The room was checked first, but under memory pressure
  // the kernel takes less than a socket's room, and what a stalled reader leaves may then be
  // most of a block: while one such remainder waits, its thread joins no more blocks, so each
  // thread holds at most about one, however many readers stall.
  auto const rest = joined.subspan(sent);
  auto const unsent = std::make_unique_for_overwrite<std::byte[]>(rest.size());
  std::copy(rest.begin(), rest.end(), unsent.get());
  serving::GatherLender::RemainderWait const waiting{response.request.context.gatherBlocks};
  stopGathering(response);
  co_return co_await sendOnceWritable(response, {unsent.get(), rest.size()});
}

// Most of the cost of sending a body is per send call, not per byte (on loopback the
// receiving side's work runs in the sender's call too), so the writes of a large body are
// joined into sends of gatherBlockSize while the socket takes them at once. A handler that
// fills the room bodyBuffer gives it writes bytes that are in the block already; others are
// copied in. Small bodies go as written, and so does a large one from when the socket fills,
// or has no room for a whole block, until it has again taken a block's worth of writes
// without a wait.
Awaitable<beast::error_code> sendBodyBytes(Response& response, std::span<std::byte const> bytes) {
  auto& sending = response.sending;
  response.bodyBytesSent += bytes.size();
  bool const wantsGathering =
      response.declaredLength >= serving::minGatheredBody && sending.sentAsWrittenSinceWait >= serving::gatherBlockSize;
  if (wantsGathering && !sending.gathered.held()) {
    // Whether or not the thread has a block to spare, asking again waits for another block's
    // worth of plain writes.
    startGathering(response);
    sending.sentAsWrittenSinceWait = 0;
  }
  while (!bytes.empty() && sending.gathered.held()) {
    if (sending.gathered.joinedBytes() == 0 && !mayJoinAnotherBlock(response)) {
      if (sending.gathered.isHandedOut(bytes)) {
        // Filled in a block that goes back now: the bytes move to the response's own room.
        auto const room = serving::ownBodyRoom(response, bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        bytes = room;
      }
      stopGathering(response);
      break;
    }
    bytes = bytes.subspan(sending.gathered.join(bytes));
    bool const bodyComplete = bytes.empty() && response.bodyBytesSent == response.declaredLength;
    if (sending.gathered.full() || bodyComplete) {
      if (auto ec = co_await sendGathered(response)) co_return ec;
    }
  }
  if (!bytes.empty()) {
    bool waited = false;
    auto const ec = co_await sendToSocket(response, bytes, waited);
    sending.sentAsWrittenSinceWait = waited ? 0 : sending.sentAsWrittenSinceWait + bytes.size();
    co_return ec;
  }
  co_return beast::error_code{};
}

}  // namespace

beast::error_code make_error_code(ResponseError e) {
  static ResponseErrorCategory const category;
  return {static_cast<int>(e), category};
}

beast::error_code setStatus(Response& response, http::status status) {
  if (response.headerSent) return ResponseError::headerSent;
  response.status = status;
  return {};
}

beast::error_code setField(Response& response, std::string_view name, std::string_view value) {
  if (response.headerSent) return ResponseError::headerSent;
  if (!isFieldName(name) || !isFieldValue(value)) return ResponseError::invalidField;
  if (isReservedField(name)) return ResponseError::reservedField;
  response.fields.set(name, value);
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

beast::error_code plainTextReply(Response& response, std::string_view text, http::status status) {
  std::string body{text};
  body.push_back('\n');
  // setShortBody drops any Content-Length declared before.
  if (auto ec = setShortBody(response, body)) return ec;
  setField(response, "Content-Type", "text/plain; charset=utf-8");
  setField(response, "X-Content-Type-Options", "nosniff");
  return setStatus(response, status);
}

std::span<std::byte> bodyBuffer(Response& response, std::size_t bytes) {
  if (auto room = serving::roomInGatherBlock(response, bytes); !room.empty()) return room;
  return serving::ownBodyRoom(response, bytes);
}

Response::~Response() {
  stopGathering(*this);
  if (bodyRoom != nullptr) serving::giveBackBlock(bodyRoom, bodyRoomBytes);
}

Awaitable<beast::error_code> writeBody(Response& response, std::span<std::byte const> bytes) {
  if (response.mode != BodyMode::streamed) co_return ResponseError::noDeclaredLength;
  if (response.writeFailure) co_return response.writeFailure;
  // Never more than declared: the peer would read the excess as a further response.
  if (bytes.size() > response.declaredLength - response.bodyBytesSent) co_return ResponseError::beyondDeclaredLength;
  if (!response.headerSent) {
    // The header goes out together with the first bytes; a HEAD request's alone.
    prepareHeader(response);
    if (isHeadRequest(response.request)) {
      bytes = {};
    } else if (response.declaredLength > serving::smallestUnsentLimit) {
      serving::startUnsentLimit(response.request.socket.native_handle(), response.sending.rate);
      response.sending.limitsUnsent = true;
    }
    if (auto rest = sendHeaderAtOnce(response, bytes)) co_return co_await sendRestOfHeader(response, *rest);
    co_return response.writeFailure;
  }
  if (isHeadRequest(response.request)) co_return beast::error_code{};
  co_return co_await sendBodyBytes(response, bytes);
}

namespace serving {

void statusReply(Response& response, http::status status) {
  std::string text = std::to_string(static_cast<unsigned>(status));
  text += ' ';
  text += http::obsolete_reason(status);
  plainTextReply(response, text, status);
}

void refuseRequest(Response& response, http::status status) {
  response.mustClose = true;
  statusReply(response, status);
}

void redirectReply(Response& response, std::string_view location) {
  // A Location longer than a field may be cannot be sent; the request itself was sound, so
  // the connection goes on.
  if (location.size() > maxFieldValueBytes) return statusReply(response, http::status::uri_too_long);
  setStatus(response, http::status::temporary_redirect);
  response.fields.set("Location", location);
}

std::span<std::byte> roomInGatherBlock(Response& response, std::size_t bytes) {
  return response.sending.gathered.handOut(bytes);
}

std::span<std::byte> ownBodyRoom(Response& response, std::size_t bytes) {
  if (response.bodyRoom != nullptr && response.bodyRoomBytes >= bytes) return {response.bodyRoom, bytes};
  // Small rooms are all one size (takeBlock's), which the thread's cache keeps.
  std::size_t const size = std::max(bytes, smallBlockBytes);
  auto* room = static_cast<std::byte*>(takeBlock(size));
  if (response.bodyRoom != nullptr) giveBackBlock(response.bodyRoom, response.bodyRoomBytes);
  response.bodyRoom = room;
  response.bodyRoomBytes = size;
  return {room, bytes};
}

void forgetSentResponse(Response& response) noexcept {
  response.fields.release();
  std::string{}.swap(response.shortBody);
}

bool leftUnsent(Response const& response) {
  return !response.headerSent || (response.sending.gathered.joinedBytes() > 0 && !response.writeFailure);
}

bool responseComplete(Response const& response) {
  bool const complete = isHeadRequest(response.request) || response.bodyBytesSent == response.declaredLength;
  return complete && !response.writeFailure;
}

Awaitable<bool> finishResponse(Response& response) {
  // A handler that stopped short of its declared length still gets what it wrote sent.
  if (response.sending.gathered.joinedBytes() > 0 && !response.writeFailure) co_await sendGathered(response);
  if (!response.headerSent) {
    prepareHeader(response);
    std::span<std::byte const> body;
    if (!isHeadRequest(response.request)) body = std::as_bytes(std::span{response.shortBody});
    if (auto rest = sendHeaderAtOnce(response, body)) co_await sendRestOfHeader(response, *rest);
  }
  co_return responseComplete(response);
}

}  // namespace serving
}  // namespace brontavel
