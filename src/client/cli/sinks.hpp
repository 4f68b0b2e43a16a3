// Where a run goes on standard output: one sink per format (--json, --json-stream, --csv, or
// the table), each told the run's beginning, its phases and intervals, and its end or failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/figures/result.hpp"

namespace brontavel::client {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin(std::string_view url, std::string_view startedAt) {
    (void)url;
    (void)startedAt;
  }
  virtual void phaseStarted(Phase phase, double duration) {
    (void)phase;
    (void)duration;
  }
  virtual void interval(Phase phase, Direction direction, Interval const& interval) {
    (void)phase;
    (void)direction;
    (void)interval;
  }
  // `document`: the run's, built once (with its error after a failure, and the samples when
  // they were asked for).
  virtual void end(Result const& result, boost::json::value const& document) = 0;
  virtual void failure(boost::json::value const& document, std::string_view message) = 0;
};

struct SinkChoice {
  bool json = false;
  bool jsonStream = false;
  bool csv = false;
  bool csvHeader = false;
};

std::unique_ptr<Sink> sinkFor(SinkChoice const& choice);

}  // namespace brontavel::client
