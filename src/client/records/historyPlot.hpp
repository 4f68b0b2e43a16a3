// `brontavel-measure history --plot`: download, upload and loaded latency over time, as SVG in
// the style of a run's own plot.
#pragma once

#include <string>
#include <vector>

#include "client/records/history.hpp"

namespace brontavel::client {

// Rows oldest first; a failed run is a mark on the time axis.
std::string historyPlotSvg(std::vector<HistoryRow> const& rows);

}  // namespace brontavel::client
