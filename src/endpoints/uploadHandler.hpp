#pragma once

#include "serving/handlerApi.hpp"

namespace brontavel {

// POST /upload: reads the body to its end, drops it, and confirms.
Awaitable<void> uploadHandler(Response& response, Request& request);

}  // namespace brontavel
