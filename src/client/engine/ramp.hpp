// When a loaded phase adds streams and when it starts counting: a pure object, fed the
// phase's ticks (their time and the bytes moved so far), that decides from them alone.
#pragma once

#include <cstdint>
#include <optional>

#include "client/wire/asio.hpp"

namespace brontavel::client {

class Ramp {
 public:
  enum class Decision {
    none,        // within a step
    nextStep,    // a step ended; the next runs with the same streams
    addStreams,  // a step ended; the next runs with streams() in all
    count,       // the counted window starts at this tick, with the streams there are
    stop,        // the phase's time is up
  };

  // `fixedStreams` > 0: that many from the start, never more; 0: one, doubled up to `maxStreams`.
  Ramp(Clock::time_point start, double duration, int fixedStreams, int maxStreams);

  // At each tick, with the bytes every direction of the phase has moved since its start.
  Decision tick(Clock::time_point now, std::uint64_t bytes);

  int streams() const { return streams_; }
  bool counting() const { return counting_; }
  // The rate stopped growing; false when counting began at half time with the ramp cut short.
  bool steady() const { return steady_; }
  Clock::time_point end() const { return end_; }

 private:
  // Where a step stood at one tick.
  struct Point {
    Clock::time_point time;
    std::uint64_t bytes = 0;
  };
  static double rateBetween(Point const& from, Point const& to);

  Clock::time_point start_;
  Clock::time_point end_;
  Clock::duration stepLength_;
  int maxStreams_;
  int streams_;
  Point stepBegin_;
  std::optional<Point> stepMiddle_;
  bool heldAlready_ = false;  // this stream count has had its extra step
  double previousRate_ = 0;   // the last settled step's, with half the streams
  bool counting_ = false;
  bool steady_ = false;
};

}  // namespace brontavel::client
