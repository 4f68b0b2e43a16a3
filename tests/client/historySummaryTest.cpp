// The history's arithmetic: its groups, spreads and the --below check; and the words it reads
// (durations, rates, --since).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/cli/schedule.hpp"
#include "client/records/historyPlot.hpp"
#include "client/records/historySummary.hpp"
#include "client/records/openMetrics.hpp"

namespace brontavel::client {
namespace {

HistoryRow run(std::string url, std::string family, std::optional<double> download, std::string error = "") {
  HistoryRow row;
  row.startedAt = "2026-12-25T10:00:00.000Z";
  row.url = std::move(url);
  row.family = std::move(family);
  row.downloadBitsPerSecond = download;
  row.error = std::move(error);
  return row;
}

TEST(HistorySummary, SpreadsAreMedianAndTenthAndNinetiethPercentile) {
  struct Case {
    std::vector<double> values;
    std::optional<Spread> expected;
  };
  for (Case const& c : std::vector<Case>{
           {{}, std::nullopt},
           {{5}, Spread{1, 5, 5, 5}},
           {{30, 10, 20}, Spread{3, 20, 12, 28}},  // ranks interpolated: 0.2 and 1.8
           {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, Spread{11, 6, 2, 10}},
           {{100, 100, 100, 1}, Spread{4, 100, 30.7, 100}},
       }) {
    auto const spread = spreadOf(c.values);
    ASSERT_EQ(spread.has_value(), c.expected.has_value()) << c.values.size();
    if (!spread) continue;
    EXPECT_EQ(spread->runs, c.expected->runs);
    EXPECT_DOUBLE_EQ(spread->median, c.expected->median) << c.values.size();
    EXPECT_DOUBLE_EQ(spread->p10, c.expected->p10) << c.values.size();
    EXPECT_DOUBLE_EQ(spread->p90, c.expected->p90) << c.values.size();
  }
}

TEST(HistorySummary, GroupsByUrlAndFamilyWithTheirFailures) {
  std::string const a = "http://a.example";
  std::string const b = "http://b.example";
  struct Case {
    char const* what;
    std::vector<HistoryRow> rows;
    // url, family, runs, failures, runs with a download, median download
    struct Group {
      std::string url;
      std::string family;
      std::size_t runs;
      std::size_t failures;
      std::size_t measured;
      double median;
    };
    std::vector<Group> groups;
  };
  for (Case const& c : std::vector<Case>{
           {"none", {}, {}},
           {"one server",
            {run(a, "ipv4", 10), run(a, "ipv4", 30), run(a, "ipv4", 20)},
            {{a, "ipv4", 3, 0, 3, 20}}},
           {"a failure is counted, its figures are not",
            {run(a, "ipv4", 10), run(a, "ipv4", std::nullopt, "cannot connect"), run(a, "ipv4", 30)},
            {{a, "ipv4", 3, 1, 2, 20}}},
           {"families apart",
            {run(a, "ipv4", 10), run(a, "ipv6", 40), run(a, "ipv4", 20)},
            {{a, "ipv4", 2, 0, 2, 15}, {a, "ipv6", 1, 0, 1, 40}}},
           {"a failure with no address joins its URL's one family",
            {run(a, "ipv6", 10), run(a, "", std::nullopt, "no address")},
            {{a, "ipv6", 2, 1, 1, 10}}},
           {"and stays apart where the URL has two",
            {run(a, "ipv4", 10), run(a, "ipv6", 20), run(a, "", std::nullopt, "no address")},
            {{a, "ipv4", 1, 0, 1, 10}, {a, "ipv6", 1, 0, 1, 20}, {a, "", 1, 1, 0, 0}}},
           {"servers apart, in order of first appearance",
            {run(b, "ipv4", 5), run(a, "ipv4", 7), run(b, "ipv4", 9)},
            {{b, "ipv4", 2, 0, 2, 7}, {a, "ipv4", 1, 0, 1, 7}}},
       }) {
    auto const groups = summarizeHistory(c.rows);
    ASSERT_EQ(groups.size(), c.groups.size()) << c.what;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      auto const& got = groups[i];
      auto const& want = c.groups[i];
      EXPECT_EQ(got.url, want.url) << c.what;
      EXPECT_EQ(got.family, want.family) << c.what;
      EXPECT_EQ(got.runs, want.runs) << c.what;
      EXPECT_EQ(got.failures, want.failures) << c.what;
      EXPECT_EQ(got.download ? got.download->runs : 0, want.measured) << c.what;
      if (got.download) {
        EXPECT_DOUBLE_EQ(got.download->median, want.median) << c.what;
      }
    }
  }
}

TEST(HistorySummary, BelowHoldsWhenEachOfTheLastRunsIsUnderTheRate) {
  std::string const a = "http://a.example";
  struct Case {
    std::vector<std::optional<double>> downloads;  // nothing: a failed run
    std::size_t runs;
    bool below;
  };
  for (Case const& c : std::vector<Case>{{{5, 5, 5}, 3, true},
                                         {{50, 5, 5}, 2, true},    // only the last two count
                                         {{5, 50, 5}, 2, false},   // one of them was fast
                                         {{5, 5}, 3, false},       // too few runs to tell
                                         {{5, std::nullopt}, 2, true},  // a failure measured nothing
                                         {{10, 10}, 2, false}}) {  // at the rate is not below it
    std::vector<HistoryRow> rows;
    for (auto const& download : c.downloads) rows.push_back(run(a, "ipv4", download, download ? "" : "failed"));
    auto const groups = summarizeHistory(rows);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(lastRunsBelow(groups.front(), 10, c.runs), c.below) << c.downloads.size() << " runs, last " << c.runs;
  }
}

TEST(HistorySummary, ReadsDurationsRatesAndTimes) {
  EXPECT_DOUBLE_EQ(parseDuration("90")->count(), 90);
  EXPECT_DOUBLE_EQ(parseDuration("1.5s")->count(), 1.5);
  EXPECT_DOUBLE_EQ(parseDuration("250ms")->count(), 0.25);
  EXPECT_DOUBLE_EQ(parseDuration("30m")->count(), 1800);
  EXPECT_DOUBLE_EQ(parseDuration("2h")->count(), 7200);
  for (char const* bad : {"", "s", "-1s", "5 s", "1w", "nan"}) EXPECT_FALSE(parseDuration(bad)) << bad;

  EXPECT_DOUBLE_EQ(*parseRate("50M"), 50e6);
  EXPECT_DOUBLE_EQ(*parseRate("1.5Gbit/s"), 1.5e9);
  EXPECT_DOUBLE_EQ(*parseRate("800k"), 800e3);
  EXPECT_DOUBLE_EQ(*parseRate("2000000"), 2e6);
  for (char const* bad : {"", "M", "0", "-5M", "50MB", "50 M"}) EXPECT_FALSE(parseRate(bad)) << bad;

  auto const now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 25} + std::chrono::hours(12);
  EXPECT_EQ(sinceBound("24h", now), "2026-12-24T12:00:00.000Z");
  EXPECT_EQ(sinceBound("2026-12-24", now), "2026-12-24");
  // Without its Z, so that a run at that very second compares as after it.
  EXPECT_EQ(sinceBound("2026-12-24T18:00Z", now), "2026-12-24T18:00");
  EXPECT_LE(*sinceBound("2026-12-24T18:00Z", now), std::string("2026-12-24T18:00:00.000Z"));
  for (char const* bad : {"yesterday", "2026-12-24T18:00+01:00", "24/12/2026"}) EXPECT_FALSE(sinceBound(bad, now)) << bad;
}

TEST(HistorySummary, OpenMetricsLeavesOutWhatTheRunHasNot) {
  HistoryRow failed = run("http://a.example/\"x\"", "", std::nullopt, "cannot connect");
  std::string const text = openMetricsText(failed, "m1");
  EXPECT_NE(text.find("brontavel_measure_success{host=\"m1\",url=\"http://a.example/\\\"x\\\"\",family=\"unknown\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("brontavel_measure_run_timestamp_seconds{host=\"m1\",url=\"http://a.example/\\\"x\\\"\",family=\"unknown\"} 1798192800\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("download"), std::string::npos) << text;
}

// The host is whatever the machine says it is, so it is escaped like the URL.
TEST(HistorySummary, OpenMetricsLabelsEachSeriesWithTheHostEscaped) {
  struct Case {
    char const* host;
    char const* label;
  } const cases[] = {
      {"m1.example", "host=\"m1.example\""},
      {"a\"b", "host=\"a\\\"b\""},
      {"a\\b", "host=\"a\\\\b\""},
      {"a\nb", "host=\"a\\nb\""},
  };
  HistoryRow const measured = run("http://a.example/", "ipv6", 8e6);
  for (Case const& c : cases) {
    std::string const text = openMetricsText(measured, c.host);
    std::string const labels = std::string("{") + c.label + ",url=\"http://a.example/\",family=\"ipv6\"} ";
    for (char const* gauge : {"success", "run_timestamp_seconds", "download_bytes_per_second", "bytes"}) {
      EXPECT_NE(text.find(std::string("\nbrontavel_measure_") + gauge + labels), std::string::npos) << gauge << "\n" << text;
    }
  }
}

// The points of each line the plot draws, in order.
std::vector<std::size_t> polylinePoints(std::string const& svg) {
  std::vector<std::size_t> counts;
  for (std::size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) {
    std::size_t const from = svg.find("points=\"", at) + 8;
    std::string const points = svg.substr(from, svg.find('"', from) - from);
    counts.push_back(static_cast<std::size_t>(std::count(points.begin(), points.end(), ',')));
  }
  return counts;
}

TEST(HistorySummary, PlotDrawsALinePerServerAndFamily) {
  std::vector<HistoryRow> rows;
  for (int i = 0; i < 5; ++i) {
    // Alternating: a line across them would zigzag between two paths.
    HistoryRow row = run(i % 2 == 0 ? "http://a.example/" : "http://b.example/", "ipv4", i % 2 == 0 ? 90e6 : 9e6);
    row.startedAt = "2026-12-25T10:0" + std::to_string(i) + ":00.000Z";
    row.loadedLatencyMs = 20;
    rows.push_back(row);
  }
  std::string const svg = historyPlotSvg(rows);
  // Per server: download (3 and 2 runs), upload (none measured), loaded latency.
  EXPECT_EQ(polylinePoints(svg), (std::vector<std::size_t>{3, 0, 2, 0, 3, 2})) << svg;
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  EXPECT_NE(svg.find("dashed: http://b.example/ ipv4"), std::string::npos) << svg;
}

TEST(HistorySummary, OpenMetricsNumbersAreTheFiguresShortestDigits) {
  HistoryRow measured = run("http://a.example/", "ipv4", 95'123'457);
  measured.idleLatencyMs = 51.917;
  measured.loadedLatencyMs = 0.123;
  measured.rpm = 1177.3;
  std::string const text = openMetricsText(measured, "m1");
  for (char const* line : {"idle_latency_seconds{host=\"m1\",url=\"http://a.example/\",family=\"ipv4\"} 0.051917\n",
                           "loaded_latency_seconds{host=\"m1\",url=\"http://a.example/\",family=\"ipv4\"} 0.000123\n",
                           "download_bytes_per_second{host=\"m1\",url=\"http://a.example/\",family=\"ipv4\"} 11890432.125\n",
                           "responsiveness_rpm{host=\"m1\",url=\"http://a.example/\",family=\"ipv4\"} 1177.3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace brontavel::client
