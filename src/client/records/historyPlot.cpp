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
  auto const seconds = static_cast<std::time_t>(std::floor(epochSeconds));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char label[32];
  std::strftime(label, sizeof label, withSeconds ? "%H:%M:%S" : "%m-%d %H:%M", &utc);
  return label;
}

struct Point {
  double time;
  double value;
};

struct Series {
  char const* name;
  char const* colour;
  std::vector<Point> points;
};

// One panel: a time axis shared by all, one value axis on the left, each series a line with dots.
std::string panel(std::string_view title, std::string_view axis, std::vector<Series> const& series, double scale,
                  double originY, double from, double to, std::vector<double> const& failures) {
  double const plotWidth = width - left - right;
  double const plotHeight = panelHeight - top - bottom;
  double const x0 = left;
  double const y0 = originY + top + plotHeight;
  double peak = 0;
  for (Series const& s : series) {
    for (Point const& p : s.points) peak = std::max(peak, p.value / scale);
  }
  double const valueTop = niceCeiling(std::max(peak, 1e-3));
  auto xOf = [&](double time) { return x0 + (time - from) / (to - from) * plotWidth; };
  auto yOf = [&](double value) { return y0 - value / scale / valueTop * plotHeight; };

  std::string svg = text(x0, originY + top - 18, title, "font-size=\"15\" font-weight=\"bold\"");
  for (int k = 0; k <= 5; ++k) {
    double const y = y0 - plotHeight * k / 5;
    svg += lineElement(x0, y, x0 + plotWidth, y, "stroke=\"#dddddd\"");
    svg += text(x0 - 8, y + 4, number(valueTop * k / 5), "text-anchor=\"end\"");
  }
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
  double legendX = x0 + plotWidth - 10;
  for (auto s = series.rbegin(); s != series.rend(); ++s) {
    svg += text(legendX, originY + top - 18, s->name, std::string("text-anchor=\"end\" fill=\"") + s->colour + "\"");
    legendX -= 90;
  }
  for (Series const& s : series) {
    std::string points;
    for (Point const& p : s.points) points += number(xOf(p.time)) + "," + number(yOf(p.value)) + " ";
    svg += std::string("<polyline fill=\"none\" stroke=\"") + s.colour + "\" stroke-width=\"1.5\" points=\"" + points +
           "\"/>\n";
    for (Point const& p : s.points) {
      svg += "<circle cx=\"" + number(xOf(p.time)) + "\" cy=\"" + number(yOf(p.value)) + "\" r=\"3\" fill=\"" +
             s.colour + "\"/>\n";
    }
  }
  for (double t : failures) {
    svg += lineElement(xOf(t), y0 - 10, xOf(t), y0, std::string("stroke=\"") + failureColour + "\" stroke-width=\"3\"");
  }
  return svg;
}

}  // namespace

std::string historyPlotSvg(std::vector<HistoryRow> const& rows) {
  Series download{"download", downloadColour, {}};
  Series upload{"upload", uploadColour, {}};
  Series latency{"loaded latency", latencyColour, {}};
  std::vector<double> failures;
  std::set<std::string> urls;
  double from = std::numeric_limits<double>::infinity();
  double to = -std::numeric_limits<double>::infinity();
  double peakRate = 0;
  for (HistoryRow const& row : rows) {
    auto const time = epochSecondsOf(row.startedAt);
    if (!time) continue;
    from = std::min(from, *time);
    to = std::max(to, *time);
    urls.insert(row.url);
    if (!row.error.empty()) failures.push_back(*time);
    if (row.downloadBitsPerSecond) download.points.push_back({*time, *row.downloadBitsPerSecond});
    if (row.uploadBitsPerSecond) upload.points.push_back({*time, *row.uploadBitsPerSecond});
    if (row.loadedLatencyMs) latency.points.push_back({*time, *row.loadedLatencyMs});
    peakRate = std::max({peakRate, row.downloadBitsPerSecond.value_or(0), row.uploadBitsPerSecond.value_or(0)});
  }
  if (!(from <= to)) from = to = 0;
  // One run, or several in the same second, still spread over an axis.
  if (to - from < 1) {
    from -= 30;
    to += 30;
  }
  double const pad = (to - from) * 0.03;
  from -= pad;
  to += pad;
  double const scale = peakRate >= 2e9 ? 1e9 : peakRate >= 2e6 ? 1e6 : 1e3;
  char const* const rateName = peakRate >= 2e9 ? "Gbit/s" : peakRate >= 2e6 ? "Mbit/s" : "kbit/s";

  double const headerHeight = 40;
  double const height = headerHeight + 2 * panelHeight + 30;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::string where = urls.size() == 1 ? *urls.begin() : std::to_string(urls.size()) + " servers";
  std::string const heading = fmt::format("brontavel-measure history: {}, {} run{}, {} failed", where, rows.size(),
                                          rows.size() == 1 ? "" : "s", failures.size());
  svg += text(left, 28, heading, "font-size=\"16\"");
  svg += panel("capacity", std::string("throughput (") + rateName + ")", {download, upload}, scale, headerHeight, from,
               to, failures);
  svg += panel("loaded latency (median)", "round trip (ms)", {latency}, 1, headerHeight + panelHeight, from, to,
               failures);
  svg += text(left, height - 10, "one dot per run; grey marks on the time axis: failed runs", "fill=\"#555555\"");
  svg += "</svg>\n";
  return svg;
}

}  // namespace brontavel::client
