// This process's resident memory: the in-process server's and the test's together.
#pragma once

#include <cstddef>

namespace brontavel::testing {

// VmRSS of this process in bytes; throws when /proc does not give it.
std::size_t residentBytes();

}  // namespace brontavel::testing
