#include "client/progress.hpp"

#include <algorithm>
#include <cmath>

#include "client/report.hpp"

namespace brontavel::client {

namespace {
constexpr std::size_t sparkWidth = 30;  // the last three seconds
}

bool progressWanted(bool stderrIsTerminal, bool quiet) { return stderrIsTerminal && !quiet; }

std::string sparkline(std::vector<double> const& values) {
  static constexpr char const* blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  double const top = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::string line;
  for (double v : values) {
    auto const level = top > 0 ? static_cast<std::size_t>(std::lround(v / top * 7.0)) : 0;
    line += blocks[std::min<std::size_t>(level, 7)];
  }
  return line;
}

void ProgressLine::phaseStarted(std::string_view phase, double duration) {
  if (!enabled_) return;
  duration_ = duration;
  rates_.clear();
  lastDownload_ = Interval{};
  std::fprintf(out_, "\r\033[K%.*s ...", static_cast<int>(phase.size()), phase.data());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::interval(std::string_view phase, Direction direction, Interval const& interval) {
  if (!enabled_) return;
  if (phase == "bidir") {
    if (direction == Direction::download) {
      lastDownload_ = interval;
      return;
    }
    std::fprintf(out_, "\r\033[Kbidir    down %12s  up %12s  %2d+%d streams  %5.1f/%.0f s",
                 formatRate(lastDownload_.bitsPerSecond).c_str(), formatRate(interval.bitsPerSecond).c_str(),
                 lastDownload_.streams, interval.streams, interval.seconds, duration_);
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  rates_.push_back(interval.bitsPerSecond);
  if (rates_.size() > sparkWidth) rates_.erase(rates_.begin());
  std::fprintf(out_, "\r\033[K%-8.*s %12s  %2d stream%s  %5.1f/%.0f s  %s", static_cast<int>(phase.size()),
               phase.data(), formatRate(interval.bitsPerSecond).c_str(), interval.streams,
               interval.streams == 1 ? " " : "s", interval.seconds, duration_, sparkline(rates_).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::waiting(std::string_view what) {
  if (!enabled_) return;
  std::fprintf(out_, "\r\033[Kwaiting for %.*s ...", static_cast<int>(what.size()), what.data());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace brontavel::client
