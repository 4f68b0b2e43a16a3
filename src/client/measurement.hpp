// A whole measurement: idle latency, then each direction under load with probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/exchange.hpp"
#include "client/result.hpp"

namespace brontavel::client {

struct Settings {
  bool downloadWanted = true;
  bool uploadWanted = true;
  bool simultaneous = false;  // both directions in one phase, each with its own ramp
  double duration = 10;       // seconds per loaded phase
  int streams = 0;            // 0: ramp up to maxStreams
  int maxStreams = 16;
  std::uint64_t maxBytes = 0;  // body bytes one direction may move in its phase; 0: no cap
  Family family = Family::any;
};

// Told of a run's progress, always from one strand at a time.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void phaseStarted(std::string_view phase, double duration) = 0;
  // `phase` is "download", "upload" or, both at once, "bidir".
  virtual void interval(std::string_view phase, Direction direction, Interval const& interval) = 0;
  virtual void phaseEnded(std::string_view phase) = 0;
  // What the phase under way waits for before it can measure, in words ("the name server ...").
  virtual void waiting(std::string_view what) { (void)what; }
};

struct Run {
  Settings settings;
  Target target;  // the server measured; with candidates, measure() puts the chosen one here
  // Two or more servers to choose from: the one with the lowest idle latency is measured.
  std::vector<Target> candidates;
  Dialer dialer;  // its endpoints are the target's, resolved by measure() when empty
  Observer* observer = nullptr;
  // Event loops the transfers are dealt round, each on a strand of its own; one loop per
  // thread keeps a stream's completions on the thread that reads it. runMeasurement makes them.
  std::vector<net::any_io_executor> loops;
  std::atomic<unsigned> nextLoop{0};
  std::atomic<bool> stopRequested{false};  // Ctrl-C: end the phase, keep what was measured

  // Ctrl-C or SIGTERM, from any thread: the phase under way ends at once, its pending
  // operations cut, and what was measured is kept.
  void requestStop();
  // A stream of the idle phase, closed by requestStop (the load phases close their own).
  void track(std::shared_ptr<Stream> const& stream);

 private:
  std::mutex trackedMutex_;
  std::vector<std::weak_ptr<Stream>> tracked_;
};

// The entry point: measures on event loops of its own, one per CPU this process may run on
// (2 to 8), each on a thread of its own, and returns when the run has ended. `run.loops` is
// filled for the run's length. Call run.requestStop() from any thread to end it early.
// Fills `result` as it goes; on failure what was measured is kept but is no figure.
Failure runMeasurement(Run& run, Result& result);

// The same on loops the caller runs (`run.loops`), for a caller that owns them (the tests).
net::awaitable<Failure> measure(Run& run, Result& result);

}  // namespace brontavel::client
