// --openmetrics: the last run as OpenMetrics text, for node_exporter's textfile collector.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/records/history.hpp"

namespace brontavel::client {

// Gauges labelled with the measuring host, the run's URL and family (a figure the run has not
// is left out), the time it started, whether it succeeded; "# EOF" last. The host is a label of
// its own because Prometheus's `instance` names whatever it scraped: behind a Pushgateway or a
// central collector, that is not the machine that measured.
std::string openMetricsText(HistoryRow const& run, std::string_view host);

// Writes `content` to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so a reader finds the old file or the new one, whole. False and a complaint.
bool writeAtomically(std::string const& path, std::string const& content, std::string& complaint);

}  // namespace brontavel::client
