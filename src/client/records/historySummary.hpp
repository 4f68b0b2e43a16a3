// What `brontavel-measure history` makes of the rows: per URL and family, the runs, the
// failures and the spread of each figure; and the check behind --below.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "client/records/history.hpp"

namespace brontavel::client {

// The middle and the tails of one figure over the runs that measured it.
struct Spread {
  std::size_t runs = 0;  // with the figure
  double median = 0;
  double p10 = 0;
  double p90 = 0;
};

// Percentiles by linear interpolation between closest ranks, as the latency summaries are.
std::optional<Spread> spreadOf(std::vector<double> const& values);

struct HistoryGroup {
  std::string url;
  std::string family;  // empty: runs that failed before an address was known
  std::size_t runs = 0;
  std::size_t failures = 0;
  std::string first;  // startedAt of the oldest run, and of the newest
  std::string last;
  std::optional<Spread> download;  // bit/s
  std::optional<Spread> upload;
  std::optional<Spread> idleLatency;  // ms
  std::optional<Spread> loadedLatency;
  std::optional<Spread> rpm;
  // Each run's download, oldest first; nothing for a run that measured none (a failed one).
  std::vector<std::optional<double>> downloads;
};

// Groups in order of first appearance. A failed run that knows no family counts with its URL's
// runs when they are of one family: that is the path it failed to measure.
std::vector<HistoryGroup> summarizeHistory(std::vector<HistoryRow> const& rows);

std::string historyTable(std::vector<HistoryGroup> const& groups);
boost::json::value historyJson(std::vector<HistoryGroup> const& groups);
std::string historyCsv(std::vector<HistoryGroup> const& groups);  // header line included

// Whether each of the group's last `runs` runs measured a download below `bitsPerSecond`; a
// failed run measured nothing and counts as below. False with fewer runs than that: a history
// too short shows no trend.
bool lastRunsBelow(HistoryGroup const& group, double bitsPerSecond, std::size_t runs);

// "50M", "50Mbit/s", "1.5G", "800k", "2000000": bits per second; nothing for anything else.
std::optional<double> parseRate(std::string_view text);

// --since: an RFC 3339 time in UTC ("2026-12-24", "2026-12-24T18:00Z", "...:00.000Z"), as the
// history's own times are written so they compare as text; or a duration back from `now`
// ("24h", "7d"). Nothing for anything else.
std::optional<std::string> sinceBound(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace brontavel::client
