#include "client/cli/sinks.hpp"

#include <cstdio>
#include <string>

#include "client/output/report.hpp"

namespace brontavel::client {

namespace {

void write(std::string const& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The summary table; a failure leaves standard output empty (the error goes to standard error).
class TableSink : public Sink {
 public:
  void end(Result const& result, boost::json::value const&) override { write(summaryTable(result)); }
  void failure(boost::json::value const&, std::string_view) override {}
};

// One document, whatever happened.
class JsonSink : public Sink {
 public:
  void end(Result const&, boost::json::value const& document) override { write(jsonText(document) + '\n'); }
  void failure(boost::json::value const& document, std::string_view) override { write(jsonText(document) + '\n'); }
};

// Newline-delimited events as the run goes, each written at once.
class JsonStreamSink : public Sink {
 public:
  void begin(std::string_view url, std::string_view startedAt) override { write(startEvent(url, startedAt)); }
  void phaseStarted(Phase phase, double duration) override { write(phaseEvent(phase, duration)); }
  void interval(Phase phase, Direction direction, Interval const& interval) override {
    write(intervalEvent(phase, direction, interval));
  }
  void end(Result const& result, boost::json::value const&) override { write(endEvent(result)); }
  void failure(boost::json::value const&, std::string_view message) override { write(errorEvent(message)); }
};

// One line for a log, whatever happened, under the header when it was asked for.
class CsvSink : public Sink {
 public:
  explicit CsvSink(bool header) : header_(header) {}
  void end(Result const&, boost::json::value const& document) override { line(document); }
  void failure(boost::json::value const& document, std::string_view) override { line(document); }

 private:
  void line(boost::json::value const& document) { write((header_ ? csvHeader() : std::string()) + csvLine(document)); }
  bool header_;
};

}  // namespace

std::unique_ptr<Sink> sinkFor(SinkChoice const& choice) {
  if (choice.jsonStream) return std::make_unique<JsonStreamSink>();
  if (choice.json) return std::make_unique<JsonSink>();
  if (choice.csv) return std::make_unique<CsvSink>(choice.csvHeader);
  return std::make_unique<TableSink>();
}

}  // namespace brontavel::client
