#include "serving/http/responseFields.hpp"

#include "serving/http/caseless.hpp"

namespace brontavel::serving {
namespace {

// The line of `lines` that starts at `from` ends after its "\r\n"; its name before ": ".
struct Line {
  std::size_t begin;
  std::size_t end;
  std::string_view name;
};

Line lineAt(std::string_view lines, std::size_t from) {
  std::size_t const colon = lines.find(": ", from);
  std::size_t const end = lines.find("\r\n", colon) + 2;
  return {from, end, lines.substr(from, colon - from)};
}

}  // namespace

void ResponseFields::set(std::string_view name, std::string_view value) {
  for (std::size_t at = 0; at < lines_.size();) {
    Line const line = lineAt(lines(), at);
    if (equalsCaseless(line.name, name)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(line.begin),
                   lines_.begin() + static_cast<std::ptrdiff_t>(line.end));
    } else {
      at = line.end;
    }
  }
  lines_.insert(lines_.end(), name.begin(), name.end());
  lines_.push_back(':');
  lines_.push_back(' ');
  lines_.insert(lines_.end(), value.begin(), value.end());
  lines_.push_back('\r');
  lines_.push_back('\n');
}

bool ResponseFields::has(std::string_view name) const {
  for (std::size_t at = 0; at < lines_.size();) {
    Line const line = lineAt(lines(), at);
    if (equalsCaseless(line.name, name)) return true;
    at = line.end;
  }
  return false;
}

void ResponseFields::release() noexcept {
  try {
    decltype(lines_){}.swap(lines_);
  } catch (...) {
    lines_.clear();  // a swap into the response's own room allocates nothing; this is never reached
  }
}

}  // namespace brontavel::serving
