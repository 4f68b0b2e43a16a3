/*
 * Turns history rows into one SVG drawing with two panels, throughput above and loaded latency
 * below, over a shared time range. Control runs from historyPlotSvg: seriesOf splits the rows into
 * three series per server and family, the entry point settles the time range and the rate unit,
 * and panel draws each half from them. The series keep a fixed order of three per group, which the
 * split into panels depends on. Rows whose start time cannot be read give neither a point nor a
 * failure mark. Drawing appends to a string, so later elements lie over earlier ones.
 */
#include "client/records/historyPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "client/output/report.hpp"
#include "client/output/svgElements.hpp"
#include "client/output/svgPlot.hpp"

namespace brontavel::client {

namespace {

constexpr char const* downloadColour = "#1f77b4";
constexpr char const* uploadColour = "#2ca02c";
constexpr char const* latencyColour = "#d62728";
constexpr char const* failureColour = "#7f7f7f";

using svg::bottom;
using svg::escaped;
using svg::left;
using svg::lineElement;
using svg::number;
using svg::panelHeight;
using svg::right;
using svg::text;
using svg::top;
using svg::width;

// "12-25 16:30" in UTC, or with seconds when the runs span less than ten minutes.
std::string clockLabel(double epochSeconds, bool withSeconds) {
  // A tick may fall between whole seconds; the fraction is dropped, so a label names the second
  // the tick lies in.
  auto const seconds = static_cast<std::time_t>(std::floor(epochSeconds));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char label[32];
  std::strftime(label, sizeof label, withSeconds ? "%H:%M:%S" : "%m-%d %H:%M", &utc);
  return label;
}

// Time is in seconds since the epoch. The value keeps the row's own unit (bit/s or ms) until panel
// divides it by the scale.
struct Point {
  double time;
  double value;
};

struct Series {
  std::string name;
  char const* colour;
  // In row order, which is also the order the polyline joins them: rows out of time order would
  // make the line double back.
  std::vector<Point> points;
  std::string dash;  // the stroke's dash pattern: which server and family, where several are drawn
};

// One line style per server and family, in the order first met; beyond these they repeat.
constexpr char const* dashes[] = {"", "7,4", "2,3", "9,3,2,3", "4,4,1,4"};
// Parallel to dashes. The key at the foot of the plot checks its index against the size of dashes
// alone, so the two arrays must stay equally long.
constexpr char const* styleNames[] = {"solid", "dashed", "dotted", "dash-dot", "dash-dot-dot"};

// One panel: a time axis shared by all, one value axis on the left, each series a line with dots.
std::string panel(std::string_view title, std::string_view axis, std::vector<Series> const& series, double scale,
                  double originY, double from, double to, std::vector<double> const& failures) {
  double const plotWidth = width - left - right;
  double const plotHeight = panelHeight - top - bottom;
  double const x0 = left;
  // SVG's y grows downward, so y0, the time axis, is the panel's largest plotted y, and yOf
  // subtracts to go up.
  double const y0 = originY + top + plotHeight;
  double peak = 0;
  for (Series const& s : series) {
    for (Point const& p : s.points) peak = std::max(peak, p.value / scale);
  }
  // The floor of 1e-3 gives a panel with no points, or only zeros, a positive top to divide by in
  // yOf.
  double const valueTop = niceCeiling(std::max(peak, 1e-3));
  // Divides by the length of the time range, so the caller must pass `to` greater than `from`;
  // historyPlotSvg widens a range that is too short.
  auto xOf = [&](double time) { return x0 + (time - from) / (to - from) * plotWidth; };
  auto yOf = [&](double value) { return y0 - value / scale / valueTop * plotHeight; };

  std::string svg = text(x0, originY + top - 18, title, "font-size=\"15\" font-weight=\"bold\"");
  for (int k = 0; k <= 5; ++k) {
    double const y = y0 - plotHeight * k / 5;
    svg += lineElement(x0, y, x0 + plotWidth, y, "stroke=\"#dddddd\"");
    svg += text(x0 - 8, y + 4, number(valueTop * k / 5), "text-anchor=\"end\"");
  }
  // The range includes the caller's padding: runs 580 s apart make an axis of 614.8 s and get
  // labels without seconds.
  bool const withSeconds = to - from < 600;
  for (int k = 0; k <= 6; ++k) {
    double const t = from + (to - from) * k / 6;
    svg += lineElement(xOf(t), y0, xOf(t), y0 + 5, "stroke=\"#333333\"");
    svg += text(xOf(t), y0 + 20, clockLabel(t, withSeconds), "text-anchor=\"middle\"");
  }
  svg += lineElement(x0, y0, x0 + plotWidth, y0, "stroke=\"#333333\"");
  svg += lineElement(x0, y0, x0, originY + top, "stroke=\"#333333\"");
  svg += text(x0 + plotWidth / 2, y0 + 40, "run start (UTC)", "text-anchor=\"middle\"");
  double const midY = originY + top + plotHeight / 2;
  svg += text(x0 - 55, midY, axis,
              "text-anchor=\"middle\" transform=\"rotate(-90 " + number(x0 - 55) + " " + number(midY) + ")\"");
  // The legend is set from the right edge leftwards, 90 units a name. Walking the series backwards
  // therefore leaves them reading in their own order: upload lands rightmost, download to its
  // left.
  double legendX = x0 + plotWidth - 10;
  std::set<std::string> named;  // each figure once, whatever the servers (their lines' styles tell them apart)
  for (auto s = series.rbegin(); s != series.rend(); ++s) {
    if (!named.insert(s->name).second) continue;
    svg += text(legendX, originY + top - 18, s->name, std::string("text-anchor=\"end\" fill=\"") + s->colour + "\"");
    legendX -= 90;
  }
  for (Series const& s : series) {
    std::string points;
    for (Point const& p : s.points) points += number(xOf(p.time)) + "," + number(yOf(p.value)) + " ";
    // Without the attribute the stroke is solid, which is the first group's style.
    std::string const dash = s.dash.empty() ? "" : " stroke-dasharray=\"" + s.dash + "\"";
    svg.append("<polyline fill=\"none\" stroke=\"").append(s.colour).append("\" stroke-width=\"1.5\"").append(dash);
    svg.append(" points=\"").append(points).append("\"/>\n");
    for (Point const& p : s.points) {
      svg += "<circle cx=\"" + number(xOf(p.time)) + "\" cy=\"" + number(yOf(p.value)) + "\" r=\"3\" fill=\"" +
             s.colour + "\"/>\n";
    }
  }
  // Drawn last, so a mark stays visible where a line runs along the axis.
  for (double t : failures) {
    svg += lineElement(xOf(t), y0 - 10, xOf(t), y0, std::string("stroke=\"") + failureColour + "\" stroke-width=\"3\"");
  }
  return svg;
}

// The series of each server and family apart: a line across them would join figures of
// different paths. `groups` is told each one's name, in the order of its line styles.
std::vector<Series> seriesOf(std::vector<HistoryRow> const& rows, std::vector<std::string>& groups) {
  // Group i owns the entries 3i, 3i+1 and 3i+2, so `groups` has to come in empty for its indexes
  // to match.
  std::vector<Series> series;  // per group: download, upload, loaded latency
  for (HistoryRow const& row : rows) {
    auto const time = epochSecondsOf(row.startedAt);
    if (!time) continue;
    std::string const group = row.url + (row.family.empty() ? "" : " " + row.family);
    auto const at = std::find(groups.begin(), groups.end(), group);
    // Taken before the push_back below, which may invalidate `at`. For a new group it equals the
    // old size, which is the new group's index.
    std::size_t const index = static_cast<std::size_t>(at - groups.begin());
    if (at == groups.end()) {
      groups.push_back(group);
      // Styles wrap round: with five patterns, the sixth group (index 5) is solid again.
      std::string const dash = dashes[index % std::size(dashes)];
      series.push_back({"download", downloadColour, {}, dash});
      series.push_back({"upload", uploadColour, {}, dash});
      series.push_back({"loaded latency", latencyColour, {}, dash});
    }
    // A figure the row lacks adds no point, so the line runs straight from the run before to the
    // run after.
    if (row.downloadBitsPerSecond) series[3 * index].points.push_back({*time, *row.downloadBitsPerSecond});
    if (row.uploadBitsPerSecond) series[3 * index + 1].points.push_back({*time, *row.uploadBitsPerSecond});
    if (row.loadedLatencyMs) series[3 * index + 2].points.push_back({*time, *row.loadedLatencyMs});
  }
  return series;
}

}  // namespace

std::string historyPlotSvg(std::vector<HistoryRow> const& rows) {
  std::vector<std::string> groups;
  std::vector<Series> const series = seriesOf(rows, groups);
  std::vector<Series> rates;
  std::vector<Series> latencies;
  // Every third series is a latency in ms and goes to the lower panel; the other two are rates and
  // share the upper one's unit.
  for (std::size_t i = 0; i < series.size(); ++i) (i % 3 == 2 ? latencies : rates).push_back(series[i]);
  std::vector<double> failures;
  double from = std::numeric_limits<double>::infinity();
  double to = -std::numeric_limits<double>::infinity();
  double peakRate = 0;
  for (HistoryRow const& row : rows) {
    auto const time = epochSecondsOf(row.startedAt);
    if (!time) continue;
    from = std::min(from, *time);
    to = std::max(to, *time);
    if (!row.error.empty()) failures.push_back(*time);
    peakRate = std::max({peakRate, row.downloadBitsPerSecond.value_or(0), row.uploadBitsPerSecond.value_or(0)});
  }
  // With no readable time the range is still infinity to minus infinity; this makes it 0 to 0,
  // which the next step widens.
  if (!(from <= to)) from = to = 0;
  // One run, or several in the same second, still spread over an axis.
  if (to - from < 1) {
    from -= 30;
    to += 30;
  }
  // Three per cent on each side keeps the outermost dots off the panel's edges. A single run gets
  // 60 s, then 1.8 s more at both ends, so its axis spans 63.6 s.
  double const pad = (to - from) * 0.03;
  from -= pad;
  to += pad;
  // The unit changes at twice its size, so a peak of 1.5e9 reads as 1500 Mbit/s and one of 2.5e9
  // as 2.5 Gbit/s. The name below repeats the same thresholds and must change along with them.
  double const scale = peakRate >= 2e9 ? 1e9 : peakRate >= 2e6 ? 1e6 : 1e3;
  char const* const rateName = peakRate >= 2e9 ? "Gbit/s" : peakRate >= 2e6 ? "Mbit/s" : "kbit/s";

  double const headerHeight = 40;
  double const height = headerHeight + 2 * panelHeight + 30;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Counts distinct URLs, not groups: one server measured over two families is still named in the
  // heading.
  std::set<std::string> urls;
  for (HistoryRow const& row : rows) urls.insert(row.url);
  std::string const where = urls.size() == 1 ? *urls.begin() : std::to_string(urls.size()) + " servers";
  std::string const heading = fmt::format("brontavel-measure history: {}, {} run{}, {} failed", where, rows.size(),
                                          rows.size() == 1 ? "" : "s", failures.size());
  svg += text(left, 28, heading, "font-size=\"16\"");
  svg += panel("capacity", std::string("throughput (") + rateName + ")", rates, scale, headerHeight, from, to,
               failures);
  svg += panel("loaded latency (median)", "round trip (ms)", latencies, 1, headerHeight + panelHeight, from, to,
               failures);
  std::string key = "one dot per run; grey marks on the time axis: failed runs";
  // One group is drawn solid throughout and needs no key. From the sixth on, a group is listed as
  // "repeating", since its pattern already belongs to an earlier one.
  if (groups.size() > 1) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      key += std::string(i == 0 ? "; lines " : ", ") + (i < std::size(dashes) ? styleNames[i] : "repeating") + ": " +
             groups[i];
    }
  }
  svg += text(left, height - 10, key, "fill=\"#555555\"");
  svg += "</svg>\n";
  return svg;
}

}  // namespace brontavel::client
