/*
 * Draws a run as one SVG string: a heading, a panel for each direction that has a result, and a
 * legend line at the foot. Each panel first finds its peaks, derives the axis tops and the rate
 * unit from them, and then maps every value to page coordinates through the same three lambdas, so
 * that curve, dots and ticks agree. Panels share no state; the page hands each its vertical origin
 * and moves down by the fixed panel height.
 */
#include "client/output/svgPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "client/output/format.hpp"
#include "client/output/svgElements.hpp"

namespace brontavel::client {

namespace {

constexpr char const* rateColour = "#1f77b4";
constexpr char const* probeColour = "#d62728";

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

// Bits per second divided by `scale` give the figure to print before `name`.
struct RateUnit {
  double scale;
  char const* name;
};

// A unit takes over only at twice its size, which keeps small peaks readable: 1.5e9 is drawn as
// 1500 Mbit/s, 2e9 as 2 Gbit/s.
RateUnit rateUnit(double peak) {
  if (peak >= 2e9) return {1e9, "Gbit/s"};
  if (peak >= 2e6) return {1e6, "Mbit/s"};
  return {1e3, "kbit/s"};
}

// `originY` is the panel's upper edge on the page. SVG's y grows downwards, so the value mappings
// subtract from y0, the baseline.
std::string panel(char const* name, DirectionResult const& d, double originY) {
  double const plotWidth = width - left - right;
  double const plotHeight = panelHeight - top - bottom;
  double const x0 = left;
  double const y0 = originY + top + plotHeight;  // bottom of the plot area

  double peakRate = 0;
  for (Interval const& i : d.intervals) peakRate = std::max(peakRate, i.bitsPerSecond);
  RateUnit const unit = rateUnit(peakRate);
  // The floors here and for the probes keep the argument of niceCeiling above zero, and with it
  // the divisors below, when there are no intervals or probes or all are zero.
  double const rateTop = niceCeiling(std::max(peakRate / unit.scale, 1e-3));
  double peakMs = 0;
  for (Probe const& p : d.probes) peakMs = std::max(peakMs, p.roundTripMs);
  double const msTop = niceCeiling(std::max(peakMs, 0.1));
  // The last tick lands a little past the duration; do not open a whole second for it.
  double const secondsTop = std::max(1.0, std::ceil(d.totalSeconds - 0.05));

  auto xOf = [&](double seconds) { return x0 + seconds / secondsTop * plotWidth; };
  auto yOfRate = [&](double bps) { return y0 - bps / unit.scale / rateTop * plotHeight; };
  auto yOfMs = [&](double ms) { return y0 - std::min(ms, msTop) / msTop * plotHeight; };

  // SVG paints in document order: the shaded window comes first, so that the grid, the curve and
  // the dots stay visible on top of it.
  std::string svg;
  std::string const title =
      fmt::format("{}: {} over {:.1f} s with {} stream{}{}; loaded latency {:.1f} ms median, {:.0f} RPM", name,
                  formatRate(d.bitsPerSecond), d.seconds, d.streams, d.streams == 1 ? "" : "s",
                  d.steady ? " (steady)" : "", d.loaded.medianMs, d.responsiveness.rpm);
  svg += text(x0, originY + top - 18, title, "font-size=\"15\" font-weight=\"bold\"");
  // The counted window, shaded.
  svg += "<rect x=\"" + number(xOf(d.countedFrom)) + "\" y=\"" + number(originY + top) + "\" width=\"" +
         number(xOf(d.countedFrom + d.seconds) - xOf(d.countedFrom)) + "\" height=\"" + number(plotHeight) +
         "\" fill=\"#eef3fa\"/>\n";
  // Grid and the three axes.
  for (int k = 0; k <= 5; ++k) {
    // Both axes are cut into the same five parts, so one grid line serves both: with tops of 1000
    // Mbit/s and 50 ms, the line at k = 2 reads 400 on the left and 20 on the right.
    double const y = y0 - plotHeight * k / 5;
    svg += lineElement(x0, y, x0 + plotWidth, y, "stroke=\"#dddddd\"");
    svg += text(x0 - 8, y + 4, number(rateTop * k / 5), "text-anchor=\"end\" fill=\"" + std::string(rateColour) + "\"");
    svg += text(x0 + plotWidth + 8, y + 4, number(msTop * k / 5), "fill=\"" + std::string(probeColour) + "\"");
  }
  // Up to 12 seconds get a tick each; beyond that the step is rounded up to keep the labels apart:
  // 30 s gives 30 / 12 = 2.5, hence a tick every 5 s.
  double const secondsStep = secondsTop <= 12 ? 1 : niceCeiling(secondsTop / 12);
  for (double s = 0; s <= secondsTop + 1e-9; s += secondsStep) {
    svg += lineElement(xOf(s), y0, xOf(s), y0 + 5, "stroke=\"#333333\"");
    svg += text(xOf(s), y0 + 20, number(s), "text-anchor=\"middle\"");
  }
  svg += lineElement(x0, y0, x0 + plotWidth, y0, "stroke=\"#333333\"");
  svg += lineElement(x0, y0, x0, originY + top, "stroke=\"#333333\"");
  svg += lineElement(x0 + plotWidth, y0, x0 + plotWidth, originY + top, "stroke=\"#333333\"");
  svg += text(x0 + plotWidth / 2, y0 + 40, "time since the phase began (s)", "text-anchor=\"middle\"");
  double const midY = originY + top + plotHeight / 2;
  // The rotation is about the label's own anchor point; without that centre it would turn about
  // the page's origin and land elsewhere.
  svg += text(x0 - 55, midY, std::string("throughput (") + unit.name + ")",
              "text-anchor=\"middle\" fill=\"" + std::string(rateColour) + "\" transform=\"rotate(-90 " +
                  number(x0 - 55) + " " + number(midY) + ")\"");
  svg += text(x0 + plotWidth + 55, midY, "probe round trip (ms)",
              "text-anchor=\"middle\" fill=\"" + std::string(probeColour) + "\" transform=\"rotate(90 " +
                  number(x0 + plotWidth + 55) + " " + number(midY) + ")\"");

  // Throughput: one step per interval.
  std::string points;
  // An interval's `seconds` is taken as its end, and its start as 0.1 s earlier but not before the
  // axis. Two points at the same height draw the flat part; the polyline joins it to the next
  // interval's.
  for (Interval const& i : d.intervals) {
    double const start = std::max(0.0, i.seconds - 0.1);
    points += number(xOf(start)) + "," + number(yOfRate(i.bitsPerSecond)) + " ";
    points += number(xOf(i.seconds)) + "," + number(yOfRate(i.bitsPerSecond)) + " ";
  }
  svg += "<polyline fill=\"none\" stroke=\"" + std::string(rateColour) + "\" stroke-width=\"1.5\" points=\"" +
         points + "\"/>\n";
  for (Probe const& p : d.probes) {
    svg += "<circle cx=\"" + number(xOf(p.seconds)) + "\" cy=\"" + number(yOfMs(p.roundTripMs)) +
           "\" r=\"3\" fill=\"" + probeColour + "\"><title>" + number(p.roundTripMs) + " ms</title></circle>\n";
  }
  return svg;
}

}  // namespace

// Takes the power of ten at or below the value and tries its multiples: 940 has magnitude 100, and
// 1, 2 and 5 times that fall short, so the result is 1000. The tolerance keeps a value that
// rounding left a hair above a step from jumping to the next one.
double niceCeiling(double value) {
  double const magnitude = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (step * magnitude >= value * (1 - 1e-12)) return step * magnitude;
  }
  return 10 * magnitude;
}

// The panels hold pointers into `result`, which outlives them here. With neither direction
// measured the page still has the height of one panel; with both it is 40 + 2 × 300 + 30 = 670.
std::string plotSvg(Result const& result) {
  std::vector<std::pair<char const*, DirectionResult const*>> panels;
  if (result.download) panels.emplace_back("download", &*result.download);
  if (result.upload) panels.emplace_back("upload", &*result.upload);
  double const headerHeight = 40;
  double const height = headerHeight + panelHeight * static_cast<double>(std::max<std::size_t>(1, panels.size())) + 30;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::string const heading = fmt::format("brontavel-measure {}, {}{}; idle latency {:.2f} ms median", result.url,
                                          result.startedAt, result.cutShort ? " (cut short)" : "", result.idle.medianMs);
  svg += text(left, 28, heading, "font-size=\"16\"");
  double originY = headerHeight;
  for (auto const& [name, d] : panels) {
    svg += panel(name, *d, originY);
    originY += panelHeight;
  }
  svg += text(left, height - 10,
              "line: throughput per 100 ms interval (left axis); dots: probe round trips on fresh connections (right axis); shaded: the counted window",
              "fill=\"#555555\"");
  svg += "</svg>\n";
  return svg;
}

}  // namespace brontavel::client
