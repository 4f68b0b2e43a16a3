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

namespace serving {
// A serving loop's own executor, which its sockets, coroutines and handlers are typed on:
// Asio's polymorphic any_io_executor, its default, costs an allocation-free but type-erased
// call at every work count and dispatch, a few hundred instructions a request.
using LoopExecutor = net::io_context::executor_type;
}  // namespace serving

// What serving coroutines and handlers return.
template <class T = void>
using Awaitable = net::awaitable<T, serving::LoopExecutor>;

// Completion token for the I/O path: results come back as (error_code, ...) tuples, never as
// exceptions.
inline constexpr auto asTuple = net::as_tuple(net::use_awaitable_t<serving::LoopExecutor>{});

}  // namespace brontavel
