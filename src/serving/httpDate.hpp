// The Date header value (RFC 9110 5.6.7 IMF-fixdate).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace brontavel {

std::string formatHttpDate(std::time_t when);

// Now, formatted at most once a second per serving thread.
std::string_view currentHttpDate();

}  // namespace brontavel
