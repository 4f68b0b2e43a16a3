// The figures in words and in JSON.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/figures/result.hpp"

namespace brontavel::client {

using Seconds = std::chrono::duration<double>;

// "90", "90s", "1.5s", "250ms", "30m", "2h", "1d": a duration; nothing for anything else
// (a negative one included).
std::optional<Seconds> parseDuration(std::string_view text);

// A time, or the current one, RFC 3339 in UTC with milliseconds.
std::string rfc3339(std::chrono::system_clock::time_point time);
std::string rfc3339Now();

// "94.3 Mbit/s", "12.4 Gbit/s": three significant digits in the largest fitting unit.
std::string formatRate(double bitsPerSecond);

// "212.4 MB", and from a thousand megabytes on "16.93 GB".
std::string formatVolume(std::uint64_t bytes);

// `withSamples`: every direction also lists each probe's samples (--samples).
boost::json::value toJson(Result const& result, bool withSamples = false);

// The document --json prints: toJson's, or after a failure the same with an "error" string,
// holding what was measured before it.
boost::json::value resultDocument(Result const& result, std::string_view error = {}, bool withSamples = false);

// JSON text on one line with every number in plain decimal (no exponent), which grep, awk and
// spreadsheets read as they are.
std::string jsonText(boost::json::value const& value);

// CSV for logs: one line per run, the columns in a fixed order (see the manual), numbers as in
// the JSON, empty where the JSON has null or nothing.
std::string csvHeader();
// One CSV field as RFC 4180 writes it: quoted, its quotes doubled, where it holds a comma, a
// quote or a line break.
std::string csvField(std::string_view text);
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
