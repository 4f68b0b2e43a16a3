// What both plots (a run's, a history's) are drawn with: the page's layout and the few SVG
// elements they use, their text escaped.
#pragma once

#include <string>
#include <string_view>

namespace brontavel::client::svg {

// A page of panels one above the other, each panelHeight tall, inside these margins.
inline constexpr double width = 960;
inline constexpr double panelHeight = 300;
inline constexpr double left = 80;
inline constexpr double right = 80;
inline constexpr double top = 50;
inline constexpr double bottom = 50;

std::string number(double value);
std::string escaped(std::string_view text);
std::string text(double x, double y, std::string_view content, std::string_view attributes = "");
std::string lineElement(double x1, double y1, double x2, double y2, std::string_view style);

}  // namespace brontavel::client::svg
