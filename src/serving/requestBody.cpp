// A request's body as the handler reads it, and the reads that drain what nobody read once the
// connection has settled the request: the parser fed from the connection's buffer, 100
// Continue sent when the body is first wanted, the parser's chunk-size line and trailer limits
// asked before every read.
#include <algorithm>
#include <optional>

#include "serving/memory/headBudget.hpp"
#include "serving/requestResponse.hpp"

namespace brontavel {
namespace {

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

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

// What a chunked body leaves in the buffer until its end has come: a chunk-size line, or the
// trailer section, which past the unbudgeted part draws from the head budget like a head.
// Checked before each read against the parser's limits; sets how much the read may take.
beast::error_code coverNextBodyRead(Request& request, std::size_t& readBytes) {
  auto& buffer = request.buffer;
  readBytes = serving::readBlockSize;
  if (!request.parser.chunked() || buffer.size() == 0) return {};
  std::string_view const unparsed{static_cast<char const*>(buffer.data().data()), buffer.size()};
  auto const wait = serving::RequestParser::whatChunkedBodyAwaits(unparsed);
  if (auto ec = serving::RequestParser::limitPassed(wait)) return ec;
  if (!wait.trailer) return {};
  readBytes = serving::coverNextHeadRead(request.trailerHeld, buffer, 0);
  return readBytes == 0 ? http::error::header_limit : beast::error_code{};
}

// The next socket read during a body; the peer leaving mid-body is partial_message.
Awaitable<beast::error_code> readMoreBody(Request& request) {
  std::size_t readBytes = 0;
  if (auto ec = coverNextBodyRead(request, readBytes)) co_return ec;
  auto ec = co_await serving::readSome(request.socket, request.buffer, readBytes);
  if (ec == net::error::eof) request.parser.put_eof(ec);
  co_return ec;
}

}  // namespace

Awaitable<BodyRead> readBody(Request& request, std::span<std::byte> destination) {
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

namespace serving {

namespace {

// Room for the next read, at most `most` bytes. A buffer that must grow for it grows to one
// read block, which the block cache recycles, whatever little it held; a few bytes left over
// (the start of a chunk header, say) must not make one with room grow: it reads into the
// room it has.
net::mutable_buffer roomToRead(ReadBuffer& buffer, std::size_t most) {
  std::size_t const spare = buffer.capacity() - buffer.size();
  if (spare >= most || spare >= readBlockSize / 2) return buffer.prepare(std::min(most, spare));
  auto const room = buffer.prepare(buffer.size() < readBlockSize ? std::max(most, readBlockSize - buffer.size()) : most);
  return {room.data(), std::min(room.size(), most)};
}

}  // namespace

void holdOnlyWhatIsBuffered(ReadBuffer& buffer, std::size_t most) {
  if (buffer.size() == 0) return giveUpBuffer(buffer);
  if (buffer.size() <= most && buffer.capacity() > buffer.size()) buffer.shrink_to_fit();
}

std::optional<beast::error_code> readIfAny(Socket& socket, ReadBuffer& buffer, std::size_t most) {
  most = std::min(most, buffer.max_size() - buffer.size());
  if (most == 0) return http::error::buffer_overflow;
  beast::error_code ec;
  std::size_t const n = socket.readNow(roomToRead(buffer, most), ec);
  // A plain test first: comparing with an error constant costs a category lookup each.
  if (!ec || (ec != net::error::would_block && ec != net::error::try_again)) {
    buffer.commit(n);
    return ec;
  }
  // Nothing to read yet: wait as an idle connection waits, without a read block. What is
  // left over is kept at its size while it is a few bytes (a chunk-size line, a head within
  // the unbudgeted part); more is a head or trailer the budget covers, which would be copied
  // anew at every wait.
  holdOnlyWhatIsBuffered(buffer, unbudgetedHeadBytes);
  return std::nullopt;
}

Awaitable<beast::error_code> readSome(Socket& socket, ReadBuffer& buffer, std::size_t most) {
  for (;;) {
    if (auto read = readIfAny(socket, buffer, most)) co_return *read;
    auto [waitEc] = co_await socket.asyncWaitReadable(asTuple);
    if (waitEc) co_return waitEc;
  }
}

Awaitable<bool> drainBody(Request& request) {
  auto& parser = request.parser;
  if (request.bodyFailure) co_return false;
  parser.discardBody();
  for (;;) {
    if (feedBufferedBody(request)) co_return false;
    if (parser.is_done()) co_return true;
    if (co_await readMoreBody(request)) co_return false;
  }
}

void dropBufferedBody(Request& request) {
  if (request.bodyFailure || request.parser.is_done()) return;
  request.parser.discardBody();
  if (auto ec = feedBufferedBody(request)) request.bodyFailure = ec;
}

}  // namespace serving
}  // namespace brontavel
