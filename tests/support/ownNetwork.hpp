#pragma once

#include <string>

namespace brontavel::testing {

// Moves this process, and every process it starts later, into a network namespace of its
// own with only loopback up, so a test can take a fixed port without touching the host's.
// The namespace has no name and ends with the last process in it, however the test ends.
// Call it while the process has one thread. Returns what failed, or an empty string.
std::string enterOwnNetworkNamespace();

}  // namespace brontavel::testing
