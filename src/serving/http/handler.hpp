// What a route leads to: a handler, over the request and response the serving layer holds.
// Routing needs only its type; what a handler may do with them is serving/handlerApi.hpp.
#pragma once

#include "serving/beast.hpp"

namespace brontavel {

struct Request;
struct Response;

using Handler = net::awaitable<void> (*)(Response&, Request&);

}  // namespace brontavel
