#include "client/figures/warnings.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace brontavel::client {

namespace {

constexpr double busyCpuShare = 0.9;
constexpr double linkMargin = 1.1;  // a link within 10 % of the figure may be what limits it
constexpr double fastIdleMs = 1;
constexpr double hostsFactor = 10;
// Handshakes under load this much faster than a request's round trip: the wait was in a host.
constexpr double handshakeShare = 2;
// Loopback itself retransmits and reorders a few segments in a thousand; a lossy queue on the
// path, far more.
constexpr double lossShare = 0.01;

std::string rateText(double bitsPerSecond) {
  if (bitsPerSecond >= 1e9) return fmt::format("{:.2f} Gbit/s", bitsPerSecond / 1e9);
  return fmt::format("{:.1f} Mbit/s", bitsPerSecond / 1e6);
}

// Next to no retransmits where this side sends, next to no segments out of order where it
// receives (the sign of a loss it can see).
bool noLossSeen(TcpView const& tcp, Direction direction) {
  if (tcp.streams == 0) return false;
  if (direction == Direction::upload) return tcp.retransmitShare() < lossShare;
  return tcp.segmentsReceived > 0 &&
         static_cast<double>(tcp.outOfOrder) < lossShare * static_cast<double>(tcp.segmentsReceived);
}

// Where the loaded latency waited: a queue on the path (a router's, deep and loss-free) holds
// a probe's TCP handshake as long as its request, as both cross it once; a host's program
// that is slow to answer (a server out of CPU) holds only the request, its kernel answering
// the handshake at once. This side's CPU out of time holds both, as it times both. (A
// queue in either host's qdisc holds both as well: to this side it is the path's. TCP Small
// Queues keeps each connection's share of its own sender's qdisc to about a millisecond.)
bool waitedInHosts(DirectionResult const& d) {
  if (d.cpuShare >= busyCpuShare) return true;
  return enoughSamples(d.loadedConnect) && d.loadedConnect.medianMs * handshakeShare < d.loaded.medianMs;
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
    warnings.push_back({"client-cpu", fmt::format("The client used {:.0f} % of the {:.2f} CPUs it may use during {}, so its "
                                              "figures may be this host's limit rather than the path's.",
                                                  100 * share, r.allowedCpus, phase)});
  }
  for (Phase const& p : phases) {
    if (!*p.result || (*p.result)->rejected || r.linkBitsPerSecond <= 0) continue;
    double const figure = (*p.result)->bitsPerSecond;
    if (figure <= 0 || r.linkBitsPerSecond > figure * linkMargin) continue;
    warnings.push_back({"link-speed", fmt::format("The interface {} links at {}, within 10 % of the {} figure of {} or "
                                              "below it, so the figure may be the interface's limit rather than the path's.",
                                                  r.device, rateText(r.linkBitsPerSecond), p.name, rateText(figure))});
  }
  for (Phase const& p : phases) {
    if (!*p.result || !enoughSamples(r.idle) || r.idle.medianMs >= fastIdleMs) continue;
    DirectionResult const& d = **p.result;
    if (!enoughSamples(d.loaded) || d.loaded.medianMs < hostsFactor * r.idle.medianMs) continue;
    if (!noLossSeen(d.tcp, p.direction)) continue;
    if (!waitedInHosts(d)) continue;
    warnings.push_back({"hosts-timed", fmt::format("Idle latency is {:.2f} ms and latency under the {} {:.2f} ms with next "
                                                   "to no loss seen, and connects under load took {:.2f} ms, so the "
                                                   "loaded latency times the hosts rather than the path.",
                                                   r.idle.medianMs, p.name, d.loaded.medianMs, d.loadedConnect.medianMs)});
  }
  return warnings;
}

}  // namespace brontavel::client
