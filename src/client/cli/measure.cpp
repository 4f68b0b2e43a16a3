// brontavel-measure: capacity both ways, idle and loaded latency of the path to a server
// that serves GET /download?bytes=N and POST /upload.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/cli/measureHistory.hpp"
#include "client/cli/schedule.hpp"
#include "client/cli/sinks.hpp"
#include "client/engine/measurement.hpp"
#include "client/figures/warnings.hpp"
#include "client/output/progress.hpp"
#include "client/output/report.hpp"
#include "client/output/svgPlot.hpp"
#include "client/records/history.hpp"
#include "client/records/openMetrics.hpp"

namespace {

using namespace brontavel::client;

constexpr char const* version = BRONTAVEL_VERSION;
constexpr int cutShortStatus = 130;  // what a shell reports for a run ended by SIGINT

// --direction's words.
constexpr std::pair<char const*, Directions> directionWords[] = {{"down", Directions::download},
                                                                 {"up", Directions::upload},
                                                                 {"both", Directions::both},
                                                                 {"bidir", Directions::bidir}};

// What the command line asks beyond the run's settings, which it fills in the run itself:
// the servers, where to connect from, what to print.
struct Options {
  std::vector<std::string> urls{"http://localhost:8080"};
  std::string bind;
  std::string interfaceName;
  std::string caFile;
  bool insecure = false;
  bool json = false;
  bool jsonStream = false;
  bool csv = false;
  bool csvHeader = false;
  bool samples = false;
  std::string plot;
  bool quiet = false;
  // Repeated runs and what keeps them.
  std::string every;
  std::string jitter;
  int count = 0;  // 0: for ever
  std::string history;
  std::string openMetrics;
};

// The machine that measured, for --openmetrics's host label; read at each run, so a host
// renamed while it measures on a schedule says so from its next run.
std::string measuringHost() {
  char name[256] = {};  // Linux caps a host name at 64 bytes; the last byte stays the terminator
  return ::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "unknown";
}

// Where each run is kept, opened before the first: a file that cannot take a run is a bad
// command line, not a failure found after measuring.
struct Records {
  std::optional<History> history;
  std::string openMetricsPath;
  std::string requestedFamily;  // for a run that reached no address

  // The run's document into each, without the samples a --json may have asked for; false
  // after telling why.
  bool keep(boost::json::value document, std::string const& url) {
    for (char const* direction : {"download", "upload"}) {
      if (auto* d = document.as_object().if_contains(direction); d != nullptr && d->is_object()) {
        d->as_object().erase("samples");
      }
    }
    HistoryRow const row = historyRow(document, url, requestedFamily);
    std::string complaint;
    bool kept = true;
    if (history && !history->append(row, complaint)) {
      std::fprintf(stderr, "brontavel-measure: %s\n", complaint.c_str());
      kept = false;
    }
    if (!openMetricsPath.empty() && !writeAtomically(openMetricsPath, openMetricsText(row, measuringHost()), complaint)) {
      std::fprintf(stderr, "brontavel-measure: %s\n", complaint.c_str());
      kept = false;
    }
    return kept;
  }
};

// Progress on the terminal, and the phases and intervals to the run's sink.
class Output : public Observer {
 public:
  Output(bool progress, Sink& sink) : progress_(stderr, progress), sink_(sink) {}

  void phaseStarted(Phase phase, double duration) override {
    progress_.phaseStarted(phase, duration);
    sink_.phaseStarted(phase, duration);
  }
  void interval(Phase phase, Direction direction, Interval const& interval) override {
    progress_.interval(phase, direction, interval);
    sink_.interval(phase, direction, interval);
  }
  void waiting(std::string_view what) override { progress_.waiting(what); }
  void clearProgress() { progress_.clear(); }

 private:
  ProgressLine progress_;
  Sink& sink_;
};

bool writeFile(std::string const& path, std::string const& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  return static_cast<bool>(file);
}

int badCommandLine(std::string const& complaint) {
  std::fprintf(stderr, "brontavel-measure: %s\n", complaint.c_str());
  return 2;
}

// What the command line asks of the connections, or a complaint for status 2. A source
// address decides the family: only servers of its own can be reached from it.
std::optional<std::string> fillDialer(Options const& options, Settings& settings, Dialer& dialer) {
  if (!options.bind.empty()) {
    beast::error_code ec;
    auto const address = net::ip::make_address(options.bind, ec);
    if (ec) return "--bind " + options.bind + ": not an IP address";
    bool const v4 = settings.family == Family::v4;
    if ((v4 && !address.is_v4()) || (settings.family == Family::v6 && !address.is_v6())) {
      return "--bind " + options.bind + " is not an " + (v4 ? "IPv4" : "IPv6") + " address";
    }
    dialer.source = address;
    settings.family = address.is_v4() ? Family::v4 : Family::v6;
  }
  if (!options.interfaceName.empty()) {
    if (options.interfaceName.size() >= IF_NAMESIZE || ::if_nametoindex(options.interfaceName.c_str()) == 0) {
      return "--interface " + options.interfaceName + ": no such network interface";
    }
    dialer.device = options.interfaceName;
  }
  return std::nullopt;
}

// A URL whose host is an address of the family the options rule out is a bad command line,
// not a failed look-up.
std::optional<std::string> literalOfOtherFamily(Options const& options, Family family,
                                                std::vector<Target> const& targets) {
  if (family == Family::any) return std::nullopt;
  bool const v4 = family == Family::v4;
  std::string const rule = !options.bind.empty() ? "--bind " + options.bind : v4 ? "-4" : "-6";
  for (Target const& target : targets) {
    beast::error_code ec;
    auto const address = net::ip::make_address(target.host, ec);
    if (ec || address.is_v4() == v4) continue;
    return target.url + ": " + target.host + " is an " + (v4 ? "IPv6" : "IPv4") + " address, and " + rule +
           " allows " + (v4 ? "IPv4" : "IPv6") + " only";
  }
  return std::nullopt;
}

int measureOnce(Run run, Options const& options, std::vector<Target> const& targets, Records& records);

// The repeated runs, ended by their count or by Ctrl-C between two; a failed one is kept
// and the schedule goes on, a run cut short ends it.
int measureOnSchedule(Run const& run, Options options, std::vector<Target> const& targets, Records& records,
                      Schedule schedule) {
  int status = 0;
  while (schedule.more()) {
    if (!pauseUntil(schedule.nextStart())) return 0;
    int const ran = measureOnce(run, options, targets, records);
    if (ran == cutShortStatus) return ran;
    status = std::max(status, ran);
    options.csvHeader = false;  // one header above all the lines
  }
  return status;
}

// What to load and how: directions, duration, streams, the cap, the address family.
void addLoadOptions(CLI::App& app, Settings& settings) {
  // Read as a word and kept as its value; the default shown is the settings' own.
  std::vector<std::string> words;
  std::string defaultWord;
  for (auto const& [word, directions] : directionWords) {
    words.emplace_back(word);
    if (directions == settings.directions) defaultWord = word;
  }
  auto const takeDirection = [&settings](std::string const& word) {
    for (auto const& [known, directions] : directionWords) {
      if (word == known) settings.directions = directions;
    }
  };
  app.add_option_function<std::string>("--direction", takeDirection, "which directions to load (bidir: both at once)")
      ->check(CLI::IsMember(words))
      ->default_str(defaultWord);
  app.add_option("--duration", settings.duration, "seconds of each loaded phase")
      ->check(CLI::Range(1.0, 600.0))
      ->capture_default_str();
  app.add_option("--streams", settings.streams, "fixed number of parallel streams (default: ramp up)")
      ->check(CLI::Range(1, 64));
  app.add_option("--max-streams", settings.maxStreams, "most streams the ramp adds")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--max-bytes", settings.maxBytes,
                 "end each loaded phase once this many body bytes have moved in it (100MB, 1GiB, ...)")
      ->transform(CLI::AsSizeValue(true))
      // Not CLI::PositiveNumber, whose complaint spells out the range of a double.
      ->check(CLI::Validator(
          [](std::string const& bytes) { return bytes == "0" ? std::string("must be more than 0 bytes") : std::string(); },
          "BYTES>0"));
  auto* ipv4 = app.add_flag_callback("-4", [&settings] { settings.family = Family::v4; }, "IPv4 only");
  app.add_flag_callback("-6", [&settings] { settings.family = Family::v6; }, "IPv6 only")->excludes(ipv4);
}

// Where connections leave from and whom https:// trusts.
void addConnectionOptions(CLI::App& app, Options& options) {
  app.add_option("--bind", options.bind, "source address of every connection");
  app.add_option("--interface", options.interfaceName, "network device every connection leaves from");
  auto* caFile = app.add_option("--cacert", options.caFile,
                                "https://: trust only the CA certificates in this PEM file, not the system's")
                     ->type_name("FILE");
  app.add_flag("--insecure", options.insecure,
               "https://: INSECURE, take any certificate for any name (encrypted, but to whoever answers)")
      ->excludes(caFile);
}

// What the run prints, and where else it goes: a plot, repeated runs, their records.
void addOutputOptions(CLI::App& app, Options& options) {
  auto* json = app.add_flag("--json", options.json, "one JSON document on standard output, nothing else there");
  auto* jsonStream = app.add_flag("--json-stream", options.jsonStream, "newline-delimited JSON events while the run goes")
                         ->excludes(json);
  auto* csv = app.add_flag("--csv", options.csv, "one CSV line on standard output, for logs (columns: see the manual)")
                  ->excludes(json)
                  ->excludes(jsonStream);
  app.add_flag("--csv-header", options.csvHeader, "print the CSV header line first")->needs(csv);
  app.add_flag("--samples", options.samples, "every probe's samples in the JSON, to recompute the RPM from")->needs(json);
  app.add_option("--plot", options.plot, "write an SVG plot of the run to this file");
  app.add_flag("-q,--quiet", options.quiet, "no progress line");
  auto const isDuration = CLI::Validator(
      [](std::string const& text) { return parseDuration(text) ? std::string() : "not a duration (30s, 15m, 1h)"; },
      "DURATION");
  auto* every = app.add_option("--every", options.every, "run again this long after each run started (30m, 1h)")
                    ->check(isDuration);
  app.add_option("--jitter", options.jitter, "start each run up to this much later, at random")
      ->check(isDuration)
      ->needs(every);
  app.add_option("--count", options.count, "end after this many runs (default with --every: never)")
      ->check(CLI::PositiveNumber)
      ->needs(every);
  app.add_option("--history", options.history, "add each run to this SQLite database");
  app.add_option("--openmetrics", options.openMetrics, "write the last run as OpenMetrics text to this file");
}

// The parsed command line checked and run, once or on its schedule.
int measureAsAsked(Run& run, Options const& options) {
  std::vector<Target> targets;
  for (std::string const& url : options.urls) {
    std::string complaint;
    auto target = parseTarget(url, complaint);
    if (!target) return badCommandLine(std::string(url).append(": ").append(complaint));
    targets.push_back(std::move(*target));
  }
  if (auto complaint = fillDialer(options, run.settings, run.dialer)) return badCommandLine(*complaint);
  if (std::any_of(targets.begin(), targets.end(), [](Target const& t) { return t.secure; })) {
    std::string const complaint = makeTrust(options.caFile, options.insecure, run.dialer.trust);
    if (!complaint.empty()) return badCommandLine(complaint);
  }
  if (auto complaint = literalOfOtherFamily(options, run.settings.family, targets)) return badCommandLine(*complaint);
  if (!options.every.empty() && parseDuration(options.every)->count() <= 0) return badCommandLine("--every: must be more than 0 s");

  Records records;
  if (!options.history.empty()) {
    std::string complaint;
    records.history = History::open(options.history, true, complaint);
    if (!records.history) return badCommandLine(complaint);
  }
  records.openMetricsPath = options.openMetrics;
  records.requestedFamily = run.settings.family == Family::v4 ? "ipv4" : run.settings.family == Family::v6 ? "ipv6" : "";
  if (options.every.empty()) return measureOnce(run, options, targets, records);
  return measureOnSchedule(run, options, targets, records,
                           Schedule(*parseDuration(options.every),
                                    options.jitter.empty() ? Seconds(0) : *parseDuration(options.jitter),
                                    options.count));
}

int measureMain(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "history") return historyMain(argc - 1, argv + 1);
  Run run;
  Options options;
  CLI::App app{"Measures the path to a Brontavel server: download and upload capacity, idle and "
               "loaded latency, responsiveness (RPM).",
               "brontavel-measure"};
  app.add_option("url", options.urls,
                 "server URL (http[s]://host[:port][/prefix]); several: the one with the lowest idle latency is measured")
      ->capture_default_str();
  addLoadOptions(app, run.settings);
  addConnectionOptions(app, options);
  addOutputOptions(app, options);
  app.set_version_flag("--version", std::string("brontavel-measure ") + version);
  app.footer("A --history read back: brontavel-measure history FILE (--help there for its options).");
  try {
    app.parse(argc, argv);
  } catch (CLI::ParseError const& e) {
    int const code = app.exit(e);  // prints help, the version or the complaint
    return code == 0 ? 0 : 2;
  }
  return measureAsAsked(run, options);
}

// The run on its own event loops, with Ctrl-C and SIGTERM watched apart from it: they end it
// through its stop, and what cut it short is told in the result.
Failure runWatched(Run const& run, Result& result) {
  net::io_context signalLoop(1);
  net::signal_set signals(signalLoop, SIGINT, SIGTERM);
  Stop stop;
  int stopSignal = 0;  // read once the watcher has been joined
  signals.async_wait([&stop, &signals, &stopSignal](beast::error_code ec, int number) {
    if (ec) return;
    stopSignal = number;
    stop.request();
    // A second Ctrl-C gets the default action again: it ends the process at once.
    signals.clear(ec);
  });
  std::thread watcher([&signalLoop] { signalLoop.run(); });
  Failure failure = runMeasurement(run, stop, result);
  net::post(signalLoop, [&signals] { signals.cancel(); });
  watcher.join();
  if (stopSignal != 0) result.stoppedBy = stopSignal == SIGTERM ? "SIGTERM" : "Ctrl-C";
  return failure;
}

int measureOnce(Run run, Options const& options, std::vector<Target> const& targets, Records& records) {
  std::unique_ptr<Sink> const sink = sinkFor(SinkChoice{options.json, options.jsonStream, options.csv, options.csvHeader});
  Output output(progressWanted(::isatty(STDERR_FILENO) == 1, options.quiet || options.json), *sink);
  run.target = targets.front();
  run.dialer = dialerFor(run.dialer, run.target);
  if (targets.size() > 1) run.candidates = targets;
  run.observer = &output;

  Result result;
  result.startedAt = rfc3339Now();
  sink->begin(targets.size() == 1 ? targets.front().url : "", result.startedAt);
  Failure const failure = runWatched(run, result);
  output.clearProgress();
  if (failure) {
    // Before a server is chosen among several, no one URL is to blame.
    std::string const message = (result.url.empty() ? "" : result.url + ": ") + failure.what;
    boost::json::value const document = resultDocument(result, message, options.samples);
    sink->failure(document, message);
    std::fprintf(stderr, "brontavel-measure: %s\n", message.c_str());
    records.keep(document, targets.front().url);
    return 1;
  }
  // The engine returned its facts; what they warn of is judged here, once.
  result.warnings = warningsFor(result);
  boost::json::value const document = resultDocument(result, {}, options.samples);
  sink->end(result, document);
  bool const kept = records.keep(document, targets.front().url);
  if (!options.plot.empty() && !writeFile(options.plot, plotSvg(result))) {
    std::fprintf(stderr, "brontavel-measure: cannot write the plot to %s\n", options.plot.c_str());
    return 1;
  }
  if (result.cutShort) return cutShortStatus;
  return kept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return measureMain(argc, argv);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "brontavel-measure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "brontavel-measure: unexpected failure\n");
  }
  return 1;
}
