/*
 * Draws one status line over and over on the same terminal row. Every public call ends in draw(),
 * which cuts the text to the current width and replaces what stood there, or in nothing when the
 * line is disabled. A phase start resets the rates and the remembered download interval, so it has
 * to come before the phase's intervals. clear() wipes the row so that other output can start on
 * it.
 */
#include "client/output/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/output/format.hpp"

namespace brontavel::client {

namespace {
constexpr std::size_t sparkWidth = 30;  // the last three seconds
constexpr std::size_t assumedWidth = 80;  // when the terminal does not say

std::size_t terminalWidth(std::FILE* out) {
  winsize size{};
  // The call fails when the stream is no terminal, and some terminals report zero columns; both
  // fall back to the assumed width.
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return assumedWidth;
}

}  // namespace

std::string fitted(std::string_view line, std::size_t columns) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && characters++ == columns) {
      // The cut falls just before the first character too many, so no UTF-8 sequence is split:
      // three columns of "▁▂▃▄" keep 9 bytes.
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

void ProgressLine::draw(std::string_view line) {
  // One column short of the width: a character in the last one wraps on some terminals.
  std::string const shown = fitted(line, terminalWidth(out_) - 1);
  // The carriage return goes back to the first column and the escape erases to the end of the row,
  // so a shorter line leaves no tail. No newline follows, hence the explicit flush.
  std::fprintf(out_, "\r\033[K%s", shown.c_str());
  std::fflush(out_);
  drawn_ = true;
}

bool progressWanted(bool stderrIsTerminal, bool quiet) { return stderrIsTerminal && !quiet; }

std::string sparkline(std::vector<double> const& values) {
  static constexpr char const* blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  double const top = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::string line;
  for (double v : values) {
    // All-zero rates would divide by zero and stay at the lowest block. Otherwise 50 beside a top
    // of 100 gives 3.5, rounded to level 4, and the top gives level 7.
    auto const level = top > 0 ? static_cast<std::size_t>(std::lround(v / top * 7.0)) : 0;
    line += blocks[std::min<std::size_t>(level, 7)];
  }
  return line;
}

void ProgressLine::phaseStarted(Phase phase, double duration) {
  if (!enabled_) return;
  duration_ = duration;
  rates_.clear();
  lastDownload_ = Interval{};
  draw(std::string(phaseName(phase)) + " ...");
}

void ProgressLine::interval(Phase phase, Direction direction, Interval const& interval) {
  if (!enabled_) return;
  if (phase == Phase::bidir) {
    if (direction == Direction::download) {
      // A download interval is only remembered; the upload's draws both, so the pair costs one
      // redraw.
      lastDownload_ = interval;
      return;
    }
    draw(fmt::format("bidir    down {:>12}  up {:>12}  {:2}+{} streams  {:5.1f}/{:.0f} s",
                     formatRate(lastDownload_.bitsPerSecond), formatRate(interval.bitsPerSecond), lastDownload_.streams,
                     interval.streams, interval.seconds, duration_));
    return;
  }
  rates_.push_back(interval.bitsPerSecond);
  // Dropping the oldest rate also rescales the sparkline, whose top is the largest rate still
  // held.
  if (rates_.size() > sparkWidth) rates_.erase(rates_.begin());
  // Fixed widths, and a space in place of the plural "s", keep the sparkline from shifting
  // sideways between redraws.
  draw(fmt::format("{:<8} {:>12}  {:2} stream{}  {:5.1f}/{:.0f} s  {}", phaseName(phase),
                   formatRate(interval.bitsPerSecond), interval.streams, interval.streams == 1 ? " " : "s",
                   interval.seconds, duration_, sparkline(rates_)));
}

void ProgressLine::waiting(std::string_view what) {
  if (!enabled_) return;
  draw("waiting for " + std::string(what) + " ...");
}

void ProgressLine::clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace brontavel::client
