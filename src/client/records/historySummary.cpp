/*
 * Reduces history rows to one group per URL and address family, with run counts and the spread of
 * each figure, and prints the groups as a table, JSON or CSV. One table of member pointers says
 * where each figure lives in a row and in a group, and the computation and all three outputs loop
 * over it. The CSV is read back out of the JSON, so both carry the same rounded numbers. Separate
 * helpers parse a rate and a time bound from text, and test a group's latest downloads against a
 * limit.
 */
#include "client/records/historySummary.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/figures/statistics.hpp"
#include "client/output/format.hpp"

namespace brontavel::client {

namespace json = boost::json;

namespace {

// A figure of the summary: its name in the JSON and the CSV, in the table, and where it is.
struct Figure {
  // Also the JSON member that historyCsv looks up, and the stem of the CSV column names, as in
  // downloadMedian.
  char const* key;
  char const* label;
  // Pointers to members: `g.*figure.spread` and `row->*figure.value` reach the same figure in any
  // group or row.
  std::optional<Spread> HistoryGroup::*spread;
  std::optional<double> HistoryRow::*value;
  bool rate;  // bit/s, else as it is (ms, RPM)
  char const* unit;
};

// The order here is the order of table rows, JSON members and CSV columns. Rates leave the unit
// empty because formatRate picks one by size.
constexpr Figure figures[] = {
    {"download", "download", &HistoryGroup::download, &HistoryRow::downloadBitsPerSecond, true, ""},
    {"upload", "upload", &HistoryGroup::upload, &HistoryRow::uploadBitsPerSecond, true, ""},
    {"idleLatency", "idle latency", &HistoryGroup::idleLatency, &HistoryRow::idleLatencyMs, false, "ms"},
    {"loadedLatency", "loaded latency", &HistoryGroup::loadedLatency, &HistoryRow::loadedLatencyMs, false, "ms"},
    {"rpm", "responsiveness", &HistoryGroup::rpm, &HistoryRow::rpm, false, "RPM"},
};

std::string shown(Figure const& figure, double value) {
  if (figure.rate) return formatRate(value);
  // Compared through a string_view so that the characters are compared and not the pointers.
  if (std::string_view(figure.unit) == "RPM") return fmt::format("{:.0f} {}", value, figure.unit);
  return fmt::format("{:.2f} {}", value, figure.unit);
}

// perUnit is the number of steps kept per unit: 12.34567 with 1000 gives 12.346, and with 1 gives
// 12.
double rounded(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

}  // namespace

std::optional<Spread> spreadOf(std::vector<double> const& values) {
  if (values.empty()) return std::nullopt;
  return Spread{values.size(), percentile(values, 0.5), percentile(values, 0.1), percentile(values, 0.9)};
}

std::vector<HistoryGroup> summarizeHistory(std::vector<HistoryRow> const& rows) {
  // Gathered in a pass of its own, because a run without a family may come before the first run
  // that shows which family its URL uses.
  std::map<std::string, std::set<std::string>> familiesOf;
  for (HistoryRow const& row : rows) {
    if (!row.family.empty()) familiesOf[row.url].insert(row.family);
  }
  std::vector<HistoryGroup> groups;
  // Parallel to groups. The pointers lead into `rows`, which stays unchanged during the call.
  std::vector<std::vector<HistoryRow const*>> members;
  for (HistoryRow const& row : rows) {
    std::string family = row.family;
    // A URL seen only over IPv4 takes in its runs without a family; one seen over both IPv4 and
    // IPv6 keeps them in a third group whose family is empty.
    if (auto const known = familiesOf.find(row.url); family.empty() && known != familiesOf.end() && known->second.size() == 1) {
      family = *known->second.begin();
    }
    auto const at = std::find_if(groups.begin(), groups.end(),
                                 [&](HistoryGroup const& g) { return g.url == row.url && g.family == family; });
    auto const index = static_cast<std::size_t>(at - groups.begin());
    if (index == groups.size()) {
      HistoryGroup group;
      group.url = row.url;
      group.family = family;
      // Has to be set here: an empty string sorts before every time, so std::min below would keep
      // it. `last` may start empty, as std::max replaces it.
      group.first = row.startedAt;
      groups.push_back(std::move(group));
      members.emplace_back();
    }
    // Bound only after the push_back, which may move the groups in memory.
    HistoryGroup& group = groups[index];
    ++group.runs;
    if (!row.error.empty()) ++group.failures;
    // Times are compared as text, which gives time order as long as they are all written in the
    // same form.
    group.first = std::min(group.first, row.startedAt);
    group.last = std::max(group.last, row.startedAt);
    members[index].push_back(&row);
    // Every run adds an entry, even an empty one, so that positions from the end count runs and
    // not measurements.
    group.downloads.push_back(row.error.empty() ? row.downloadBitsPerSecond : std::nullopt);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (Figure const& figure : figures) {
      std::vector<double> values;
      for (HistoryRow const* row : members[i]) {
        // Goes by the figure alone, so a spread's own run count may be smaller than the group's.
        if (auto const value = row->*figure.value) values.push_back(*value);
      }
      groups[i].*figure.spread = spreadOf(values);
    }
  }
  return groups;
}

std::string historyTable(std::vector<HistoryGroup> const& groups) {
  if (groups.empty()) return "no runs\n";
  std::string table;
  for (HistoryGroup const& g : groups) {
    if (!table.empty()) table += '\n';
    table += fmt::format("{} ({}): {} run{}, {} failed, {} to {}\n", g.url, g.family.empty() ? "no address" : g.family,
                         g.runs, g.runs == 1 ? "" : "s", g.failures, g.first, g.last);
    // The column heads wait for the first figure present; a group with none prints its title line
    // only.
    bool headed = false;
    for (Figure const& figure : figures) {
      auto const& spread = g.*figure.spread;
      if (!spread) continue;
      if (!headed) table += fmt::format("{:<16} {:>14} {:>14} {:>14} {:>6}\n", "", "median", "p10", "p90", "runs");
      headed = true;
      table += fmt::format("{:<16} {:>14} {:>14} {:>14} {:>6}\n", figure.label, shown(figure, spread->median),
                           shown(figure, spread->p10), shown(figure, spread->p90), spread->runs);
    }
  }
  return table;
}

json::value historyJson(std::vector<HistoryGroup> const& groups) {
  json::array list;
  for (HistoryGroup const& g : groups) {
    json::object group{{"url", g.url},
                       {"family", g.family.empty() ? json::value(nullptr) : json::value(g.family)},
                       {"runs", g.runs},
                       {"failures", g.failures},
                       {"first", g.first},
                       {"last", g.last}};
    for (Figure const& figure : figures) {
      auto const& spread = g.*figure.spread;
      // Rates to the bit, times to the microsecond, as a run's document has them.
      double const perUnit = figure.rate ? 1 : 1000;
      // A missing figure is written as null and not left out, so historyCsv can look up every key
      // without testing for it.
      group[figure.key] = spread ? json::value(json::object{{"median", rounded(spread->median, perUnit)},
                                                            {"p10", rounded(spread->p10, perUnit)},
                                                            {"p90", rounded(spread->p90, perUnit)},
                                                            {"runs", spread->runs}})
                                 : json::value(nullptr);
    }
    list.push_back(std::move(group));
  }
  return json::object{{"groups", std::move(list)}};
}

// Six fixed columns and three for each of the five figures make 21. The nested loops for the
// header and for the rows must run in the same order.
std::string historyCsv(std::vector<HistoryGroup> const& groups) {
  std::string text = "url,family,runs,failures,first,last";
  for (Figure const& figure : figures) {
    for (char const* part : {"Median", "P10", "P90"}) text.append(",").append(figure.key).append(part);
  }
  text += '\n';
  json::value const document = historyJson(groups);
  for (auto const& group : document.at("groups").as_array()) {
    auto const& g = group.as_object();
    // URLs hold no comma or quote once parsed, but a CSV field is quoted where it must be.
    text += csvField(g.at("url").as_string()) + "," + (g.at("family").is_null() ? "" : std::string(g.at("family").as_string())) + ",";
    text += jsonText(g.at("runs")) + "," + jsonText(g.at("failures")) + ",";
    text.append(g.at("first").as_string()).append(",").append(g.at("last").as_string());
    for (Figure const& figure : figures) {
      for (char const* part : {"median", "p10", "p90"}) {
        // The comma comes before the test for null, so a missing figure still fills its three
        // columns with empty fields.
        text += ',';
        if (!g.at(figure.key).is_null()) text += jsonText(g.at(figure.key).at(part));
      }
    }
    text += '\n';
  }
  return text;
}

bool lastRunsBelow(HistoryGroup const& group, double bitsPerSecond, std::size_t runs) {
  auto const& downloads = group.downloads;
  // Checked before the subtraction below, which would otherwise step in front of the first entry.
  if (runs == 0 || downloads.size() < runs) return false;
  // With downloads of 60M, none and 40M and a limit of 50M, the last two runs pass and the last
  // three do not. A download equal to the limit is not below it.
  return std::all_of(downloads.end() - static_cast<std::ptrdiff_t>(runs), downloads.end(),
                     [&](std::optional<double> const& download) { return !download || *download < bitsPerSecond; });
}

std::optional<double> parseRate(std::string_view text) {
  double value = 0;
  // Reads the longest number at the start and leaves `end` at the unit: "1.5G" gives 1.5 and "G",
  // so 1.5e9. A leading space or plus sign is refused, whatever the locale.
  auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data() || !std::isfinite(value) || value <= 0) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  double scale = 1;
  if (!unit.empty()) {
    constexpr std::pair<char, double> prefixes[] = {{'k', 1e3}, {'K', 1e3}, {'M', 1e6}, {'G', 1e9}, {'T', 1e12}};
    for (auto const& [prefix, factor] : prefixes) {
      if (unit.front() == prefix) {
        scale = factor;
        unit.remove_prefix(1);
        break;
      }
    }
  }
  // What is left after the prefix must be nothing or a full unit name, so "50Mbit/s" and "50bps"
  // pass while "50 M" fails on its space.
  if (!unit.empty() && unit != "bit/s" && unit != "bps") return std::nullopt;
  return value * scale;
}

std::optional<std::string> sinceBound(std::string_view text, std::chrono::system_clock::time_point now) {
  // Tried first; the result is written by rfc3339 so that it compares with the rows' times as
  // text.
  if (auto const back = parseDuration(text)) {
    return rfc3339(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*back));
  }
  static std::regex const utc(R"(\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?Z?)?)");
  std::string bound(text);
  if (!std::regex_match(bound, utc)) return std::nullopt;
  // Without its Z the bound is a prefix of every time it names, so it compares as the earliest.
  if (bound.back() == 'Z') bound.pop_back();
  // "2026-12-24T18:00Z" becomes "2026-12-24T18:00", which sorts before "2026-12-24T18:00:00.000Z";
  // with the Z kept it would sort after it, as 'Z' is greater than ':'.
  return bound;
}

}  // namespace brontavel::client
