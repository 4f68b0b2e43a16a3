/*
 * Parses the command line, reads the matching runs from a history database, and prints their
 * summary as JSON, CSV or a table. The same filtered rows feed the summary, the optional SVG plot
 * and the optional --below check. The steps run in that order and each can end the program, so a
 * bad argument is reported before the file is opened and a failed plot before the threshold is
 * judged.
 */
#include "client/cli/measureHistory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "client/output/format.hpp"
#include "client/records/history.hpp"
#include "client/records/historyPlot.hpp"
#include "client/records/historySummary.hpp"

namespace {

using namespace brontavel::client;

// Returns the status as well as printing, so a caller can write `return complain(...)`.
int complain(std::string const& complaint) {
  std::fprintf(stderr, "brontavel-measure history: %s\n", complaint.c_str());
  return 2;
}

}  // namespace

int historyMain(int argc, char** argv) {
  std::string path;
  std::string since;
  HistoryFilter filter;
  bool json = false;
  bool csv = false;
  std::string plot;
  std::string below;
  std::size_t runs = 0;
  CLI::App app{"Summarizes a history that --history kept: per URL and family, the runs, the failures and the "
               "median, 10th and 90th percentile of each figure.",
               "brontavel-measure history"};
  app.add_option("file", path, "the SQLite database")->required();
  app.add_option("--since", since, "runs from this time on: 2026-12-24, 2026-12-24T18:00Z, or back from now: 24h, 7d");
  app.add_option("--url", filter.url, "runs of this server only");
  auto* jsonFlag = app.add_flag("--json", json, "the summary as one JSON document");
  app.add_flag("--csv", csv, "the summary as CSV, a header line first")->excludes(jsonFlag);
  app.add_option("--plot", plot, "draw download, upload and loaded latency over time into this SVG file");
  auto* belowOption = app.add_option("--below", below, "exit 1 when, for a URL and family, each of the last --runs runs "
                                                       "measured a download under this rate (50M, 20Mbit/s); a failed run counts");
  app.add_option("--runs", runs, "how many of the last runs --below looks at")->check(CLI::PositiveNumber)->needs(belowOption);
  // Together with needs() above, this makes the two options a pair: either one alone is a parse
  // error, so `runs` is at least 1 whenever a threshold is set.
  belowOption->needs(app.get_option("--runs"));
  try {
    app.parse(argc, argv);
  } catch (CLI::ParseError const& e) {
    int const code = app.exit(e);
    // CLI11 also throws for --help, with code 0. Its other codes become 2, because 1 is kept for
    // --below's verdict.
    return code == 0 ? 0 : 2;
  }
  std::optional<double> threshold;
  if (!below.empty() && !(threshold = parseRate(below))) return complain("--below " + below + ": not a rate (50M, 20Mbit/s)");
  if (!since.empty()) {
    auto const bound = sinceBound(since, std::chrono::system_clock::now());
    if (!bound) return complain("--since " + since + ": neither a UTC time (2026-12-24T18:00Z) nor a duration (24h)");
    filter.since = *bound;
  }
  std::string complaint;
  auto history = History::open(path, false, complaint);
  if (!history) return complain(complaint);
  auto const rows = history->read(filter, complaint);
  if (!rows) return complain(complaint);

  auto const groups = summarizeHistory(*rows);
  if (json) {
    std::cout << jsonText(historyJson(groups)) << '\n';
  } else if (csv) {
    std::cout << historyCsv(groups);
  } else {
    std::cout << historyTable(groups);
  }
  // The summary goes out before the plot is tried, so a plot that fails does not hold it back.
  std::cout.flush();
  if (!plot.empty()) {
    std::ofstream file(plot, std::ios::binary | std::ios::trunc);
    file << historyPlotSvg(*rows);
    // Closing writes out what is still buffered, so the test below also catches a late failure
    // such as a full disk.
    file.close();
    if (!file) {
      std::fprintf(stderr, "brontavel-measure history: cannot write the plot to %s\n", plot.c_str());
      return 2;
    }
  }
  if (!threshold) return 0;
  // One group under the rate is enough for status 1.
  return std::any_of(groups.begin(), groups.end(),
                     [&](HistoryGroup const& group) { return lastRunsBelow(group, *threshold, runs); })
             ? 1
             : 0;
}
