// The library names every serving and endpoint file shares.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace brontavel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Completion token for the I/O path: results come back as (error_code, ...) tuples, never as
// exceptions.
inline constexpr auto asTuple = net::as_tuple(net::use_awaitable);

}  // namespace brontavel
