// The epoll engine behind the download, upload and concurrent modes: keep-alive connections
// spread over a few threads, every response checked, one RESULT line at the end.
#pragma once

#include "clientSetup.hpp"

namespace bench {

int runLoad(Options const& o);

}  // namespace bench
