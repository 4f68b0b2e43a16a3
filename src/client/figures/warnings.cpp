#include "client/figures/warnings.hpp"

#include <algorithm>
#include <cstdio>

namespace brontavel::client {

namespace {

constexpr double busyCpuShare = 0.9;
constexpr double linkMargin = 1.1;  // a link within 10 % of the figure may be what limits it
constexpr double fastIdleMs = 1;
constexpr double hostsFactor = 10;
// Loopback itself retransmits and reorders a few segments in a thousand; a lossy queue on the
// path, far more.
constexpr double lossShare = 0.01;

std::string printed(char const* format, auto... values) {
  char text[320];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string rateText(double bitsPerSecond) {
  return bitsPerSecond >= 1e9 ? printed("%.2f Gbit/s", bitsPerSecond / 1e9) : printed("%.1f Mbit/s", bitsPerSecond / 1e6);
}

// Next to no retransmits where this side sends, next to no segments out of order where it
// receives (the sign of a loss it can see).
bool noLossSeen(TcpView const& tcp, Direction direction) {
  if (tcp.streams == 0) return false;
  if (direction == Direction::upload) return tcp.retransmitShare() < lossShare;
  return tcp.segmentsReceived > 0 &&
         static_cast<double>(tcp.outOfOrder) < lossShare * static_cast<double>(tcp.segmentsReceived);
}

}  // namespace

std::vector<Warning> warningsFor(Result const& r) {
  struct Phase {
    char const* name;
    std::optional<DirectionResult> const* result;
    Direction direction;
  };
  std::vector<Phase> const phases{{"download", &r.download, Direction::download},
                                  {"upload", &r.upload, Direction::upload}};
  std::vector<Warning> warnings;
  for (Phase const& p : phases) {
    if (!*p.result || (r.simultaneous && p.direction == Direction::upload)) continue;
    double const share = (*p.result)->cpuShare;
    if (share < busyCpuShare) continue;
    std::string const phase = r.simultaneous ? "the phase with both directions" : std::string("the ") + p.name;
    warnings.push_back({"client-cpu", printed("The client used %.0f %% of the %.2f CPUs it may use during %s, so its "
                                              "figures may be this host's limit rather than the path's.",
                                              100 * share, r.allowedCpus, phase.c_str())});
  }
  for (Phase const& p : phases) {
    if (!*p.result || (*p.result)->rejected || r.linkBitsPerSecond <= 0) continue;
    double const figure = (*p.result)->bitsPerSecond;
    if (figure <= 0 || r.linkBitsPerSecond > figure * linkMargin) continue;
    warnings.push_back({"link-speed", printed("The interface %s links at %s, within 10 %% of the %s figure of %s or "
                                              "below it, so the figure may be the interface's limit rather than the path's.",
                                              r.device.c_str(), rateText(r.linkBitsPerSecond).c_str(), p.name,
                                              rateText(figure).c_str())});
  }
  for (Phase const& p : phases) {
    if (!*p.result || !enoughSamples(r.idle) || r.idle.medianMs >= fastIdleMs) continue;
    DirectionResult const& d = **p.result;
    if (!enoughSamples(d.loaded) || d.loaded.medianMs < hostsFactor * r.idle.medianMs) continue;
    if (!noLossSeen(d.tcp, p.direction)) continue;
    warnings.push_back({"hosts-timed", printed("Idle latency is %.2f ms and latency under the %s %.2f ms with next to no "
                                               "loss seen, so the loaded latency times the hosts rather than the path.",
                                               r.idle.medianMs, p.name, d.loaded.medianMs)});
  }
  return warnings;
}

}  // namespace brontavel::client
