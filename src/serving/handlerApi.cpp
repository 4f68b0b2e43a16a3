// The handler API over the layer's Request and Response: what a handler may read and set.
// Reading the body is requestBody.cpp's, writing the response responseWriter.cpp's.
#include "serving/handlerApi.hpp"

#include <algorithm>
#include <stdexcept>

#include "serving/http/caseless.hpp"
#include "serving/http/headChecks.hpp"
#include "serving/http/queryDecoding.hpp"
#include "serving/requestResponse.hpp"
#include "serving/servingThread.hpp"

namespace brontavel {
namespace {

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
  for (std::string_view reserved : {"Content-Length", "Transfer-Encoding", "Connection", "Date", "Keep-Alive",
                                    "Trailer", "Upgrade"}) {
    if (equalsCaseless(name, reserved)) return true;
  }
  return false;
}

bool isFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), serving::isTokenChar);
}

bool isFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

beast::error_code make_error_code(ResponseError e) {
  static ResponseErrorCategory const category;
  return {static_cast<int>(e), category};
}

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

}  // namespace brontavel
