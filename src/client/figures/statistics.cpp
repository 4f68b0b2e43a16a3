/*
 * Reduces latency samples to a few figures, keeping no state between calls. The sorting functions
 * work on a copy, so the caller's order survives for the jitter that summarize computes; empty
 * input gives zeros.
 */
#include "client/figures/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace brontavel::client {

double percentile(std::span<double const> samples, double fraction) {
  if (samples.empty()) return 0;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  // Ranks count from 0: for 10, 20, 30, 40 a fraction of 0.9 gives 2.7, hence 30 + 10 * 0.7 = 37.
  double const rank = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
  auto const below = static_cast<std::size_t>(std::floor(rank));
  // At fraction 1 `below` is already the last index.
  std::size_t const above = std::min(below + 1, sorted.size() - 1);
  double const weight = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * weight;
}

double trimmedMean(std::span<double const> samples, double keptShare) {
  if (samples.empty()) return 0;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  // Rounded up: half of 5 samples keeps 3.
  auto const kept = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(keptShare * static_cast<double>(sorted.size()))), 1, sorted.size());
  return std::accumulate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(kept), 0.0) /
         static_cast<double>(kept);
}

LatencySummary summarize(std::span<double const> samples) {
  LatencySummary summary;
  summary.samples = samples.size();
  summary.medianMs = percentile(samples, 0.5);
  summary.p90Ms = percentile(samples, 0.9);
  // 10, 14, 11 give (4 + 3) / 2 = 3.5; a single sample has no difference, so jitter stays 0.
  if (samples.size() > 1) {
    double total = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) total += std::fabs(samples[i] - samples[i - 1]);
    summary.jitterMs = total / static_cast<double>(samples.size() - 1);
  }
  return summary;
}

double roundTripsPerMinute(double milliseconds) {
  return milliseconds > 0 ? 60000.0 / milliseconds : 0;
}

}  // namespace brontavel::client
