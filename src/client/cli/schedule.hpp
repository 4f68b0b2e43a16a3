// Repeated runs (--every, --jitter, --count): when each starts, and the wait for it.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string_view>

#include "client/output/format.hpp"

namespace brontavel::client {


// Run k is due `every` after run k-1 was due, and starts a uniform random time within
// [0, jitter) after that: clients that all start on the hour would measure each other.
// A run that outlasts `every` is followed at once, not by a burst of the runs it overlapped.
class Schedule {
 public:
  Schedule(Seconds every, Seconds jitter, int count);

  // Whether another run is due; count 0 runs for ever.
  bool more() const { return count_ == 0 || started_ < count_; }
  // When the next one starts; call once per run, just before waiting for it.
  std::chrono::steady_clock::time_point nextStart();

 private:
  Seconds every_;
  Seconds jitter_;
  int count_;
  int started_ = 0;
  std::chrono::steady_clock::time_point due_;
  std::mt19937_64 random_;
};

// Sleeps until `time`; false if SIGINT or SIGTERM came first (the schedule then ends).
bool pauseUntil(std::chrono::steady_clock::time_point time);

}  // namespace brontavel::client
