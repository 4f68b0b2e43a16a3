// The Date header value (RFC 9110 5.6.7 IMF-fixdate).
#pragma once

#include <ctime>
#include <string>

namespace brontavel {

std::string formatHttpDate(std::time_t when);

}  // namespace brontavel
