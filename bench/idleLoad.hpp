// The idle mode: connections opened in waves, one small request each, then held idle for the
// server's memory per idle connection.
#pragma once

#include "clientSetup.hpp"

namespace bench {

int runIdle(Options const& o);

}  // namespace bench
