/*
 * Gives directions and phases their fixed words, and splits probes into columns of doubles that
 * the functions of statistics.hpp can take as spans.
 */
#include "client/figures/result.hpp"

namespace brontavel::client {

char const* directionName(Direction direction) {
  return direction == Direction::download ? "download" : "upload";
}

char const* phaseName(Phase phase) {
  switch (phase) {
    case Phase::servers: return "servers";
    case Phase::idle: return "idle";
    case Phase::download: return "download";
    case Phase::upload: return "upload";
    case Phase::bidir: return "bidir";
  }
  // Reached only by a value outside the enumeration; without a default, compilers can warn of a
  // phase left out.
  return "";
}

Phase loadPhase(Direction direction) { return direction == Direction::download ? Phase::download : Phase::upload; }

std::vector<double> roundTripsOf(std::span<Probe const> probes) {
  std::vector<double> values;
  values.reserve(probes.size());
  for (Probe const& p : probes) values.push_back(p.roundTripMs);
  return values;
}

// Same order as roundTripsOf, so equal indexes mean the same probe.
std::vector<double> connectsOf(std::span<Probe const> probes) {
  std::vector<double> values;
  values.reserve(probes.size());
  for (Probe const& p : probes) values.push_back(p.connectMs);
  return values;
}

}  // namespace brontavel::client
