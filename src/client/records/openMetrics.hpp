// --openmetrics: the last run as OpenMetrics text, for node_exporter's textfile collector.
#pragma once

#include <chrono>
#include <string>

#include "client/records/history.hpp"

namespace brontavel::client {

// Gauges labelled with the run's URL and family (a figure the run has not is left out), the
// time it started, whether it succeeded; "# EOF" last.
std::string openMetricsText(HistoryRow const& run);

// Writes `content` to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so a reader finds the old file or the new one, whole. False and a complaint.
bool writeAtomically(std::string const& path, std::string const& content, std::string& complaint);

}  // namespace brontavel::client
