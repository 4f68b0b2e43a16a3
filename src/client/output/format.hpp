// Single values as text, and text as values: rates, volumes, times, durations, JSON text and
// CSV fields, as the table, the JSON, the CSV and the history all write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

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

// JSON text on one line with every number in plain decimal (no exponent), which grep, awk and
// spreadsheets read as they are.
std::string jsonText(boost::json::value const& value);

// One CSV field as RFC 4180 writes it: quoted, its quotes doubled, where it holds a comma, a
// quote or a line break.
std::string csvField(std::string_view text);

}  // namespace brontavel::client
