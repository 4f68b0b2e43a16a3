// Responsiveness as draft-ietf-ippm-responsiveness-09 aggregates it: pure functions over the
// samples a loaded phase recorded, so the figure can be recomputed from --samples alone.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace brontavel::client {

// The draft's revision followed, and its parameters, each stated here once.
inline constexpr char const* responsivenessDraft = "draft-ietf-ippm-responsiveness-09";
inline constexpr int movingAverageDistance = 4;   // MAD: intervals a figure takes in
// ID: -09 makes it 5 s and marks that provisional; the 1 s of the revisions before is kept.
inline constexpr double intervalSeconds = 1;
inline constexpr double trimmedMeanShare = 0.95;  // TMP: single-sided, the slowest 5 % dropped
inline constexpr double stabilityTolerance = 0.05;  // SDT
inline constexpr int maxProbesPerSecond = 100;    // MPS: foreign and self probe pairs
inline constexpr double probeCapacityShare = 0.05;  // PTC

// What one probe measured. A foreign probe gives tcpForeign, tlsForeign (with TLS) and
// httpForeign; a self probe, over HTTP/1.1, is the kernel's round-trip estimate of a load
// connection.
enum class SampleKind { tcpForeign, tlsForeign, httpForeign, httpSelf };

char const* sampleKindName(SampleKind kind);

struct Sample {
  SampleKind kind = SampleKind::tcpForeign;
  double seconds = 0;  // start, from the start of the phase
  double ms = 0;       // duration
};

enum class Confidence { low, medium, high };

char const* confidenceName(Confidence confidence);

// The draft's four bands: poor up to 300 RPM, fair below 1000, good below 6000, excellent.
char const* bandName(double rpm);

// The terms of the formula, each a trimmed mean in ms; tls only where a handshake was timed.
struct Terms {
  double tcpForeignMs = 0;
  std::optional<double> tlsForeignMs;
  double httpForeignMs = 0;
  double httpSelfMs = 0;
  std::size_t foreignProbes = 0;  // httpForeign samples behind the figure
  std::size_t selfProbes = 0;
};

// The trimmed means of the samples that started in [from, to).
Terms termsBetween(std::span<Sample const> samples, double from, double to);

// (foreign RPM + self RPM) / 2, the foreign one over the mean of its two or three terms;
// 0 when a term has no sample.
double rpmOf(Terms const& terms);

// The draft's stability test: the standard deviation of the last MAD values is within SDT of
// the last one. False with fewer than MAD values.
bool stable(std::span<double const> values);

struct Responsiveness {
  double rpm = 0;  // 0: no figure
  Confidence confidence = Confidence::low;
  Terms terms;
  double fromSeconds = 0;  // the samples the figure takes: those started in [from, to)
  double toSeconds = 0;
  int intervals = 0;  // of the probing stage, the last one possibly partial
};

// Over the probing stage from `stageStart` to `stageEnd` (phase seconds), interval by
// interval: each interval's figure takes the last MAD intervals' samples; the first stable
// one is the result, with high confidence; else the last, medium with MAD intervals or more,
// low with fewer.
Responsiveness responsivenessOf(std::span<Sample const> samples, double stageStart, double stageEnd);

// One figure over several directions' windows: the samples each direction's figure took,
// with the lowest of their confidences.
Responsiveness combined(std::span<Responsiveness const> perDirection, std::span<std::vector<Sample> const* const> samples);

}  // namespace brontavel::client
