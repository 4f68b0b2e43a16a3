// Pure functions of the client: statistics, URL handling, formatting, the ramp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "client/engine/heldBack.hpp"
#include "client/engine/hostFacts.hpp"
#include "client/engine/loadPlan.hpp"
#include "client/engine/ramp.hpp"
#include "client/figures/responsiveness.hpp"
#include "client/figures/statistics.hpp"
#include "client/figures/warnings.hpp"
#include "client/output/progress.hpp"
#include "client/output/report.hpp"
#include "client/output/svgPlot.hpp"
#include "client/wire/target.hpp"

namespace brontavel::client {
namespace {

// The rank is fraction * (n - 1) in sorted order. Four samples at 0.5 give rank 1.5, halfway
// between 2 and 3: 2.5. Eleven at 0.9 give rank 9, exactly the tenth value, 100. The input may be
// unsorted, one sample is its own percentile at 0.9, and no samples give 0.
TEST(ClientStatistics, PercentilesInterpolateBetweenRanks) {
  struct Case {
    std::vector<double> samples;
    double fraction;
    double expected;
  };
  for (Case const& c : std::vector<Case>{{{}, 0.5, 0},
                                         {{7}, 0.9, 7},
                                         {{3, 1, 2}, 0.5, 2},
                                         {{1, 2, 3, 4}, 0.5, 2.5},
                                         {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 0.9, 100},
                                         {{1, 2}, 1.0, 2}}) {
    EXPECT_DOUBLE_EQ(percentile(c.samples, c.fraction), c.expected) << c.samples.size() << " samples";
  }
}

// Jitter is the mean absolute step from one sample to the next as they were taken: 2, 1 and 4, so
// 7/3. Were the samples sorted first, as the median needs, the steps would be 1, 1 and 3 and the
// jitter 5/3. A single sample has no step and gives 0.
TEST(ClientStatistics, SummaryTakesJitterInSampleOrder) {
  std::vector<double> const samples{1, 3, 2, 6};
  LatencySummary const s = summarize(samples);
  EXPECT_EQ(s.samples, 4u);
  EXPECT_DOUBLE_EQ(s.medianMs, 2.5);
  EXPECT_DOUBLE_EQ(s.jitterMs, (2.0 + 1.0 + 4.0) / 3);
  EXPECT_DOUBLE_EQ(summarize(std::vector<double>{5}).jitterMs, 0);
}

// Five percent of twenty samples is one, the outlier; with it the mean would be 59.5. A lone
// sample must survive the trimming, and an empty list gives 0 without a division by zero.
TEST(ClientStatistics, TrimmedMeanDropsTheTopFivePercent) {
  std::vector<double> samples(19, 10.0);
  samples.push_back(1000);  // one outlier in twenty
  EXPECT_DOUBLE_EQ(trimmedMean(samples, trimmedMeanShare), 10.0);
  EXPECT_DOUBLE_EQ(trimmedMean(std::vector<double>{4}, trimmedMeanShare), 4.0);
  EXPECT_DOUBLE_EQ(trimmedMean(std::vector<double>{}, trimmedMeanShare), 0.0);
}

// 60000 ms in a minute over 100 ms a round trip is 600. A time of 0 stands for no figure and gives
// 0, not infinity.
TEST(ClientStatistics, RoundTripsPerMinute) {
  EXPECT_DOUBLE_EQ(roundTripsPerMinute(100), 600);
  EXPECT_DOUBLE_EQ(roundTripsPerMinute(0), 0);
}

// Probes at `perSecond` a second over [from, to), each with these terms (ms; tls < 0: none).
std::vector<Sample> probesOf(double from, double to, double tcp, double tls, double http, double self,
                             int perSecond = 10) {
  std::vector<Sample> samples;
  // The margin absorbs rounding. Ten additions of 0.1 come to slightly less than 1, so without it
  // a one-second range would get an eleventh round of probes at its very end.
  for (double t = from; t < to - 1e-9; t += 1.0 / perSecond) {
    // The probes of one round share the start time t, so a window that takes one of them takes the
    // whole round.
    samples.push_back({SampleKind::httpSelf, t, self});
    samples.push_back({SampleKind::tcpForeign, t, tcp});
    if (tls >= 0) samples.push_back({SampleKind::tlsForeign, t, tls});
    samples.push_back({SampleKind::httpForeign, t, http});
  }
  return samples;
}

// The figure is the mean of two rates: one from the foreign terms, averaged over as many as there
// are, and one from the self probes. So the rows come to (2000 + 1200) / 2 = 1600 and (1500 +
// 2000) / 2 = 1750.
TEST(ClientResponsiveness, FormulaWithAndWithoutTls) {
  struct Case {
    char const* name;
    std::vector<Sample> samples;
    double rpm;
  };
  // Two seconds of probes give twenty self samples of 50 ms. Untrimmed, the added 5000 ms would
  // lift their mean to about 286 ms and pull the figure from 1600 down to about 1105.
  std::vector<Sample> outlier = probesOf(0, 2, 20, -1, 40, 50);
  outlier.push_back({SampleKind::httpSelf, 1.5, 5000});  // one in 21: trimmed
  // The foreign terms are complete here. Half of the formula is not passed off as a figure: with
  // the self term missing the result is 0.
  std::vector<Sample> noSelf = probesOf(0, 1, 20, -1, 40, 50);
  std::erase_if(noSelf, [](Sample const& s) { return s.kind == SampleKind::httpSelf; });
  std::vector<Case> const cases{
      // foreign 60000 / ((20 + 40) / 2) = 2000, self 60000 / 50 = 1200
      {"without TLS", probesOf(0, 1, 20, -1, 40, 50), 1600},
      // foreign 60000 / ((20 + 40 + 60) / 3) = 1500, self 60000 / 30 = 2000
      {"with TLS", probesOf(0, 1, 20, 40, 60, 30), 1750},
      {"the slowest 5 % trimmed", outlier, 1600},
      {"no self probe: no figure", noSelf, 0},
  };
  for (Case const& c : cases) {
    // The window of 0 to 10 s is wider than the samples, so all of them count in these rows.
    EXPECT_DOUBLE_EQ(rpmOf(termsBetween(c.samples, 0, 10)), c.rpm) << c.name;
  }
  // Without TLS the term is absent, not zero; a zero would enter the foreign average as a third,
  // very fast term.
  Terms const tls = termsBetween(probesOf(0, 1, 20, 40, 60, 30), 0, 10);
  EXPECT_EQ(tls.tlsForeignMs, 40.0);
  EXPECT_FALSE(termsBetween(probesOf(0, 1, 20, -1, 40, 50), 0, 10).tlsForeignMs.has_value());
  // Only samples started inside the window count.
  std::vector<Sample> twoHalves = probesOf(0, 1, 20, -1, 40, 50);
  // Every term of the second half is ten times slower: foreign 60000 / 300 = 200, self 60000 / 500
  // = 120, mean 160. A window that let in samples of the other half would miss both exact values.
  std::vector<Sample> const later = probesOf(1, 2, 200, -1, 400, 500);
  twoHalves.insert(twoHalves.end(), later.begin(), later.end());
  EXPECT_DOUBLE_EQ(rpmOf(termsBetween(twoHalves, 0, 1)), 1600);
  EXPECT_DOUBLE_EQ(rpmOf(termsBetween(twoHalves, 1, 2)), 160);
}

// Stability needs four figures, however equal fewer are, and looks at the last four alone: the
// leading 10 in the fourth row would otherwise spoil it. A steady fall such as 2000 to 1000 is a
// spread like any other.
TEST(ClientResponsiveness, StabilityOverTheLastFourFigures) {
  struct Case {
    char const* name;
    std::vector<double> values;
    bool stable;
  };
  std::vector<Case> const cases{
      {"flat", {1000, 1000, 1000, 1000}, true},
      {"within 5 %", {960, 1040, 960, 1000}, true},  // deviation 40 < 50
      {"beyond 5 %", {900, 1100, 900, 1000}, false},  // deviation 86.6
      {"only the last four count", {10, 1000, 1000, 1000, 1000}, true},
      {"three are not enough", {1000, 1000, 1000}, false},
      {"still falling", {2000, 1500, 1200, 1000}, false},
  };
  for (Case const& c : cases) EXPECT_EQ(stable(c.values), c.stable) << c.name;
}

// The three levels of confidence: low when there are fewer than four intervals, high when four in
// a row became stable, medium when there were enough but they never did. The ranges start at 2 s
// in places, so the results must be in the phase's own time and not counted from the window's
// start.
TEST(ClientResponsiveness, ConfidenceAndWindow) {
  // Steady probes over 3 s: no four intervals yet.
  Responsiveness const short3 = responsivenessOf(probesOf(2, 5, 20, -1, 40, 50), 2, 5);
  EXPECT_EQ(short3.confidence, Confidence::low);
  // From 2 to 5 s there are three intervals of one second, one short of what stability needs. The
  // figure is still given, over what there is.
  EXPECT_EQ(short3.intervals, 3);
  EXPECT_DOUBLE_EQ(short3.rpm, 1600);
  // Steady from the start: stable at the fourth interval, its figure over those four.
  Responsiveness const steady = responsivenessOf(probesOf(2, 10, 20, -1, 40, 50), 2, 10);
  EXPECT_EQ(steady.confidence, Confidence::high);
  EXPECT_DOUBLE_EQ(steady.fromSeconds, 2);
  // The window closes with the fourth interval, 2 + 4 = 6 s, although probes go on to 10 s.
  EXPECT_DOUBLE_EQ(steady.toSeconds, 6);
  EXPECT_DOUBLE_EQ(steady.rpm, 1600);
  // The queue keeps growing: four intervals and more, never stable; the last four count.
  std::vector<Sample> growing;
  // In second i each term is 20 * (i + 1) ms, so that second's figure is 60000 over it: 3000,
  // 1500, 1000, 750, 600, 500. The last four still halve from first to last, far beyond 5 %.
  for (int i = 0; i < 6; ++i) {
    std::vector<Sample> const second = probesOf(i, i + 1, 20.0 * (i + 1), -1, 20.0 * (i + 1), 20.0 * (i + 1));
    growing.insert(growing.end(), second.begin(), second.end());
  }
  Responsiveness const rising = responsivenessOf(growing, 0, 6);
  EXPECT_EQ(rising.confidence, Confidence::medium);
  EXPECT_DOUBLE_EQ(rising.fromSeconds, 2);
  EXPECT_DOUBLE_EQ(rising.toSeconds, 6);
  // Checks that figure and reported window belong together: recomputing over 2 to 6 s has to give
  // the same value.
  EXPECT_DOUBLE_EQ(rising.rpm, rpmOf(termsBetween(growing, 2, 6)));
  // A partial last interval is one of them.
  EXPECT_EQ(responsivenessOf(probesOf(0, 2.5, 20, -1, 40, 50), 0, 2.5).intervals, 3);
  // No samples and a window of no length: the result is 0, with no division by either.
  EXPECT_EQ(responsivenessOf({}, 0, 0).rpm, 0);
}

// The edges are not all on the same side: 300 itself is still poor, whereas 1000 is already good
// and 6000 already excellent.
TEST(ClientResponsiveness, BandEdges) {
  struct Case {
    double rpm;
    char const* band;
  };
  for (Case const& c : std::vector<Case>{{120, "poor"}, {300, "poor"}, {300.5, "fair"}, {999, "fair"},
                                         {1000, "good"}, {5999, "good"}, {6000, "excellent"}, {20000, "excellent"}}) {
    EXPECT_STREQ(bandName(c.rpm), c.band) << c.rpm;
  }
}

// hostField is what goes into the request: it keeps the brackets of an IPv6 address and leaves out
// a port that is the scheme's default. `host` has no brackets, as it is used for the address. A
// trailing slash is dropped from basePath, so a path starting with "/" can follow it; a bare "/"
// becomes empty.
TEST(ClientTarget, UrlsNameHostPortAndPrefix) {
  struct Case {
    char const* url;
    char const* host;
    char const* port;
    char const* hostField;
    char const* basePath;
  };
  for (Case const& c : std::vector<Case>{
           {"http://localhost:8080", "localhost", "8080", "localhost:8080", ""},
           {"http://127.0.0.1", "127.0.0.1", "80", "127.0.0.1", ""},
           {"http://[::1]:8080/", "::1", "8080", "[::1]:8080", ""},
           {"http://example.test:81/speed/", "example.test", "81", "example.test:81", "/speed"},
           {"HTTP://h:8080", "h", "8080", "h:8080", ""},
           {"https://example.test/speed", "example.test", "443", "example.test", "/speed"},
           {"HTTPS://[::1]:8443", "::1", "8443", "[::1]:8443", ""},
       }) {
    std::string complaint;
    auto target = parseTarget(c.url, complaint);
    // An ASSERT, since the lines below dereference the target.
    ASSERT_TRUE(target) << c.url << ": " << complaint;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->hostField, c.hostField) << c.url;
    EXPECT_EQ(target->basePath, c.basePath) << c.url;
    // The expected value is read from the URL: index 4 is the "s" of https, in either case, and
    // the ":" of http.
    EXPECT_EQ(target->secure, c.url[4] == 's' || c.url[4] == 'S') << c.url;
  }
}

// A refusal gives no target and says why. Ports must be digits from end to end and in range, so
// "8080x" is refused and not read as 8080, and 0 and 99999 are refused as well. Queries and user
// names are turned down, not silently dropped.
TEST(ClientTarget, RefusesWhatItCannotMeasure) {
  struct Case {
    char const* url;
    char const* complaint;  // a part of it
  };
  for (Case const& c : std::vector<Case>{
           {"ftp://localhost:8080", "http:// and https://"},
           {"localhost:8080", "http://"},
           {"https://h:8443x", "bad port 8443x"},
           {"127.0.0.1:8080", "starts with http://"},
           {"not a url", "starts with http://"},
           {"http://", "no host"},
           {"http://h/?bytes=1", "query"},
           {"http://h:99999", "bad port 99999"},
           {"http://h:0", "bad port 0"},
           {"http://127.0.0.1:8080x", "bad port 8080x"},
           {"http://localhost:8080abc/", "bad port 8080abc"},
           {"http://127.0.0.1:-1", "bad port -1"},
           {"http://[::1]:8080x/", "bad port 8080x"},
           {"http://[::1]x/", "bad port"},
           {"http://user:pass@h:8080", "user or password"},
           {"http://user@h/", "user or password"},
       }) {
    std::string complaint;
    EXPECT_FALSE(parseTarget(c.url, complaint)) << c.url;
    // Looks for a part of the complaint, so the rest of the sentence can be reworded without
    // touching the table.
    EXPECT_NE(complaint.find(c.complaint), std::string::npos) << c.url << ": " << complaint;
  }
}

// Three significant digits, with the unit chosen after rounding: 999.6 Mbit/s would print as 1000
// Mbit/s, so it becomes 1.00 Gbit/s. Units are decimal.
TEST(ClientReport, RatesTakeTheLargestFittingUnit) {
  struct Case {
    double bitsPerSecond;
    char const* text;
  };
  for (Case const& c : std::vector<Case>{{0, "0.00 bit/s"},
                                         {950, "950 bit/s"},
                                         {94'312'000, "94.3 Mbit/s"},
                                         {999'600'000, "1.00 Gbit/s"},
                                         {12'503'000'000, "12.5 Gbit/s"}}) {
    EXPECT_EQ(formatRate(c.bitsPerSecond), c.text);
  }
}

TEST(ClientReport, VolumesTakeGigabytesFromAThousandMegabytes) {
  struct Case {
    std::uint64_t bytes;
    char const* text;
  };
  for (Case const& c : std::vector<Case>{{0, "0.0 MB"},
                                         {2'097'152, "2.1 MB"},
                                         {999'940'000, "999.9 MB"},
                                         {999'960'000, "1.00 GB"},
                                         {16'930'600'000, "16.93 GB"},
                                         {1'250'000'000'000, "1250.00 GB"}}) {
    EXPECT_EQ(formatVolume(c.bytes), c.text);
  }
}

// Width is counted in characters because the blocks are three bytes each in UTF-8: "up ▁▂▃▄" is 7
// columns but 15 bytes. A cut by bytes at 5 would end inside the first block and leave a broken
// character on the terminal.
TEST(ClientReport, ProgressLineIsCutToTheWidthInCharacters) {
  struct Case {
    std::string line;
    std::size_t columns;
    std::string expected;
  };
  for (Case const& c : std::vector<Case>{{"download 94.3 Mbit/s", 40, "download 94.3 Mbit/s"},
                                         {"download 94.3 Mbit/s", 8, "download"},
                                         {"up ▁▂▃▄", 5, "up ▁▂"},  // a block is one column, three bytes
                                         {"up ▁▂▃▄", 7, "up ▁▂▃▄"},
                                         {"abc", 0, ""}}) {
    EXPECT_EQ(fitted(c.line, c.columns), c.expected) << c.line << " in " << c.columns;
  }
}

// Eight heights, the largest sample taking the full one. Half of the largest falls at 3.5 of 7
// steps and rounds up to the fifth block.
TEST(ClientReport, SparklineScalesToTheLargestSample) {
  EXPECT_EQ(sparkline({0, 1, 2}), "▁▅█");
}

// Splits one CSV line as RFC 4180 reads it.
std::vector<std::string> csvFields(std::string line) {
  // Drops the line's own newline; one inside quotes further in stays part of its field.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // Starts with one field, so that n commas give n + 1 fields and a trailing comma gives an empty
  // last one, as the column count needs.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char const c = line[i];
    // Inside quotes a doubled quote stands for one. This has to be tested before the plain quote
    // below, which would take the pair as an end and a new start and lose the character.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A result with an upload but no download, so that one row has both measured and empty columns. A
// value that was not measured must be empty: a 0 would read as a measurement.
TEST(ClientReport, CsvLineFollowsItsHeaderWithEmptyForNull) {
  Result result;
  // The comma and the quotes force the field to be quoted and its quotes doubled; the row only
  // splits into the right number of fields if both are done.
  result.url = "http://host:8080/a,\"b\"";
  result.startedAt = "2026-12-22T09:00:00.000Z";
  result.idle = summarize(std::vector<double>{1, 2, 3, 4, 5});
  result.upload.emplace();
  result.upload->bitsPerSecond = 94000000.4;
  result.upload->streams = 2;
  result.upload->tcp.streams = 2;
  result.upload->tcp.segmentsSent = 1000;
  result.upload->tcp.retransmits = 3;
  std::vector<std::string> const header = csvFields(csvHeader());
  std::vector<std::string> const line = csvFields(csvLine(resultDocument(result, "it broke, once")));
  // Stops here on a mismatch, because `column` uses positions in the header as indexes into the
  // row.
  ASSERT_EQ(line.size(), header.size()) << csvLine(resultDocument(result));
  // Looks a value up by its column's name, so the test does not depend on the order of the columns
  // between first and last. An unknown name is reported and gives "?", as EXPECT_NE does not end
  // the test.
  auto column = [&](std::string const& name) {
    auto const at = std::find(header.begin(), header.end(), name);
    EXPECT_NE(at, header.end()) << name;
    return at == header.end() ? std::string("?") : line[static_cast<std::size_t>(at - header.begin())];
  };
  EXPECT_EQ(header.front(), "startedAt");
  EXPECT_EQ(header.back(), "warnings");
  EXPECT_EQ(column("warnings"), "");  // none
  EXPECT_EQ(column("url"), result.url);
  EXPECT_EQ(column("error"), "it broke, once");
  EXPECT_EQ(column("idleMedianMs"), "3");
  // Rates are written as whole bits per second: 94000000.4 loses its fraction.
  EXPECT_EQ(column("uploadBitsPerSecond"), "94000000");
  EXPECT_EQ(column("uploadStreams"), "2");
  // 3 retransmits over 1000 segments sent.
  EXPECT_EQ(column("uploadRetransmitShare"), "0.003");
  EXPECT_EQ(column("downloadBitsPerSecond"), "");  // not measured
  EXPECT_EQ(column("uploadLoadedMedianMs"), "");   // too few samples
  EXPECT_EQ(column("simultaneous"), "false");
  EXPECT_EQ(column("error").find('\n'), std::string::npos);
}

// A download at `figure` with loaded latency `loadedMs`, after an idle latency of `idleMs`;
// connects under load take `connectMs` (by default as long as idle: the kernel answers them).
Result warnedResult(double figure, double idleMs, double loadedMs, double cpuShare, std::uint64_t outOfOrder,
                    double linkBitsPerSecond, std::optional<double> connectMs = std::nullopt) {
  Result r;
  r.idle = {idleMs, idleMs, 0, 20};
  r.allowedCpus = 2;
  r.device = "eth0";
  // 0 stands for a link whose speed is not known; the link warning then has nothing to compare
  // with.
  r.linkBitsPerSecond = linkBitsPerSecond;
  DirectionResult& d = r.download.emplace();
  d.bitsPerSecond = figure;
  d.loaded = {loadedMs, loadedMs, 0, 20};
  // Connect latency is set apart from loaded latency because the hosts-timed warning turns on the
  // relation of the two.
  d.loadedConnect = {connectMs.value_or(idleMs), connectMs.value_or(idleMs), 0, 20};
  d.cpuShare = cpuShare;
  d.tcp.streams = 4;
  d.tcp.segmentsReceived = 10000;
  d.tcp.outOfOrder = outOfOrder;
  return r;
}

// Rows come in pairs on both sides of a threshold. The link warning starts when the figure reaches
// 90 % of the link: 95 of 104 is 91 %, 95 of 106 is under 90 %. The hosts-timed one needs an idle
// latency under 1 ms, a loaded one at least ten times that, no notable loss, and connects taking
// less than half the loaded latency: 66 of 134 ms warns, 67 does not. With the client's CPU spent,
// slow connects no longer prevent it.
TEST(ClientWarnings, EachAppearsWhenItsCauseIsThereAndNotOtherwise) {
  struct Case {
    char const* what;
    Result result;
    std::vector<std::string> codes;
  };
  for (Case const& c : std::vector<Case>{
           {"nothing to say", warnedResult(90e6, 5, 20, 0.5, 0, 1e9), {}},
           {"CPU at 90 %", warnedResult(90e6, 5, 20, 0.9, 0, 0), {"client-cpu"}},
           {"CPU at 89 %", warnedResult(90e6, 5, 20, 0.89, 0, 0), {}},
           {"link below the figure", warnedResult(95e6, 5, 20, 0.5, 0, 90e6), {"link-speed"}},
           {"link within 10 %", warnedResult(95e6, 5, 20, 0.5, 0, 104e6), {"link-speed"}},
           {"link 11 % above", warnedResult(95e6, 5, 20, 0.5, 0, 106e6), {}},
           {"link speed unknown", warnedResult(95e6, 5, 20, 0.5, 0, 0), {}},
           {"hosts timed", warnedResult(9e9, 0.2, 2, 0.5, 0, 0), {"hosts-timed"}},
           {"loaded under 10x", warnedResult(9e9, 0.2, 1.9, 0.5, 0, 0), {}},
           {"idle 1 ms", warnedResult(9e9, 1, 50, 0.5, 0, 0), {}},
           {"loss seen", warnedResult(9e9, 0.2, 2, 0.5, 100, 0), {}},
           // A deep, loss-free queue on the path holds the handshake as long as the request.
           {"a queue on the path", warnedResult(95e6, 0.2, 134, 0.5, 0, 0, 133), {}},
           {"handshakes at half the round trip", warnedResult(95e6, 0.2, 134, 0.5, 0, 0, 67), {}},
           {"handshakes under half the round trip", warnedResult(95e6, 0.2, 134, 0.5, 0, 0, 66), {"hosts-timed"}},
           {"handshakes at once", warnedResult(95e6, 0.2, 134, 0.5, 0, 0, 0.05), {"hosts-timed"}},
           {"the path's queue, this side's CPU spent", warnedResult(95e6, 0.2, 134, 0.95, 0, 0, 133),
            {"client-cpu", "hosts-timed"}},
           {"all three", warnedResult(95e6, 0.2, 2, 0.95, 0, 100e6), {"client-cpu", "link-speed", "hosts-timed"}}}) {
    std::vector<std::string> codes;
    for (Warning const& w : warningsFor(c.result)) {
      codes.push_back(w.code);
      EXPECT_FALSE(w.message.empty()) << c.what;
      EXPECT_EQ(w.message.find(';'), std::string::npos) << c.what << ": the CSV separates warnings by it";
    }
    // Compares whole lists, so a surplus warning fails as a missing one does, and the order is
    // fixed too.
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

// The file holds Mbit/s, so 100 becomes 100e6 bit/s. The -1 of an unknown speed, an empty file and
// a missing device all give no value, and so does a name with a path in it.
TEST(ClientWarnings, LinkSpeedIsReadFromTheDevicesSpeedFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto const root = std::filesystem::path(::testing::TempDir()) / ("net" + std::to_string(::getpid()));
  for (auto const& [device, content] : std::vector<std::pair<std::string, std::string>>{
           {"slow0", "100\n"}, {"unknown0", "-1\n"}, {"empty0", ""}}) {
    std::filesystem::create_directories(root / device);
    std::ofstream(root / device / "speed") << content;
  }
  EXPECT_EQ(linkSpeed("slow0", root.string()), 100e6);
  EXPECT_EQ(linkSpeed("unknown0", root.string()), std::nullopt);
  EXPECT_EQ(linkSpeed("empty0", root.string()), std::nullopt);
  EXPECT_EQ(linkSpeed("absent0", root.string()), std::nullopt);
  EXPECT_EQ(linkSpeed("../slow0", root.string()), std::nullopt);
  std::filesystem::remove_all(root);
}

// Fills the table with values as wide as they get, so a row that grows past 80 columns fails here.
// The same result then serves to check the counted share of the retransmits and the parameters in
// the JSON.
TEST(ClientReport, TableFitsEightyColumns) {
  Result r = warnedResult(1234.5e6, 1234.56, 12345.67, 0.5, 0, 0);
  r.url = "http://speed.example:8080";
  r.address = "192.0.2.1:8080";
  r.startedAt = "2027-01-05T00:00:00.000Z";
  r.idleConnect = {0.04, 0.1, 0.02, 10};
  r.download->streams = 16;
  r.download->seconds = 30.5;
  r.download->bytes = 123456789012;
  r.download->countedFrom = 15;  // counted from half time: the longest state
  r.download->loaded.samples = 12000;
  r.download->loadedConnect = {12345.67, 12345.67, 1234.56, 12000};
  r.download->tcp.receiverRttStreams = 16;
  r.download->tcp.receiverRttMs = 12345.67;
  r.download->tcp.minRttMs = 12345.67;
  // Copies the download so that the upload is just as wide, then replaces the TCP figures, since a
  // sender has others than a receiver.
  DirectionResult& up = r.upload.emplace(*r.download);
  up.tcp = {};
  up.tcp.streams = 16;
  up.tcp.rttMs = 12345.67;
  up.tcp.minRttMs = 12345.67;
  up.tcp.segmentsSent = 123456789;
  up.tcp.retransmits = 12345678;
  up.tcp.congestionWindowBytes = 123456789;
  up.tcp.deliveryBitsPerSecond = 987.6e6;
  up.tcpAtCount = up.tcp;  // the ramp's share: the counted window sent 23456789 and resent 345678
  up.tcpAtCount.segmentsSent = 100000000;
  up.tcpAtCount.retransmits = 12000000;
  r.loaded = {12345.67, 12345.67, 1234.56, 24000};
  r.warnings = {{"hosts-timed", "Idle latency is 0.20 ms and latency under the download 20.00 ms with next to no "
                                "loss seen, so the loaded latency times the hosts rather than the path."}};
  std::string const table = summaryTable(r);
  std::istringstream rows(table);
  std::string joined;  // a row that went on under its figures, joined again
  // A continuation row starts with 17 spaces, the width of the label column. If the table's layout
  // changes, this has to change with it, or wrapped rows are no longer joined.
  std::string const indent(17, ' ');
  for (std::string row; std::getline(rows, row);) {
    // size() counts bytes, which equals columns for ASCII; a multi-byte character would make the
    // check stricter, not looser.
    EXPECT_LE(row.size(), 80u) << row;
    joined += row.starts_with(indent) ? " " + row.substr(indent.size()) : "\n" + row;
  }
  EXPECT_NE(table.find("counted from half time (still growing)"), std::string::npos) << table;
  // The whole phase: 12345678 of 123456789 segments is 10.000 %. The counted window is that less
  // tcpAtCount: 345678 of 23456789, 1.474 %.
  EXPECT_NE(table.find("12345678 (10.000 %) over the phase, 345678 (1.474 %) counted"), std::string::npos) << table;
  auto const document = resultDocument(r);
  auto const& tcp = document.at("upload").at("tcp");
  // to_number takes a JSON number however it is stored, signed, unsigned or floating; as_int64
  // would fail on the other kinds.
  EXPECT_EQ(tcp.at("retransmits").to_number<std::int64_t>(), 12345678);
  EXPECT_EQ(tcp.at("countedSegmentsSent").to_number<std::int64_t>(), 23456789);
  EXPECT_EQ(tcp.at("countedRetransmits").to_number<std::int64_t>(), 345678);
  EXPECT_NEAR(tcp.at("countedRetransmitShare").as_double(), 0.014737, 1e-6);
  // The parameters the responsiveness was taken with: -09's, with the 1 s interval kept.
  auto const& parameters = document.at("responsiveness").at("parameters");
  EXPECT_EQ(parameters.at("draft").as_string(), "draft-ietf-ippm-responsiveness-09");
  EXPECT_EQ(parameters.at("intervalSeconds").to_number<double>(), 1);
  EXPECT_EQ(parameters.at("movingAverageIntervals").to_number<int>(), 4);
  // The message is longer than a row and is wrapped in the table, so it can be found whole only in
  // the joined text.
  EXPECT_TRUE(joined.ends_with("\nwarning [hosts-timed] " + r.warnings[0].message)) << table;
}

// The same two warnings in three forms: a row each in the table, an array of objects in the JSON,
// and one field in the CSV.
TEST(ClientWarnings, InTheTableTheJsonAndTheCsv) {
  Result r = warnedResult(95e6, 5, 20, 0.5, 0, 0);
  r.warnings = {{"client-cpu", "One sentence."}, {"link-speed", "Another, with a comma."}};
  EXPECT_NE(summaryTable(r).find("warning [client-cpu] One sentence.\nwarning [link-speed] Another"), std::string::npos)
      << summaryTable(r);
  auto const document = resultDocument(r);
  auto const& warnings = document.at("warnings").as_array();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].at("code").as_string(), "link-speed");
  EXPECT_EQ(warnings[1].at("message").as_string(), "Another, with a comma.");
  // The CSV joins the warnings with "; " in the last field, which the comma in the second message
  // forces into quotes.
  EXPECT_TRUE(csvLine(document).ends_with(",,\"client-cpu: One sentence.; link-speed: Another, with a comma.\"\n"))
      << csvLine(document);
}

// The rows follow from one rule: arrivals less in-order bytes over the window, held between minus
// the out-of-order bytes near its start and plus those near its end. In "held at the end" that is
// 300 - 230 = 70, within 20 + 60. In "short segments, reordered at the end" it is 300 - 30 = 270,
// cut to 25: segment counts overstate short segments, and the limit keeps that from passing as
// held data.
TEST(ClientHeldBack, ArrivalsLessInOrderBytesWithinWhatCanBeHeld) {
  struct Case {
    char const* what;
    // The first two are running totals; the third is what arrived out of order in that tick alone.
    std::vector<ArrivalTick> ticks;  // {segment bytes, in-order bytes, out-of-order bytes}
    std::int64_t change;
  };
  // Window from tick 1 to tick 4, reach 2: out-of-order arrivals of ticks 0-1 bound what was
  // held at the start, those of ticks 3-4 what is held at the end.
  for (Case const& c : std::vector<Case>{
           {"nothing held", {{0, 0, 0}, {100, 100, 0}, {200, 200, 0}, {300, 300, 0}, {400, 400, 0}}, 0},
           {"held at the end", {{0, 0, 0}, {100, 100, 0}, {200, 200, 0}, {300, 250, 20}, {400, 330, 60}}, 70},
           {"held at the start, handed over inside",
            {{0, 0, 0}, {100, 40, 60}, {200, 200, 0}, {300, 300, 0}, {400, 400, 0}}, -60},
           {"held at both ends", {{0, 0, 0}, {100, 40, 60}, {200, 200, 0}, {300, 300, 0}, {400, 380, 20}}, -40},
           {"short segments, in order: nothing held",
            {{0, 0, 0}, {100, 10, 0}, {200, 20, 0}, {300, 30, 0}, {400, 40, 0}}, 0},
           {"short segments, reordered at the end: no more than arrived out of order",
            {{0, 0, 0}, {100, 10, 0}, {200, 20, 0}, {300, 30, 0}, {400, 40, 25}}, 25},
           {"out of order beyond the reach holds nothing now",
            {{0, 0, 0}, {100, 100, 0}, {200, 150, 50}, {300, 250, 0}, {400, 350, 0}}, 0}}) {
    EXPECT_EQ(heldBackChange(c.ticks, 1, 4, 2), c.change) << c.what;
  }
  // With start and end the same tick nothing can have changed, even though that tick has 9 bytes
  // out of order.
  EXPECT_EQ(heldBackChange(std::vector<ArrivalTick>{{0, 0, 0}, {9, 0, 9}}, 1, 1, 2), 0) << "an empty window";
}

// What the ramp decided at a tick (in tenths of a second), other than carrying on in a step.
struct RampEvent {
  int tick;
  Ramp::Decision decision;
  int streams;  // after the decision
  bool steady;
  // Lets a whole list of events be compared at once; a decision at the wrong tick fails as a wrong
  // decision does.
  bool operator==(RampEvent const&) const = default;
};

// What the test framework prints on a mismatch. The decision shows as its number, as a scoped enum
// has no text of its own.
std::ostream& operator<<(std::ostream& out, RampEvent const& e) {
  return out << "{" << e.tick << ", " << static_cast<int>(e.decision) << ", " << e.streams << ", " << e.steady << "}";
}

// A path's rate in bytes per second, for the streams running and the seconds since they were
// last added to.
using PathRate = std::function<double(int streams, double sinceAdded)>;

// The ramp fed ticks of 100 ms over a path of `rate`, until it stops.
std::vector<RampEvent> rampOver(double duration, int fixedStreams, int maxStreams, PathRate const& rate,
                                int& firstStreams) {
  using namespace std::chrono_literals;
  // The clock is made up: the ramp gets its times as arguments, so ten seconds of phase take no
  // real time and the results repeat exactly.
  Clock::time_point const start{};
  Ramp ramp(start, duration, fixedStreams, maxStreams);
  // Read before the first tick, since the events only show the streams after a decision.
  firstStreams = ramp.streams();
  std::vector<RampEvent> events;
  std::uint64_t bytes = 0;
  int sinceAdded = 0;  // ticks
  // Ten minutes of ticks at most. A ramp that never stops then ends the loop without a stop event,
  // and the comparison fails instead of hanging.
  for (int tick = 1; tick <= 10 * 600 + 1; ++tick) {
    // A tenth of the rate, as a tick is a tenth of a second. The ramp gets the running total, and
    // the streams are those before this tick's decision.
    bytes += static_cast<std::uint64_t>(rate(ramp.streams(), sinceAdded / 10.0) / 10);
    ++sinceAdded;
    Ramp::Decision const decision = ramp.tick(start + tick * 100ms, bytes);
    // Only new streams start slowly. After nextStep the same ones go on, so the time since the
    // addition keeps running across steps.
    if (decision == Ramp::Decision::addStreams) sinceAdded = 0;
    if (decision != Ramp::Decision::none) events.push_back({tick, decision, ramp.streams(), ramp.steady()});
    if (decision == Ramp::Decision::stop) break;
  }
  return events;
}

// A step lasts 1 s, or 0.2 s in the 2 s phase. In the first row the rate follows the streams up to
// 4, so 8 bring nothing more and counting starts at tick 40, steady. A path that grows with every
// addition is counted from half time, not steady.
TEST(ClientRamp, EachStepIsJudgedByItsSecondHalf) {
  using enum Ramp::Decision;
  // A slow start after each addition: a quarter of the rate for half a second, then half of
  // it for a second.
  auto climbing = [](double sinceAdded) { return sinceAdded < 0.5 ? 0.25 : sinceAdded < 1.5 ? 0.5 : 1.0; };
  struct Case {
    char const* what;
    double duration;
    int fixedStreams;
    int maxStreams;
    PathRate rate;
    int firstStreams;
    std::vector<RampEvent> events;
  };
  for (Case const& c : std::vector<Case>{
           {"grows: the streams double until it does not",
            10, 0, 16, [](int streams, double) { return 1e6 * std::min(streams, 4); }, 1,
            {{10, addStreams, 2, false}, {20, addStreams, 4, false}, {30, addStreams, 8, false},
             {40, count, 8, true}, {100, stop, 8, true}}},
           {"still rising from its first half to its second: one more step, once per count",
            20, 0, 2, [&](int streams, double since) { return 1e6 * streams * climbing(since); }, 1,
            {{10, nextStep, 1, false}, {20, addStreams, 2, false}, {30, nextStep, 2, false},
             {40, nextStep, 2, false}, {50, count, 2, true}, {200, stop, 2, true}}},
           {"not growing by more than 5 %: counting starts, steady",
            10, 0, 16, [](int streams, double) { return streams == 1 ? 1e6 : 1.04e6; }, 1,
            {{10, addStreams, 2, false}, {20, count, 2, true}, {100, stop, 2, true}}},
           {"still growing at half time: counting starts, not steady",
            10, 0, 64, [](int streams, double) { return 1e6 * streams; }, 1,
            {{10, addStreams, 2, false}, {20, addStreams, 4, false}, {30, addStreams, 8, false},
             {40, addStreams, 16, false}, {50, count, 16, false}, {100, stop, 16, false}}},
           {"fixed streams: none added, the same test to settle",
            10, 4, 16, [&](int streams, double since) { return 1e6 * streams * climbing(since); }, 4,
            {{10, nextStep, 4, false}, {20, nextStep, 4, false}, {30, count, 4, true}, {100, stop, 4, true}}},
           {"max streams reached: no more added, still compared",
            10, 0, 3, [](int streams, double) { return 1e6 * streams; }, 1,
            {{10, addStreams, 2, false}, {20, addStreams, 3, false}, {30, nextStep, 3, false},
             {40, count, 3, true}, {100, stop, 3, true}}},
           {"a short phase: steps of 0.2 s, counting from half time at the latest",
            2, 0, 64, [](int streams, double) { return 1e6 * streams; }, 1,
            {{2, addStreams, 2, false}, {4, addStreams, 4, false}, {6, addStreams, 8, false},
             {8, addStreams, 16, false}, {10, count, 16, false}, {20, stop, 16, false}}},
       }) {
    int firstStreams = 0;
    EXPECT_EQ(rampOver(c.duration, c.fixedStreams, c.maxStreams, c.rate, firstStreams), c.events) << c.what;
    // Checks the start apart from the events: one stream when ramping, all of them at once when
    // the number is fixed.
    EXPECT_EQ(firstStreams, c.firstStreams) << c.what;
  }
}

// What a loaded phase's plan decided over a script of ticks, one direction.
struct PlanOutcome {
  // Stays 0 when the plan never stopped within the script, a value no real stop can have because
  // ticks start at 1.
  int stopTick = 0;
  std::vector<std::pair<std::size_t, bool>> stalls;  // direction, whether a reply was checked
  int countedTick = 0;
  std::vector<std::pair<int, int>> streamChanges;  // tick, streams from then on
  std::vector<long> judgedUs;   // the stretches whose stability was asked, from the count
  long windowUs = 0;            // the probing stage the figure takes
  // Index 0 is the first second of counting. Probes before the count would have no place here.
  std::vector<int> probesPerInterval;  // due in each second from the count
  bool capped = false;
  bool steady = false;
  bool operator==(PlanOutcome const&) const = default;
};

// The test framework calls this to show a mismatch. Each field is labelled, since two outcomes
// often differ in a single number of a long list.
void PrintTo(PlanOutcome const& o, std::ostream* out) {
  *out << "stop " << o.stopTick << ", stalls";
  for (auto const& [leg, checked] : o.stalls) *out << " {" << leg << ", " << checked << "}";
  *out << ", counted " << o.countedTick << ", streams";
  for (auto const& [tick, streams] : o.streamChanges) *out << " {" << tick << ", " << streams << "}";
  *out << ", judged";
  for (long us : o.judgedUs) *out << " " << us;
  *out << ", window " << o.windowUs << ", probes";
  for (int n : o.probesPerInterval) *out << " " << n;
  *out << ", capped " << o.capped << ", steady " << o.steady;
}

struct PlanScript {
  char const* what;
  PlanSettings settings;
  // Running totals since the phase began, not the bytes of the one tick.
  std::function<LegTick(int tick)> leg;  // what the direction has moved by the tick
  int stableAfter = 0;  // intervals of probing after which the figure is stable; 0: never
  int lateFrom = 1 << 20;  // ticks from this one on come 5 µs past their time
  int endAt = 0;           // the loop ends the phase at this tick (a stop); 0: never
  PlanOutcome expected;
};

// Plays a script against a LoadPlan tick by tick on a made-up clock and records what it decides,
// so timing rules can be checked to the microsecond without waiting.
PlanOutcome runPlan(PlanScript const& script) {
  using namespace std::chrono_literals;
  Clock::time_point const start{};
  LoadPlan plan(start, script.settings);
  PlanOutcome outcome;
  int streams = plan.streams();
  Clock::time_point countedAt;
  // Handed to the plan as its test of stability. It notes each stretch it is asked about and
  // answers by the number of questions so far, this one included: stableAfter 4 says yes at the
  // fourth. Rounding to whole microseconds allows exact comparison.
  auto const stableOver = [&](double from, double to) {
    outcome.judgedUs.push_back(std::lround((to - from) * 1e6));
    return script.stableAfter > 0 && static_cast<int>(outcome.judgedUs.size()) >= script.stableAfter;
  };
  for (int tick = 1; tick <= 10 * 600; ++tick) {
    Clock::time_point const now = start + tick * phaseTick + (tick >= script.lateFrom ? 5us : 0us);
    LegTick const leg = script.leg(tick);
    PlanStep const step = plan.tick(now, std::span(&leg, 1), stableOver, tick == script.endAt);
    for (Stall const& stall : step.stalled) outcome.stalls.emplace_back(stall.leg, stall.checked);
    // Taken before the probes of the same step, which are sorted by their distance from this time.
    if (step.countingStarts) {
      outcome.countedTick = tick;
      countedAt = now;
    }
    // Leaves before the streams and probes are looked at, so those of the stopping step do not
    // appear in the outcome.
    if (step.stop) {
      outcome.stopTick = tick;
      break;
    }
    // Records a change only, and remembers the new number in the same expression for the next
    // comparison.
    if (step.streams != streams) outcome.streamChanges.emplace_back(tick, streams = step.streams);
    for (ProbeDue const& due : step.probes) {
      // Sorted by the time a probe is due, not by the tick that announced it; the two can fall in
      // different seconds.
      auto const interval = static_cast<std::size_t>(secondsBetween(countedAt, due.at));
      // Grows the list but never shortens it; a second without probes in between stays as 0.
      outcome.probesPerInterval.resize(std::max(outcome.probesPerInterval.size(), interval + 1));
      ++outcome.probesPerInterval[interval];
    }
  }
  outcome.windowUs = std::lround((plan.probedTo() - plan.probedFrom()) * 1e6);
  outcome.capped = plan.capped(0);
  outcome.steady = plan.steady();
  return outcome;
}

// A direction moving `perTick` bytes each tick, every byte handed over at once and checked.
std::function<LegTick(int)> steadyLeg(std::uint64_t perTick) {
  // Captures by value, as the returned function outlives this call.
  return [perTick](int tick) {
    auto const bytes = perTick * static_cast<std::uint64_t>(tick);
    return LegTick{bytes, bytes, {}, true};
  };
}

// The settled scripts count from tick 20: two steps of one second without growth. Eight seconds of
// counting follow up to tick 100. In the ramping script streams go from 1 to 2 at tick 10, then to
// 3 and 4 at ticks 30 and 40, and stop at the maximum of 4.
TEST(ClientLoadPlan, DecisionsOverTickScripts) {
  constexpr std::uint64_t MB = 1'000'000;
  // 10 MB/s: the draft's share allows 100 probe pairs a second; a ramp that does not grow
  // counts from its second step (tick 20) with two streams.
  PlanSettings const ramping{10, 0, 4, 0, 1};
  // One stream fixed, so no ramp blurs the probe counts. The fourth value is the cap in bytes; 0
  // means none.
  PlanSettings const fixed{10, 1, 16, 0, 1};
  std::vector<int> const busy(8, 100);
  // Stability is asked about at the end of each counted second except the eighth, where the phase
  // ends as well: hence seven stretches but a window of 8 s.
  std::vector<long> const sevenJudged{1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000, 6'000'000, 7'000'000};
  // The number of probes follows the bytes moved in the second before. In the stall scripts
  // movement ends at tick 30: the second after still gets 100 probes, the next ones a single
  // probe. The phase ends at tick 55, 2.5 s after the last byte, with the window at the last whole
  // interval, 3 s.
  for (PlanScript const& s : std::vector<PlanScript>{
           {"stability ends the probing stage; a few probes a second follow until the phase ends",
            fixed, steadyLeg(MB), 4, 1 << 20, 0,
            {100, {}, 20, {}, {1'000'000, 2'000'000, 3'000'000, 4'000'000}, 4'000'000, {100, 100, 100, 100, 4, 4, 4, 4},
             false, true}},
           {"never stable: 100 probes a second at most, the stage to the last whole interval",
            fixed, steadyLeg(MB), 0, 1 << 20, 0, {100, {}, 20, {}, sevenJudged, 8'000'000, busy, false, true}},
           {"little capacity: one probe a second at least",
            fixed, steadyLeg(100), 0, 1 << 20, 0,
            {100, {}, 20, {}, sevenJudged, 8'000'000, std::vector<int>(8, 1), false, true}},
           {"ramping below the most streams: doubled in the ramp, then one more each interval",
            ramping, steadyLeg(MB), 0, 1 << 20, 0,
            {100, {}, 20, {{10, 2}, {30, 3}, {40, 4}}, sevenJudged, 8'000'000, busy, false, true}},
           {"ticks a few microseconds late: whole intervals on the phase's grid, no sliver",
            // (the last tick, 5 µs late, has one probe due at 10 s, past the eighth interval)
            fixed, steadyLeg(MB), 0, 21, 0,
            {100, {}, 20, {}, sevenJudged, 8'000'000, {100, 100, 100, 100, 100, 100, 100, 100, 1}, false, true}},
           {"cut short after 3.7 s of counting: three whole intervals",
            fixed, steadyLeg(MB), 0, 21, 57,
            {57, {}, 20, {}, {1'000'000, 2'000'000, 3'000'000}, 3'000'000, {100, 100, 100, 71}, false, true}},
           {"a stall after a checked reply",
            fixed, [](int tick) { auto const b = MB * static_cast<std::uint64_t>(std::min(tick, 30)); return LegTick{b, b, {}, true}; },
            0, 1 << 20, 0, {55, {{0, true}}, 20, {}, {1'000'000, 2'000'000, 3'000'000}, 3'000'000, {100, 100, 1, 1}, false, false}},
           {"a stall with no reply checked",
            fixed, [](int tick) { auto const b = MB * static_cast<std::uint64_t>(std::min(tick, 30)); return LegTick{b, b, {}, false}; },
            0, 1 << 20, 0, {55, {{0, false}}, 20, {}, {1'000'000, 2'000'000, 3'000'000}, 3'000'000, {100, 100, 1, 1}, false, false}},
           {"an upload capped: the cap counts what was handed over, and ends the phase without a stall",
            PlanSettings{10, 1, 16, 40 * MB, 1},
            [](int tick) {
              // What was handed over reaches the cap of 40 MB at tick 40 while the other count
              // stays at 37 MB. Were the cap held against the lower count, the phase would run on
              // and end as a stall.
              std::uint64_t const handed = MB * static_cast<std::uint64_t>(std::min(tick, 40));
              return LegTick{std::min<std::uint64_t>(handed, 37 * MB), handed, {}, true};
            },
            0, 1 << 20, 0, {40, {}, 20, {}, {1'000'000}, 2'000'000, {100, 100}, true, true}},
           {"every connection paused 1.5 s, under the stall rule: not steady",
            fixed,
            [](int tick) {
              // Still from tick 40 to 55, then on at the old speed with the lost ticks missing.
              // The pause is shorter than the 2.5 s of a stall, so the phase goes on. The second
              // from 5 s follows one without movement and gets one probe; that second moves for
              // half its length, so the next gets 50.
              int const moving = tick <= 40 ? tick : tick <= 55 ? 40 : tick - 15;
              auto const b = MB * static_cast<std::uint64_t>(moving);
              return LegTick{b, b, {}, true};
            },
            // (no probe is due at 4 s: the interval before moved nothing, so one a second)
            0, 1 << 20, 0,
            {100, {}, 20, {}, sevenJudged, 8'000'000, {100, 100, 100, 1, 50, 100, 100, 100}, false, false}},
       }) {
    EXPECT_EQ(runPlan(s), s.expected) << s.what;
  }
}

// Tops are 1, 2 or 5 times a power of ten, the smallest not below the value: 12.5 goes to 20 and
// 94.3 to 100. A value that is already round keeps its own, as 1 does.
TEST(ClientPlot, AxisTopsAreRoundNumbers) {
  struct Case {
    double value;
    double top;
  };
  for (Case const& c : std::vector<Case>{{0.7, 1}, {1, 1}, {1.2, 2}, {3, 5}, {7, 10}, {94.3, 100}, {12.5, 20}}) {
    EXPECT_DOUBLE_EQ(niceCeiling(c.value), c.top) << c.value;
  }
}

// Checks for marks in the text of the SVG, not for its look: both axis labels, a probe's circle,
// and no panel for the upload that was not measured.
TEST(ClientPlot, PanelPerDirectionWithLabelledAxes) {
  Result result;
  result.url = "http://h:8080";
  result.startedAt = "2026-01-01T00:00:00.000Z";
  DirectionResult d;
  // Each interval agrees with itself: 625000 bytes in 0.1 s are 5e7 bit/s, and 1125000 are 9e7.
  d.intervals = {{0.1, 5e7, 625000, 1}, {0.2, 9e7, 1125000, 2}};
  d.probes = {{0.1, 1, 42, std::nullopt}};
  d.totalSeconds = 0.2;
  result.download = d;
  std::string const svg = plotSvg(result);
  // rfind with position 0 can match at the start only, so this says the document begins with the
  // XML declaration.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find("throughput (Mbit/s)"), std::string::npos);
  EXPECT_NE(svg.find("probe round trip (ms)"), std::string::npos);
  EXPECT_NE(svg.find("<circle"), std::string::npos);
  EXPECT_EQ(svg.find("upload:"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

}  // namespace
}  // namespace brontavel::client
