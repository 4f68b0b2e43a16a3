// What a run measured, as the report, the JSON and the plot read it.
#pragma once

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/figures/responsiveness.hpp"
#include "client/figures/statistics.hpp"

namespace brontavel::client {

enum class Direction { download, upload };

char const* directionName(Direction direction);

// The parts of a run, in order: choosing among servers (when several are offered), idle
// latency, then the loaded phases: each direction alone, or bidir, both at once.
enum class Phase { servers, idle, download, upload, bidir };

// As the events and the progress line name it.
char const* phaseName(Phase phase);
Phase loadPhase(Direction direction);

// One sampling interval of a load phase (about 100 ms).
struct Interval {
  double seconds = 0;        // end of the interval, from the start of the phase
  double bitsPerSecond = 0;  // over this interval
  std::uint64_t bytes = 0;   // moved in this interval
  int streams = 0;
};

// One foreign probe: a connection of its own while the load ran.
struct Probe {
  double seconds = 0;  // start, from the start of the phase
  double connectMs = 0;
  double roundTripMs = 0;  // GET of a 1-byte body on the fresh connection
  std::optional<double> tlsMs;  // the TLS handshake, between the two; none over plain http
};

// TCP's own view of the counted streams, read from the kernel as the counted window ends.
struct TcpView {
  int streams = 0;  // connections read; 0: nothing known
  // Where this side sends (upload): the sender's figures.
  std::uint64_t segmentsSent = 0;
  std::uint64_t retransmits = 0;
  double rttMs = 0;     // smoothed, mean over the streams
  double minRttMs = 0;  // least over the streams
  std::uint64_t congestionWindowBytes = 0;  // summed over the streams
  double deliveryBitsPerSecond = 0;         // the kernel's delivery rate, summed
  // Where this side receives (download): its own estimate of the round trip, mean over the
  // streams that have one (minRttMs then comes from its small sends: the requests).
  double receiverRttMs = 0;
  int receiverRttStreams = 0;
  // Where this side receives: segments that came out of order, the sign of a loss on the way.
  std::uint64_t outOfOrder = 0;
  std::uint64_t segmentsReceived = 0;

  // Retransmitted segments over segments sent, 0 to 1; 0 before any was sent.
  double retransmitShare() const {
    return segmentsSent > 0 ? static_cast<double>(retransmits) / static_cast<double>(segmentsSent) : 0;
  }

  // What was sent and retransmitted since `earlier` (a view of the same connections); never
  // below 0, should a connection have closed in between.
  TcpView since(TcpView const& earlier) const {
    TcpView later = *this;
    later.segmentsSent = segmentsSent - std::min(segmentsSent, earlier.segmentsSent);
    later.retransmits = retransmits - std::min(retransmits, earlier.retransmits);
    return later;
  }
};

struct DirectionResult {
  // The steady-state figure: bytes moved in the counted window, over its length.
  double bitsPerSecond = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  int streams = 0;
  // The rate stopped growing and kept close to its mean over the counted window; false: the
  // ramp was cut at half time, or the rate varied.
  bool steady = false;
  bool varied = false;  // the ramp settled, but the counted window's intervals were far from their mean
  std::chrono::system_clock::time_point startedAt;  // of the phase
  double countedFrom = 0;   // phase second where the counted window began
  std::uint64_t totalBytes = 0;  // the whole phase, ramp included
  double totalSeconds = 0;
  bool capped = false;  // --max-bytes ended the phase
  // A reply of the phase failed its checks, or none passed: its bytes are in the counters
  // but are no figure, so the rates, byte counts and intervals are not reported.
  bool rejected = false;
  std::vector<Interval> intervals;
  std::vector<Probe> probes;
  // The first so many probes are the probing stage's, which the loaded latency takes; the
  // rest ran at a low rate after the figure was stable, to show latency over the phase.
  std::size_t stageProbes = 0;
  // Every probe's terms, foreign and self, in the order they started: what the
  // responsiveness is recomputed from.
  std::vector<Sample> samples;
  TcpView tcp;
  // The same when the counted window began, so what the window alone sent and retransmitted
  // is told apart from the ramp's; empty when the whole phase was counted.
  TcpView tcpAtCount;
  LatencySummary loaded;         // probe round trips
  LatencySummary loadedConnect;  // probe connect times
  Responsiveness responsiveness;
  // CPU this process used over the phase, as a share of what it may use (allowedCpus); 0: unknown.
  double cpuShare = 0;
};

// Why a figure may differ from another tool's.
struct Warning {
  std::string code;     // stable, for scripts: "client-cpu", "link-speed", "hosts-timed"
  std::string message;  // a sentence for a person
};

// A server offered on the command line, with its idle latency or why it was passed over.
struct Candidate {
  std::string url;
  std::optional<double> latencyMs;  // median round trip
  std::string error;
};

struct Result {
  std::string url;  // the server measured
  std::vector<Candidate> candidates;  // when several were offered: each, in the order given
  std::string startedAt;  // RFC 3339, UTC
  LatencySummary idle;         // round trips on a warm keep-alive connection
  LatencySummary idleConnect;  // TCP connect times on fresh connections
  std::optional<DirectionResult> download;
  std::optional<DirectionResult> upload;
  LatencySummary loaded;  // every counted probe of both directions
  Responsiveness responsiveness;  // over each direction's window
  bool simultaneous = false;  // both directions were loaded at once
  bool cutShort = false;
  std::string stoppedBy;  // what cut it short, in the table's words: "Ctrl-C", "SIGTERM"
  // Where the measured server was reached: "192.0.2.1:8080", "[2001:db8::1]:8080".
  std::string address;
  // The TLS the measuring connections negotiated ("TLSv1.3", its cipher); empty over http://.
  std::string tlsVersion;
  std::string tlsCipher;
  double allowedCpus = 0;  // what the client's CPU share is of
  // The device the measuring connections left by, and its link speed; 0: unknown.
  std::string device;
  double linkBitsPerSecond = 0;
  std::vector<Warning> warnings;
};

// One column of the probes, in their order.
std::vector<double> roundTripsOf(std::span<Probe const> probes);
std::vector<double> connectsOf(std::span<Probe const> probes);

}  // namespace brontavel::client
