// The handler API's request side: what a handler may read of its request. Reading the body is
// requestBody.cpp's; everything that writes a response is responseWriter.cpp's.
#include "serving/handlerApi.hpp"

#include <stdexcept>

#include "serving/http/queryDecoding.hpp"
#include "serving/requestResponse.hpp"
#include "serving/loopContext.hpp"

namespace brontavel {

std::string_view requestMethod(Request const& request) { return request.parser.methodText(); }

LoopState& loopState(Request& request) {
  LoopState* state = request.context.loopState.get();
  if (state == nullptr) throw std::logic_error("this route table's handlers keep no loop state");
  return *state;
}

std::optional<std::string> queryValue(Request const& request, std::string_view name) {
  if (!request.rawQuery) return std::nullopt;
  return queryValue(*request.rawQuery, name);
}

}  // namespace brontavel
