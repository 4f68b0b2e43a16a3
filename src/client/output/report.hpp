// The figures in words and in JSON: the table, the document, its CSV line and its events.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/figures/result.hpp"
#include "client/output/format.hpp"

namespace brontavel::client {

// `withSamples`: every direction also lists each probe's samples (--samples).
boost::json::value toJson(Result const& result, bool withSamples = false);

// The document --json prints: toJson's, or after a failure the same with an "error" string,
// holding what was measured before it.
boost::json::value resultDocument(Result const& result, std::string_view error = {}, bool withSamples = false);

// CSV for logs: one line per run, the columns in a fixed order (see the manual), numbers as in
// the JSON, empty where the JSON has null or nothing.
std::string csvHeader();
std::string csvLine(boost::json::value const& document);

// The summary table for a person, one figure with its unit per line.
std::string summaryTable(Result const& result);

// Newline-delimited events for --json-stream, each one line ending in '\n'.
std::string startEvent(std::string_view url, std::string_view startedAt);
std::string phaseEvent(Phase phase, double duration);
std::string intervalEvent(Phase phase, Direction direction, Interval const& interval);
std::string endEvent(Result const& result);
std::string errorEvent(std::string_view message);

}  // namespace brontavel::client
