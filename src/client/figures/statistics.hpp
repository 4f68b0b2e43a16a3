// Summaries of latency samples; pure functions.
#pragma once

#include <cstddef>
#include <span>

namespace brontavel::client {

struct LatencySummary {
  double medianMs = 0;
  double p90Ms = 0;
  double jitterMs = 0;  // mean absolute difference of consecutive samples
  std::size_t samples = 0;
};

// Fewer samples than this make no statistic: the report says so instead of giving a figure.
inline constexpr std::size_t minimumSamples = 5;
inline bool enoughSamples(LatencySummary const& summary) { return summary.samples >= minimumSamples; }

// Linear interpolation between closest ranks; 0 for no samples. `fraction` in [0, 1].
double percentile(std::span<double const> samples, double fraction);

// The mean of the lowest `keptShare` of the samples, at least one (a single-sided trimmed
// mean); 0 for no samples.
double trimmedMean(std::span<double const> samples, double keptShare);

// Samples in the order they were taken (jitter depends on it).
LatencySummary summarize(std::span<double const> samples);

// Round trips per minute for a round trip of `milliseconds`; 0 when there is none.
double roundTripsPerMinute(double milliseconds);

}  // namespace brontavel::client
