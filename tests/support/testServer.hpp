// The server, started in-process on a free port for the whole test binary.
#pragma once

namespace brontavel::testing {

// Port of the shared in-process server (the real route table, four serving threads),
// started on first use.
unsigned short serverPort();

}  // namespace brontavel::testing
