// Every decision of a loaded phase, in one pure object: fed each tick's time and what each
// direction moved, it answers the streams the phase should have, when counting starts, a
// stalled direction, the probes due and when to stop. The phase's I/O loop does what it says.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "client/engine/heldBack.hpp"
#include "client/engine/ramp.hpp"
#include "client/figures/result.hpp"

namespace brontavel::client {

// The phase's grid: a tick every 100 ms, ten to one of the responsiveness draft's intervals.
inline constexpr auto phaseTick = std::chrono::milliseconds(100);
inline constexpr int ticksPerInterval = 10;

struct PlanSettings {
  double duration = 10;  // seconds
  int fixedStreams = 0;  // 0: ramp
  int maxStreams = 16;
  std::uint64_t maxBytes = 0;  // per direction; 0: no cap
  std::size_t directions = 1;
};

// One direction at one tick.
struct LegTick {
  std::uint64_t moved = 0;   // what the path carried so far: received, or acknowledged upstream
  std::uint64_t handed = 0;  // body bytes handed to the sockets so far: what the cap counts
  ArrivalTick arrivals;      // a download's kernel counts; nothing for an upload
  bool checked = false;      // a reply has passed its checks
  // Per load stream, in an order that stays: the peer's receive window is shut (it has
  // stopped reading what this side sends). Empty where nothing is sent.
  std::vector<bool> shutWindows;
};

struct ProbeDue {
  Clock::time_point at;
  std::size_t leg = 0;  // the direction whose load it runs beside
};

struct Stall {
  std::size_t leg = 0;
  bool checked = false;  // a reply passed its checks before; without one, that is what is wrong
  double seconds = 0;    // how long nothing moved
  bool windowShut = false;  // on one stream, whose peer's window stayed shut, however the others moved
};

// What a tick decided.
struct PlanStep {
  std::vector<Interval> intervals;  // each direction's tick, as the progress line and plot show it
  int streams = 0;  // each direction should run this many (the loop adds the difference)
  bool countingStarts = false;
  std::vector<Stall> stalled;
  std::vector<ProbeDue> probes;  // due before the next tick, each at its own time
  bool stop = false;             // the time is up, or the cap reached
};

// Whether the responsiveness of the samples started in [from, to) phase seconds is stable.
using StabilityQuery = std::function<bool(double from, double to)>;

class LoadPlan {
 public:
  LoadPlan(Clock::time_point start, PlanSettings const& settings);

  // `legs`: one per direction, in the order the settings count them. `ending`: the phase ends
  // at this tick whatever the plan says (a transfer failed, or a stop was asked for): the
  // tick is recorded and nothing decided.
  PlanStep tick(Clock::time_point now, std::span<LegTick const> legs, StabilityQuery const& stableOver,
                bool ending = false);

  int streams() const { return streams_; }
  Clock::time_point end() const { return ramp_.end(); }
  // --max-bytes ended the phase: this direction handed the sockets its last byte.
  bool capped(std::size_t leg) const { return legs_[leg].capped; }

  // The counted window, in ticks (0: the phase's start); cut short before the ramp ended, the
  // whole phase is all there is.
  std::size_t firstCounted() const { return ramp_.counting() ? countedTick_ : 0; }
  std::size_t lastTick() const { return tickTimes_.size() - 1; }
  std::vector<Clock::time_point> const& tickTimes() const { return tickTimes_; }
  std::uint64_t movedAt(std::size_t leg, std::size_t tick) const { return legs_[leg].moved[tick]; }
  // What the path carried from tick `from` to tick `to`: the count between them, with the
  // change of what TCP held back behind a loss, not the bursts it hands over after one.
  std::uint64_t carriedBetween(std::size_t leg, std::size_t from, std::size_t to) const;

  // The probing stage, in phase seconds: from the count to the first stable interval's end or
  // to the last whole interval, on the phase's own grid.
  double probedFrom() const { return probedFrom_; }
  double probedTo() const;
  // Where the probes at a low rate after a stable figure start; infinite without one.
  double lingeringFrom() const { return stableAt_.value_or(std::numeric_limits<double>::infinity()); }
  // The ramp stopped growing and the counted window's intervals kept close to their mean.
  bool steady() const { return ramp_.steady() && !varied(); }
  // The counted window's whole intervals were far from their mean: a pause, say, too short to
  // be a stall.
  bool varied() const;

 private:
  struct Leg {
    std::vector<std::uint64_t> moved{0};  // the phase's start is tick 0
    std::vector<ArrivalTick> arrivals{ArrivalTick{}};
    Clock::time_point lastMove;
    bool capped = false;
    std::vector<std::optional<Clock::time_point>> shutSince;  // per stream
  };
  std::vector<Stall> record(Clock::time_point now, std::span<LegTick const> legs);
  static void recordWindows(Leg& leg, Clock::time_point now, std::vector<bool> const& shut);
  std::vector<Stall> silentAtEnd(std::span<LegTick const> legs) const;
  void judgeInterval(std::size_t probedTicks, StabilityQuery const& stableOver);
  void setProbeRate();
  std::vector<ProbeDue> probesDue(Clock::time_point now);
  double secondsAt(std::size_t tick) const;

  PlanSettings settings_;
  Ramp ramp_;
  double stallSeconds_;
  Clock::duration stallLength_;
  std::vector<Leg> legs_;
  std::vector<Clock::time_point> tickTimes_;
  int streams_;
  bool capped_ = false;  // any direction
  std::size_t countedTick_ = 0;
  enum class Probing { not_yet, stage, lingering } probing_ = Probing::not_yet;
  double probedFrom_ = 0;
  std::optional<double> stableAt_;  // the first stable interval's end
  double probesPerSecond_ = 1;
  Clock::time_point nextProbe_;
  int probesDue_ = 0;
  int maxProbes_;
};

}  // namespace brontavel::client
