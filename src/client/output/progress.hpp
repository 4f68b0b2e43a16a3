// The live line on standard error: rewritten in place, only on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/figures/result.hpp"

namespace brontavel::client {

// Progress is drawn only to a terminal and never under --quiet.
bool progressWanted(bool stderrIsTerminal, bool quiet);

// A sparkline of the rates, one block character per value, scaled to the largest.
std::string sparkline(std::vector<double> const& values);

// `line` cut to at most `columns` characters (UTF-8 sequences count as one each, as the
// sparkline's blocks do on a terminal).
std::string fitted(std::string_view line, std::size_t columns);

class ProgressLine {
 public:
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
  void phaseStarted(Phase phase, double duration);
  void interval(Phase phase, Direction direction, Interval const& interval);
  void waiting(std::string_view what);
  void clear();  // before anything else is printed

 private:
  // Rewrites the line, cut to the terminal's width as it is now: a line that wraps leaves
  // its first row behind at every redraw.
  void draw(std::string_view line);

  std::FILE* out_;
  bool enabled_;
  double duration_ = 0;
  std::vector<double> rates_;
  Interval lastDownload_;  // both at once: each direction's latest, drawn side by side
  bool drawn_ = false;
};

}  // namespace brontavel::client
