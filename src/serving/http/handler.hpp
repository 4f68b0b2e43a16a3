// What a route leads to: a handler, over the request and response the serving layer holds.
// Routing needs only its type; what a handler may do with them is serving/handlerApi.hpp.
#pragma once

#include "serving/beast.hpp"

namespace brontavel {

struct Request;
struct Response;

using Handler = Awaitable<void> (*)(Response&, Request&);

// What the handlers of a route table keep for each serving loop, shared by every request on it
// (a generator, a scratch buffer): defined by whoever writes the handlers, so the serving layer
// holds it without knowing what it is. Each loop's context makes its own with `make` and
// destroys it with `destroy`; a handler reaches its loop's through loopState (handlerApi.hpp).
struct LoopState;
struct LoopStateMaker {
  LoopState* (*make)() = nullptr;
  void (*destroy)(LoopState*) noexcept = nullptr;
};

}  // namespace brontavel
