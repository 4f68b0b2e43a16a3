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
  std::vector<Route> routes;
  // For every other path; the layer has no reply of its own for one, so a table that may be
  // asked for other paths needs it.
  Handler fallback = nullptr;
};

// Routes match the exact path, for any method and any Host.
void addRoute(RouteTable& table, std::string path, Handler handler);

// The handler for a clean path that no route matches.
void setFallback(RouteTable& table, Handler handler);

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
