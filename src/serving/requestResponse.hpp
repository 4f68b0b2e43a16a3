// One request and its response as the serving layer holds them, and the layer's own functions
// on them. Handlers see only serving/handlerApi.hpp; this is for the layer itself (and tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/handlerApi.hpp"
#include "serving/http/requestParser.hpp"
#include "serving/http/responseFields.hpp"
#include "serving/limits.hpp"
#include "serving/memory/gatherLender.hpp"
#include "serving/memory/headBudget.hpp"
#include "serving/unsentLimit.hpp"
#include "serving/socket.hpp"

namespace brontavel {

namespace serving {
struct LoopContext;
}

struct Request {
  serving::RequestParser& parser;
  serving::Socket& socket;
  serving::ReadBuffer& buffer;
  serving::LoopContext& context;  // of the loop the connection is on
  std::optional<std::string_view> rawQuery;  // after "?", undecoded; nullopt without "?"
  bool expectsContinue = false;               // Expect: 100-continue with a body to come
  bool continueSent = false;
  bool bodyClosed = false;        // the handler wants no more of it
  beast::error_code bodyFailure;  // a body read failed: the connection cannot go on
  // What the request holds of the head budget: its head while it is read, then what the
  // parser keeps of it; and apart from that a trailer section while it is read.
  serving::HeadReservation headHeld;
  serving::HeadReservation trailerHeld;
};

enum class BodyMode { none, shortBody, streamed };

namespace serving {

// How a response's body is going out, the writer's alone (responseWriter.cpp).
struct SendState {
  // What the socket did not take at once of the header, while the rest of it waits.
  std::string unsentHeader;
  std::size_t sentWithoutWaiting = 0;  // body bytes sent since this response last yielded
  // A large streamed body: handler writes joined into fewer, larger sends for as long as the
  // socket takes them at once, in a block the loop's GatherLender lent.
  GatherBlock gathered;
  // Body bytes sent unjoined since a send last waited; writes are joined once this reaches a
  // gather block. A body starts at 0, so a reader that never reads fills its socket with
  // plain writes and waits holding only the handler's chunk.
  std::uint64_t sentAsWrittenSinceWait = 0;
  // A body long enough to fill its socket bounds what the socket holds unsent by its rate.
  bool limitsUnsent = false;
  SendRate rate;
};

}  // namespace serving

struct Response {
  explicit Response(Request& forRequest) : request(forRequest) {}
  Response(Response const&) = delete;
  Response& operator=(Response const&) = delete;
  ~Response();

  Request& request;
  http::status status = http::status::ok;
  serving::ResponseFields fields;  // the handler's, and a redirect's Location
  BodyMode mode = BodyMode::none;
  std::string shortBody;
  std::uint64_t declaredLength = 0;
  std::uint64_t bodyBytesSent = 0;
  serving::SendState sending;
  std::byte* bodyRoom = nullptr;  // from bodyBuffer
  std::size_t bodyRoomBytes = 0;
  bool headerSent = false;
  bool mustClose = false;  // end the connection after this response
  bool keepAlive = false;  // as announced in the response header
  beast::error_code writeFailure;
};

namespace serving {

// One socket read of up to `most` bytes appended to `buffer`. Tried at once; when nothing has
// come, it waits for the socket holding no read block.
Awaitable<beast::error_code> readSome(Socket& socket, ReadBuffer& buffer, std::size_t most = readBlockSize);
// Its first try alone, for a caller that waits itself: nullopt when nothing has come (the
// buffer then holds no read block), which saves a coroutine frame a read when bytes are there.
std::optional<beast::error_code> readIfAny(Socket& socket, ReadBuffer& buffer, std::size_t most);

// Before a wait: an empty buffer gives its block back, and one of at most `most` bytes keeps
// only their size.
void holdOnlyWhatIsBuffered(ReadBuffer& buffer, std::size_t most);

// Whether the connection carries another request once this response is out, as its header
// announces it; asked by the writer as the header goes out. Decided in connection.cpp, which
// settles the rest of the request too.
bool keepsConnection(Response const& response);

// Reads what is left of the body to its declared end and drops it, whatever the handler did;
// false when the body breaks off or is malformed.
Awaitable<bool> drainBody(Request& request);

// Once the handler has returned, drops the body bytes already buffered (nobody reads them now)
// so that a small body that came with its head does not count as one still to come. Only for
// a head that was sound, where the body's end is known.
void dropBufferedBody(Request& request);

// The layer's own replies, plain text like every error reply, naming their status;
// refuseRequest's ends the connection after it.
void statusReply(Response& response, http::status status);
void refuseRequest(Response& response, http::status status);
// A 307 to `location`, the cleaned path; a 414 when that is longer than a field may be.
void redirectReply(Response& response, std::string_view location);

// bodyBuffer's two kinds of room. While a large body's writes are joined, the next bytes'
// place in the gather block, so writing them costs no copy (empty when not joining, or when
// `bytes` would not fit); otherwise the response's own room, kept until it is done.
std::span<std::byte> roomInGatherBlock(Response& response, std::size_t bytes);
std::span<std::byte> ownBodyRoom(Response& response, std::size_t bytes);

// Once the response is out: frees its fields and short body, which nothing reads again.
void forgetSentResponse(Response& response) noexcept;

// Sends whatever the handler left unsent: the header (Date, Connection, the length of a short
// body) and the short body. True when the response went out complete.
Awaitable<bool> finishResponse(Response& response);
// Whether finishResponse has anything to send; a streamed body that the handler wrote whole
// has not, and then responseComplete alone says how it ended, with no coroutine to await.
bool leftUnsent(Response const& response);
bool responseComplete(Response const& response);

}  // namespace serving
}  // namespace brontavel
