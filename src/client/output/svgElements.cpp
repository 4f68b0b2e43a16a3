/*
 * Builds SVG fragments as strings for the caller to append, with coordinates going through one
 * number format and text content through one escaper.
 */
#include "client/output/svgElements.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace brontavel::client::svg {

// Six significant digits without trailing zeros, so 0.1 + 0.2 is written as 0.3.
std::string number(double value) {
  return fmt::format("{:.6g}", value);
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only `content` is escaped; `attributes` goes into the tag as it is and must already be valid
// markup.
std::string text(double x, double y, std::string_view content, std::string_view attributes) {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" " + std::string(attributes) + ">" +
         escaped(content) + "</text>\n";
}

std::string lineElement(double x1, double y1, double x2, double y2, std::string_view style) {
  return "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" +
         number(y2) + "\" " + std::string(style) + "/>\n";
}

}  // namespace brontavel::client::svg
