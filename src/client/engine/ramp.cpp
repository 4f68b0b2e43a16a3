#include "client/engine/ramp.hpp"

#include <algorithm>

namespace brontavel::client {

namespace {

constexpr double growthThreshold = 1.05;  // a step adding less than 5 % is steady

Clock::duration seconds(double count) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(count));
}

// One step of the ramp lasts a tenth of the phase, 0.2 s to 1 s.
double stepSeconds(double duration) { return std::clamp(duration / 10, 0.2, 1.0); }

}  // namespace

Ramp::Ramp(Clock::time_point start, double duration, int fixedStreams, int maxStreams)
    : start_(start),
      end_(start + seconds(duration)),
      stepLength_(seconds(stepSeconds(duration))),
      maxStreams_(fixedStreams > 0 ? fixedStreams : maxStreams),
      streams_(fixedStreams > 0 ? fixedStreams : 1),
      stepBegin_{start, 0} {}

double Ramp::rateBetween(Point const& from, Point const& to) {
  double const seconds = secondsBetween(from.time, to.time);
  return seconds > 0 ? static_cast<double>(to.bytes - from.bytes) / seconds : 0;
}

Ramp::Decision Ramp::tick(Clock::time_point now, std::uint64_t bytes) {
  if (now >= end_) return Decision::stop;
  Decision decision = Decision::none;
  if (!stepMiddle_ && now - stepBegin_.time >= stepLength_ / 2) stepMiddle_ = Point{now, bytes};
  // A step ends after its length, or at half time, where counting starts whatever the ramp.
  bool const halfTime = now - start_ >= (end_ - start_) / 2;
  if (!counting_ && (now - stepBegin_.time >= stepLength_ || halfTime)) {
    // Judged by its second half: the first holds the slow start of the streams just added.
    // A step still rising from one half to the next has not settled, and gets another with
    // the same streams before it is compared (once per count, so noise cannot stall the ramp):
    // doubling on a slow start's climb would choose more streams than the path needs, and a
    // different count from run to run.
    Point const middle = stepMiddle_.value_or(stepBegin_);
    double const firstHalf = rateBetween(stepBegin_, middle);
    double const rate = rateBetween(middle, Point{now, bytes});
    bool const settling = !heldAlready_ && middle.time > stepBegin_.time && rate > firstHalf * growthThreshold;
    heldAlready_ = settling;
    bool const grew = settling || previousRate_ <= 0 || rate > previousRate_ * growthThreshold;
    decision = Decision::nextStep;
    if (!grew || halfTime) {
      counting_ = true;
      steady_ = !grew;
      decision = Decision::count;
    } else if (!settling) {
      if (streams_ < maxStreams_) {
        streams_ = std::min(maxStreams_, streams_ * 2);
        decision = Decision::addStreams;
      }
      previousRate_ = rate;
    }
    stepBegin_ = Point{now, bytes};
    stepMiddle_.reset();
  }
  return decision;
}

}  // namespace brontavel::client
