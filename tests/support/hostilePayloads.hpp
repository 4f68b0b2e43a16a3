// The payloads of hostile clients, from hostilePayloads.txt beside this file, which
// bench/attack reads too.
#pragma once

#include <string>
#include <string_view>

namespace brontavel::testing {

// The payload called `name`; throws when the file has none or does not parse.
std::string const& hostilePayload(std::string_view name);

}  // namespace brontavel::testing
