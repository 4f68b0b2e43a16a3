// A self-contained SVG of a run: throughput per interval and the latency probes, one panel
// per direction. No plotting library is packaged for Debian 12; this is the small writer.
#pragma once

#include <string>

#include "client/figures/result.hpp"

namespace brontavel::client {

std::string plotSvg(Result const& result);

// The smallest of 1, 2, 5 × 10^k at or above `value` (value > 0), for axis tops.
double niceCeiling(double value);

}  // namespace brontavel::client
