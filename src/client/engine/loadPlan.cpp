#include "client/engine/loadPlan.hpp"

#include <algorithm>
#include <cmath>

#include "client/wire/exchange.hpp"

namespace brontavel::client {

namespace {

// A load phase in which no byte of a direction moves for a quarter of its length (2 s at
// least, for the first round trips of a slow path; at most what fails a single exchange) has
// stalled: the server stopped sending or reading with its connections left open.
constexpr double stallShare = 0.25;
constexpr double shortestStall = 2;
constexpr auto longestStall = static_cast<double>(stallTimeout.count());
// Ticks before each end of the counted window whose out-of-order arrivals may still be held
// there: a hole lasts about a round trip, and a second covers the longest paths.
constexpr std::size_t heldBackReach = 10;
// What a foreign probe exchanges with TCP's overhead (the draft's estimate); a self probe,
// read from the kernel, costs the path nothing.
constexpr double foreignProbeBytes = 5000;
// Once the figure is stable, probes go on at this rate (within the draft's share of the
// capacity) until the phase ends, so latency is seen over the whole phase.
constexpr double lingeringProbesPerSecond = 4;
// Steady: the standard deviation of the counted window's whole intervals' rates is within
// this share of their mean (a server pausing its connections is not steady, however flat its
// ramp ended).
constexpr double steadySpread = 0.25;

Clock::duration durationOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

LoadPlan::LoadPlan(Clock::time_point start, PlanSettings const& settings)
    : settings_(settings),
      ramp_(start, settings.duration, settings.fixedStreams, settings.maxStreams),
      stallSeconds_(std::clamp(settings.duration * stallShare, shortestStall, longestStall)),
      stallLength_(durationOf(stallSeconds_)),
      legs_(settings.directions, Leg{{0}, {ArrivalTick{}}, start, false}),
      tickTimes_{start},
      streams_(ramp_.streams()),
      nextProbe_(start),
      maxProbes_(static_cast<int>(settings.duration * maxProbesPerSecond) + 1) {}

double LoadPlan::secondsAt(std::size_t tick) const { return secondsBetween(tickTimes_.front(), tickTimes_[tick]); }

std::uint64_t LoadPlan::carriedBetween(std::size_t leg, std::size_t from, std::size_t to) const {
  Leg const& l = legs_[leg];
  auto const carried =
      static_cast<std::int64_t>(l.moved[to] - l.moved[from]) + heldBackChange(l.arrivals, from, to, heldBackReach);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(carried, 0));
}

std::vector<Stall> LoadPlan::record(Clock::time_point now, std::span<LegTick const> legs) {
  tickTimes_.push_back(now);
  for (std::size_t i = 0; i < legs_.size(); ++i) {
    Leg& leg = legs_[i];
    if (legs[i].moved != leg.moved.back()) leg.lastMove = now;
    leg.moved.push_back(legs[i].moved);
    leg.arrivals.push_back(legs[i].arrivals);
    // The cap counts what was handed to the sockets: what is still on its way is no stall.
    if (settings_.maxBytes > 0 && legs[i].handed >= settings_.maxBytes) leg.capped = capped_ = true;
  }
  std::vector<Stall> stalls;
  for (std::size_t i = 0; i < legs_.size() && !capped_; ++i) {
    if (now - legs_[i].lastMove >= stallLength_) stalls.push_back(Stall{i, legs[i].checked});
  }
  return stalls;
}

PlanStep LoadPlan::tick(Clock::time_point now, std::span<LegTick const> legs, StabilityQuery const& stableOver,
                        bool ending) {
  PlanStep step;
  step.stalled = record(now, legs);
  std::size_t const last = lastTick();
  double const elapsed = secondsBetween(tickTimes_[last - 1], now);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < legs_.size(); ++i) {
    std::uint64_t const bytes = carriedBetween(i, last - 1, last);
    step.intervals.push_back(
        Interval{secondsAt(last), elapsed > 0 ? static_cast<double>(bytes) * 8 / elapsed : 0, bytes, streams_});
    total += legs_[i].moved.back();
  }
  step.streams = streams_;
  if (ending || capped_ || !step.stalled.empty()) {
    step.stop = true;
    return step;
  }
  Ramp::Decision const decision = ramp_.tick(now, total);
  if (decision == Ramp::Decision::stop) {
    step.stop = true;
    return step;
  }
  if (decision == Ramp::Decision::addStreams) streams_ = ramp_.streams();
  if (decision == Ramp::Decision::count) {
    countedTick_ = last;
    probing_ = Probing::stage;
    probedFrom_ = secondsAt(last);
    nextProbe_ = now;
    step.countingStarts = true;
    setProbeRate();
  }
  std::size_t const probedTicks = last - countedTick_;
  if (probing_ != Probing::not_yet && probedTicks > 0 && probedTicks % ticksPerInterval == 0) {
    judgeInterval(probedTicks, stableOver);
    setProbeRate();
  }
  step.streams = streams_;
  step.probes = probesDue(now);
  return step;
}

// At each interval's end, on the grid from the count: stable, the figure is made; else one
// connection more, the draft's load, to fill what the path buffers.
void LoadPlan::judgeInterval(std::size_t probedTicks, StabilityQuery const& stableOver) {
  if (probing_ != Probing::stage) return;
  std::size_t const whole = probedTicks / ticksPerInterval;
  double const end = probedFrom_ + static_cast<double>(whole) * intervalSeconds;
  if (stableOver(probedFrom_, end)) {
    probing_ = Probing::lingering;
    stableAt_ = end;
  } else if (settings_.fixedStreams == 0 && streams_ < settings_.maxStreams) {
    ++streams_;
  }
}

// Probes at the rate the last interval's goodput allows: within the draft's share of it, 1 to
// 100 pairs a second while the figure is made, a few after.
void LoadPlan::setProbeRate() {
  std::size_t const last = lastTick();
  std::size_t const from = last >= ticksPerInterval ? last - ticksPerInterval : 0;
  double carried = 0;
  for (std::size_t i = 0; i < legs_.size(); ++i) carried += static_cast<double>(carriedBetween(i, from, last));
  double const seconds = secondsBetween(tickTimes_[from], tickTimes_[last]);
  double const allowed = probeCapacityShare * (seconds > 0 ? carried / seconds : 0) / foreignProbeBytes;
  double const most = probing_ == Probing::stage ? static_cast<double>(maxProbesPerSecond) : lingeringProbesPerSecond;
  probesPerSecond_ = std::clamp(allowed, 1.0, most);
}

std::vector<ProbeDue> LoadPlan::probesDue(Clock::time_point now) {
  std::vector<ProbeDue> due;
  if (probing_ == Probing::not_yet) return due;
  auto const gap = durationOf(1 / probesPerSecond_);
  while (nextProbe_ < now + phaseTick && probesDue_ < maxProbes_) {
    due.push_back(ProbeDue{nextProbe_, static_cast<std::size_t>(probesDue_) % legs_.size()});
    ++probesDue_;
    nextProbe_ += gap;
  }
  return due;
}

double LoadPlan::probedTo() const {
  if (stableAt_) return *stableAt_;
  if (probing_ == Probing::not_yet) return probedFrom_;
  std::size_t const whole = (lastTick() - countedTick_) / ticksPerInterval;
  // Shorter than an interval, the stage so far is its one interval.
  if (whole == 0) return secondsAt(lastTick());
  return probedFrom_ + static_cast<double>(whole) * intervalSeconds;
}

bool LoadPlan::varied() const {
  std::size_t const first = firstCounted();
  std::size_t const whole = (lastTick() - first) / ticksPerInterval;
  if (whole < 2) return false;  // no spread to judge
  for (std::size_t leg = 0; leg < legs_.size(); ++leg) {
    std::vector<double> rates;
    for (std::size_t k = 0; k < whole; ++k) {
      std::size_t const from = first + k * ticksPerInterval;
      std::size_t const to = from + ticksPerInterval;
      double const seconds = secondsBetween(tickTimes_[from], tickTimes_[to]);
      rates.push_back(seconds > 0 ? static_cast<double>(carriedBetween(leg, from, to)) / seconds : 0);
    }
    double mean = 0;
    for (double rate : rates) mean += rate;
    mean /= static_cast<double>(rates.size());
    double variance = 0;
    for (double rate : rates) variance += (rate - mean) * (rate - mean);
    if (std::sqrt(variance / static_cast<double>(rates.size())) > steadySpread * mean) return true;
  }
  return false;
}

}  // namespace brontavel::client
