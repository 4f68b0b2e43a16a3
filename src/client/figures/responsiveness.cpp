/*
 * Turns timed probe samples into one round-trips-per-minute figure with a confidence. Samples are
 * picked by start time, split by kind and reduced to trimmed means, which become a rate. For one
 * direction this repeats over a sliding window until the recent rates agree or the stage runs out.
 * Several directions are then merged by going back to the samples inside their chosen windows, so
 * the per-direction results must exist first. No state is kept between calls.
 */
#include "client/figures/responsiveness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/figures/statistics.hpp"

namespace brontavel::client {

char const* sampleKindName(SampleKind kind) {
  switch (kind) {
    case SampleKind::tcpForeign: return "tcpForeign";
    case SampleKind::tlsForeign: return "tlsForeign";
    case SampleKind::httpForeign: return "httpForeign";
    case SampleKind::httpSelf: return "httpSelf";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind is left out.
  return "";
}

char const* confidenceName(Confidence confidence) {
  switch (confidence) {
    case Confidence::low: return "low";
    case Confidence::medium: return "medium";
    case Confidence::high: return "high";
  }
  return "";
}

char const* bandName(double rpm) {
  if (rpm <= 300) return "poor";
  if (rpm < 1000) return "fair";
  if (rpm < 6000) return "good";
  return "excellent";
}

Terms termsBetween(std::span<Sample const> samples, double from, double to) {
  std::vector<double> tcp, tls, http, self;
  for (Sample const& s : samples) {
    // Only the start time counts: a probe that starts just before `to` and finishes after it is
    // still taken.
    if (s.seconds < from || s.seconds >= to) continue;
    switch (s.kind) {
      case SampleKind::tcpForeign: tcp.push_back(s.ms); break;
      case SampleKind::tlsForeign: tls.push_back(s.ms); break;
      case SampleKind::httpForeign: http.push_back(s.ms); break;
      case SampleKind::httpSelf: self.push_back(s.ms); break;
    }
  }
  Terms terms;
  terms.tcpForeignMs = trimmedMean(tcp, trimmedMeanShare);
  // Left unset rather than 0 when there are no samples, because rpmOf divides by three as soon as
  // it is set.
  if (!tls.empty()) terms.tlsForeignMs = trimmedMean(tls, trimmedMeanShare);
  terms.httpForeignMs = trimmedMean(http, trimmedMeanShare);
  terms.httpSelfMs = trimmedMean(self, trimmedMeanShare);
  terms.foreignProbes = http.size();
  terms.selfProbes = self.size();
  return terms;
}

double rpmOf(Terms const& t) {
  if (t.foreignProbes == 0 || t.selfProbes == 0) return 0;
  double const foreignMs = t.tlsForeignMs ? (t.tcpForeignMs + *t.tlsForeignMs + t.httpForeignMs) / 3
                                          : (t.tcpForeignMs + t.httpForeignMs) / 2;
  double const foreign = roundTripsPerMinute(foreignMs);
  double const self = roundTripsPerMinute(t.httpSelfMs);
  // A missing side voids the figure instead of halving it.
  if (foreign <= 0 || self <= 0) return 0;
  return (foreign + self) / 2;
}

bool stable(std::span<double const> values) {
  auto const window = static_cast<std::size_t>(movingAverageDistance);
  if (values.size() < window) return false;
  auto const last = values.last(window);
  double mean = 0;
  for (double v : last) mean += v;
  mean /= static_cast<double>(window);
  double variance = 0;
  for (double v : last) variance += (v - mean) * (v - mean);
  double const deviation = std::sqrt(variance / static_cast<double>(window));
  // The tolerance scales with the newest value, not the mean. For 1000, 1020, 980, 1000 the
  // deviation is about 14, under 50, so stable; four zeros are not, as 0 < 0 fails.
  return deviation < stabilityTolerance * last.back();
}

Responsiveness responsivenessOf(std::span<Sample const> samples, double stageStart, double stageEnd) {
  Responsiveness result;
  if (stageEnd <= stageStart) return result;
  // The small subtraction keeps rounding noise from adding an empty interval; 2.5 s still gives 3.
  int const intervals = static_cast<int>(std::ceil((stageEnd - stageStart) / intervalSeconds - 1e-9));
  std::vector<double> figures;
  for (int i = 0; i < intervals; ++i) {
    // The window grows to four intervals, then slides: i = 1 covers seconds 0 to 2 of the stage, i
    // = 5 covers 2 to 6.
    double const from = stageStart + std::max(0, i + 1 - movingAverageDistance) * intervalSeconds;
    double const to = std::min(stageEnd, stageStart + (i + 1) * intervalSeconds);
    Terms const terms = termsBetween(samples, from, to);
    figures.push_back(rpmOf(terms));
    result = Responsiveness{figures.back(), Confidence::low, terms, from, to, i + 1};
    if (figures.back() > 0 && stable(figures)) {
      result.confidence = Confidence::high;
      return result;
    }
  }
  result.confidence = intervals >= movingAverageDistance ? Confidence::medium : Confidence::low;
  return result;
}

Responsiveness combined(std::span<Responsiveness const> perDirection, std::span<std::vector<Sample> const* const> samples) {
  Responsiveness result;
  if (perDirection.empty()) return result;
  std::vector<Sample> taken;
  // Starts at the top so that std::min can only lower it, which relies on the enumerators being
  // declared from low to high.
  result.confidence = Confidence::high;
  for (std::size_t i = 0; i < perDirection.size() && i < samples.size(); ++i) {
    for (Sample const& s : *samples[i]) {
      if (s.seconds >= perDirection[i].fromSeconds && s.seconds < perDirection[i].toSeconds) taken.push_back(s);
    }
    result.confidence = std::min(result.confidence, perDirection[i].confidence);
    result.intervals = std::max(result.intervals, perDirection[i].intervals);
  }
  // Phase seconds of different phases do not compare: the window is the samples taken.
  result.terms = termsBetween(taken, 0, std::numeric_limits<double>::infinity());
  result.rpm = rpmOf(result.terms);
  return result;
}

}  // namespace brontavel::client
