// One request and its response, as handlers see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serving/beast.hpp"
#include "serving/blockPool.hpp"

namespace brontavel {

using RequestParser = http::request_parser<http::buffer_body>;
using ReadBuffer = beast::basic_flat_buffer<serving::BlockAllocator<char>>;

// The request line and headers may take this much; a larger head gets 431.
inline constexpr std::size_t maxHeadBytes = (std::size_t{1} << 20) + 4096;

// Socket reads land in blocks of this size; the parser then hands a handler as little as it
// asks for. Upload throughput is set by how few system calls move a body.
inline constexpr std::size_t readBlockSize = std::size_t{256} << 10;

struct Request {
  RequestParser& parser;
  tcp::socket& socket;
  ReadBuffer& buffer;
  std::optional<std::string_view> rawQuery;  // after "?", undecoded; nullopt without "?"
  bool expectsContinue = false;               // Expect: 100-continue with a body to come
  bool continueSent = false;
  bool bodyClosed = false;
  beast::error_code bodyFailure;  // set once a body read failed; the connection cannot go on
};

struct Response {
  explicit Response(Request& forRequest) : request(forRequest) {}
  Response(Response const&) = delete;
  Response& operator=(Response const&) = delete;

  Request& request;
  http::response<http::buffer_body> message{http::status::ok, 11};
  http::response_serializer<http::buffer_body> serializer{message};
  std::string shortBody;  // bytes written while no Content-Length was set, sent at the end
  std::uint64_t declaredLength = 0;  // Content-Length as sent in the header
  std::uint64_t bodyBytesSent = 0;
  std::size_t sentWithoutWaiting = 0;  // body bytes sent since this response last yielded
  bool headerSent = false;
  bool mustClose = false;  // end the connection after this response
  bool keepAlive = false;  // as announced in the response header
  beast::error_code writeFailure;
};

std::string_view methodText(Request const& request);

struct BodyRead {
  std::size_t bytes = 0;
  beast::error_code error;  // net::error::eof once the body has ended
};

// Reads the next bytes of the body into `destination`. At the first read of a request that
// expects it, "100 Continue" goes out first.
net::awaitable<BodyRead> readBody(Request& request, std::span<std::byte> destination);

// The handler is done with the body; whatever it left unread is the serving layer's to skip.
void closeBody(Request& request);

// Writes body bytes. With a Content-Length set they stream straight to the socket (the header
// goes with the first of them); without one they are held and sent, with their length, when
// the handler returns.
net::awaitable<beast::error_code> writeBody(Response& response, std::span<std::byte const> bytes);
net::awaitable<beast::error_code> writeBody(Response& response, std::string_view text);

// For the serving layer itself.
namespace serving {

// One socket read of up to readBlockSize bytes appended to `buffer`.
net::awaitable<beast::error_code> readSome(tcp::socket& socket, ReadBuffer& buffer);

// Whether the connection can carry another request once this response is out.
bool canKeepAlive(Request const& request);

// Sends whatever the handler left unsent: the header (Date, Connection, and the length of a
// held short body) and the held body. True when the response went out complete and the
// connection may carry another request.
net::awaitable<bool> finishResponse(Response& response);

}  // namespace serving
}  // namespace brontavel
