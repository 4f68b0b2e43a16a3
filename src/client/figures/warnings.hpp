// Why a figure may differ from another tool's: the client's CPU, a slow interface, the hosts
// timed rather than the path. A pure function of a result and the host facts the engine
// returned with it (engine/hostFacts.hpp); the command line calls it once after the run.
#pragma once

#include <vector>

#include "client/figures/result.hpp"

namespace brontavel::client {

// The warnings `result` calls for, each with its code and a sentence, in a fixed order.
std::vector<Warning> warningsFor(Result const& result);

}  // namespace brontavel::client
