// One connection served in-process over a socket pair, by startConnection on a loop and
// context of its own: no port, no threads, every byte the server sends is kept. For contract
// tests with test-only handlers, and for the fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serving/http/routing.hpp"

namespace brontavel::testing {

struct Exchange {
  std::string output;        // what the server sent, in order
  bool truncated = false;    // reading stopped at maxOutput
  bool serverEnded = false;  // the connection ran to its end
};

// Sends `input`, then ends the sending side, and reads until the server closes (or until
// `maxOutput` bytes, after which the reading side closes too).
Exchange exchangeOverSocketPair(RouteTable const& routes, std::string_view input,
                                std::size_t maxOutput = std::size_t{1} << 20);

}  // namespace brontavel::testing
