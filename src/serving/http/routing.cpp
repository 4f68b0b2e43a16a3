/*
 * Turns a raw request target into a routing decision. splitTarget cuts the target into path and
 * query, as views into the caller's text, which must outlive them. routeRequest then decodes the
 * path and yields a handler, a redirect to the canonical path, or a refusal.
 */
#include "serving/http/routing.hpp"

#include <algorithm>

#include "serving/http/caseless.hpp"
#include "serving/http/pathCleaning.hpp"
#include "serving/http/queryDecoding.hpp"

namespace brontavel {
namespace {

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsCaseless(text.substr(0, prefix.size()), prefix);
}

// Linear search, so of two routes with the same path the one added first wins. A miss carries a
// null handler; `fallback` is not consulted here.
RouteDecision routeTo(RouteTable const& table, std::string_view path) {
  auto const& routes = table.routes;
  auto const route = std::find_if(routes.begin(), routes.end(), [&](Route const& r) { return r.path == path; });
  if (route == routes.end()) return {RouteDecision::Kind::notFound, nullptr, {}};
  return {RouteDecision::Kind::handle, route->handler, {}};
}

}  // namespace

void addRoute(RouteTable& table, std::string path, Handler handler) {
  table.routes.push_back(Route{std::move(path), handler});
}

std::optional<RequestTarget> splitTarget(std::string_view target) {
  if (startsWithCaseless(target, "http://") || startsWithCaseless(target, "https://")) {
    std::size_t const authority = target.find("//") + 2;
    std::size_t const pathStart = target.find_first_of("/?", authority);
    target = pathStart == std::string_view::npos ? std::string_view{"/"} : target.substr(pathStart);
    if (target.front() == '?') return RequestTarget{"/", target.substr(1)};
  }
  if (target.empty() || target.front() != '/') return std::nullopt;

  std::size_t const question = target.find('?');
  if (question == std::string_view::npos) return RequestTarget{target, std::nullopt};
  // "/a?" gives an empty query, not nullopt, so a redirect keeps its "?".
  return RequestTarget{target.substr(0, question), target.substr(question + 1)};
}

RouteDecision routeRequest(RouteTable const& table, RequestTarget const& target) {
  // Nearly every path has nothing to decode or clean: it is routed as it stands, unbuilt.
  if (target.path.find('%') == std::string_view::npos && isCleanPath(target.path)) return routeTo(table, target.path);

  // "+" stays literal in a path; "/a%2" is a bad request.
  auto const path = percentDecode(target.path, false);
  if (!path) return {RouteDecision::Kind::badRequest, nullptr, {}};
  std::string const cleaned = cleanPath(*path);
  // Judged after decoding and before lookup: "/a/%2E%2E/b" redirects to "/b" even if no route has
  // it, while "/%61" is routed as "/a" without a redirect.
  if (cleaned != *path) return {RouteDecision::Kind::redirect, nullptr, redirectLocation(cleaned, target.query)};
  return routeTo(table, *path);
}

}  // namespace brontavel
