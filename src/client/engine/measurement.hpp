// A whole measurement: idle latency, then each direction under load with probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/figures/result.hpp"
#include "client/wire/exchange.hpp"

namespace brontavel::client {

// Which directions are loaded; bidir: both at once, in one phase.
enum class Directions { download, upload, both, bidir };

struct Settings {
  Directions directions = Directions::both;
  double duration = 10;       // seconds per loaded phase
  int streams = 0;            // 0: ramp up to maxStreams
  int maxStreams = 16;
  std::uint64_t maxBytes = 0;  // body bytes one direction may move in its phase; 0: no cap
  Family family = Family::any;

  bool downloadWanted() const { return directions != Directions::upload; }
  bool uploadWanted() const { return directions != Directions::download; }
  bool simultaneous() const { return directions == Directions::bidir; }
};

// Told of a run's progress, always from one strand at a time.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void phaseStarted(Phase phase, double duration) = 0;
  // `phase` is download, upload or, both at once, bidir.
  virtual void interval(Phase phase, Direction direction, Interval const& interval) = 0;
  // What the phase under way waits for before it can measure, in words ("the name server ...").
  virtual void waiting(std::string_view what) { (void)what; }
};

// What to measure. The engine only reads it: what it chooses and resolves is its own.
struct Run {
  Settings settings;
  Target target;  // the server measured, unless there are candidates
  // Two or more servers to choose from: the one with the lowest idle latency is measured.
  std::vector<Target> candidates;
  Dialer dialer;  // with no endpoints, the measured server's are resolved
  Observer* observer = nullptr;
};

// Ends a run early: Ctrl-C or SIGTERM, from any thread. The phase under way ends at once, its
// pending operations cut, and what was measured is kept.
class Stop {
 public:
  void request();
  bool requested() const { return requested_; }
  std::atomic<bool> const& flag() const { return requested_; }
  // A stream of the idle phase, closed by request (the load phases close their own).
  void track(std::shared_ptr<Stream> const& stream);

 private:
  std::atomic<bool> requested_{false};
  std::mutex trackedMutex_;
  std::vector<std::weak_ptr<Stream>> tracked_;
};

// The entry point: measures on event loops of its own, one per CPU this process may run on
// (2 to 8), each on a thread of its own, and returns when the run has ended. Call
// stop.request() from any thread to end it early. Fills `result` as it goes; on failure what
// was measured is kept but is no figure.
Failure runMeasurement(Run const& run, Stop& stop, Result& result);

// The same on event loops the caller runs, for a caller that owns them (the tests). The
// transfers are dealt round `loops`, each on a strand of its own.
net::awaitable<Failure> measure(Run const& run, std::vector<net::any_io_executor> loops, Stop& stop,
                                Result& result);

}  // namespace brontavel::client
