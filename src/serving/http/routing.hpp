// The route table and how a request target finds its handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/handler.hpp"

namespace brontavel {

struct Route {
  std::string path;
  Handler handler;
};

struct RouteTable {
  // Every path no route matches goes to `fallback`: the layer has no reply of its own, so a
  // table cannot be made without one. Handlers that keep state per loop come with its maker.
  explicit RouteTable(Handler fallback, LoopStateMaker loopState = {}) : fallback(fallback), loopState(loopState) {}
  std::vector<Route> routes;
  Handler fallback;
  LoopStateMaker loopState;
};

// Routes match the exact path, for any method and any Host.
void addRoute(RouteTable& table, std::string path, Handler handler);

struct RequestTarget {
  std::string_view path;                 // raw, still percent-encoded
  std::optional<std::string_view> query;  // after "?", nullopt without one
};

// Origin form ("/path?query") or absolute form ("http://host/path?query"); nullopt otherwise.
std::optional<RequestTarget> splitTarget(std::string_view target);

struct RouteDecision {
  enum class Kind { handle, notFound, redirect, badRequest };
  Kind kind;
  Handler handler = nullptr;
  std::string location;  // for redirect
};

RouteDecision routeRequest(RouteTable const& table, RequestTarget const& target);

}  // namespace brontavel
