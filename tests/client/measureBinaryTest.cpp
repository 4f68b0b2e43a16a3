// The brontavel-measure binary against the service started in-process: what goes to which
// stream, exit statuses, and Ctrl-C.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "support/testServer.hpp"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string readFile(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs the binary through the shell with stdout and stderr each to a file (not a terminal).
Outcome runMeasure(std::string const& arguments, std::string const& around = "") {
  std::string const base = ::testing::TempDir() + "measure" + std::to_string(::getpid());
  std::string full = "(";
  if (around.empty()) {
    full.append("timeout 60 ").append(BRONTAVEL_MEASURE).append(" ").append(arguments);
  } else {
    full.append(around);
  }
  full.append(") >").append(base).append(".out 2>").append(base).append(".err");
  int const raw = std::system(full.c_str());
  Outcome outcome{readFile(base + ".out"), readFile(base + ".err"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return outcome;
}

std::string localUrl(std::string const& path = "") {
  return "http://127.0.0.1:" + std::to_string(brontavel::testing::serverPort()) + path;
}

// A latency summary has figures only with enough samples behind them, and so has an RPM.
void expectStatisticsOnlyFromEnoughSamples(boost::json::object const& latency, boost::json::value const& rpm,
                                           char const* where) {
  bool const enough = latency.at("samples").as_int64() >= 5;
  for (char const* key : {"medianMs", "p90Ms", "jitterMs"}) {
    EXPECT_EQ(latency.at(key).is_null(), !enough) << where << " " << key << " with " << latency.at("samples");
  }
  EXPECT_EQ(rpm.is_null(), !enough) << where << " rpm";
}

TEST(MeasureBinary, JsonAloneOnStandardOutputAndNoProgressOffATerminal) {
  Outcome const o = runMeasure("--json --duration 1 --streams 2 " + localUrl());
  ASSERT_EQ(o.status, 0) << o.err;
  boost::json::value const document = boost::json::parse(o.out);  // throws on anything else there
  EXPECT_GT(document.at("download").at("bitsPerSecond").to_number<double>(), 0);
  EXPECT_GT(document.at("upload").at("bitsPerSecond").to_number<double>(), 0);
  EXPECT_EQ(document.at("download").at("streams").as_int64(), 2);
  EXPECT_EQ(o.err, "");
  // Numbers in plain decimal, as grep, awk and spreadsheets read them.
  EXPECT_FALSE(std::regex_search(o.out, std::regex{"[0-9][eE][-+]?[0-9]"})) << o.out;
  for (char const* direction : {"download", "upload"}) {
    auto const& d = document.at(direction);
    expectStatisticsOnlyFromEnoughSamples(d.at("loadedLatency").as_object(), d.at("rpm"), direction);
  }
  expectStatisticsOnlyFromEnoughSamples(document.at("latency").at("loaded").as_object(),
                                        document.at("responsiveness").at("rpm"), "loaded");
}

TEST(MeasureBinary, JsonOfAFailedRunIsOneDocumentWithTheError) {
  Outcome const o = runMeasure("--json --duration 1 " + localUrl("/elsewhere"));
  EXPECT_EQ(o.status, 1) << o.err;
  boost::json::value const document = boost::json::parse(o.out);
  EXPECT_NE(std::string(document.at("error").as_string()).find("status 404"), std::string::npos) << o.out;
  EXPECT_EQ(document.at("url").as_string(), localUrl("/elsewhere"));
  EXPECT_FALSE(document.at("startedAt").as_string().empty());
  EXPECT_TRUE(document.at("download").is_null());
  EXPECT_TRUE(document.at("latency").at("idle").at("medianMs").is_null());
}

TEST(MeasureBinary, TableAndEventStream) {
  Outcome const table = runMeasure("--direction down --duration 1 " + localUrl());
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("download"), std::string::npos);
  EXPECT_NE(table.out.find("loaded latency"), std::string::npos);
  EXPECT_EQ(table.out.find("upload"), std::string::npos);
  EXPECT_EQ(table.err.find('\r'), std::string::npos);

  Outcome const stream = runMeasure("--json-stream --direction up --duration 1 " + localUrl());
  ASSERT_EQ(stream.status, 0) << stream.err;
  std::istringstream lines(stream.out);
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    events.emplace_back(boost::json::parse(line).at("event").as_string());
  }
  ASSERT_GE(events.size(), 10u);
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(events.back(), "end");
  EXPECT_GE(std::count(events.begin(), events.end(), "interval"), 8);
}

TEST(MeasureBinary, ProgressIsDrawnOnATerminalUnlessQuiet) {
  // script(1) gives the run a terminal; the line is rewritten with CR and erase-line.
  for (bool quiet : {false, true}) {
    std::string command = "timeout 60 script -qefc '";
    command.append(BRONTAVEL_MEASURE).append(quiet ? " --quiet" : "").append(" --direction down --duration 1 ");
    command.append(localUrl()).append("' /dev/null");
    Outcome const o = runMeasure("", command);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    bool const drawn = o.out.find("\r\033[K") != std::string::npos;
    EXPECT_EQ(drawn, !quiet) << o.out;
    EXPECT_NE(o.out.find("loaded latency"), std::string::npos) << o.out;
  }
}

TEST(MeasureBinary, FailuresAreOneLineNamingTheUrl) {
  struct Case {
    std::string url;
    char const* expected;
  };
  for (Case const& c : std::vector<Case>{{localUrl("/elsewhere"), "status 404"},
                                         {"http://127.0.0.1:1", "cannot connect"},
                                         {"ftp://127.0.0.1", "only http://"}}) {
    Outcome const o = runMeasure("--duration 1 " + c.url);
    EXPECT_NE(o.status, 0) << c.url;
    EXPECT_EQ(o.out, "") << c.url;
    EXPECT_EQ(o.err.rfind("brontavel-measure: " + c.url + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST(MeasureBinary, CtrlCPrintsWhatWasMeasuredMarkedCutShort) {
  std::string around = BRONTAVEL_MEASURE;
  around.append(" --json --duration 30 ").append(localUrl()).append(" & pid=$!; sleep 2; kill -INT $pid; wait $pid");
  Outcome const o = runMeasure("", around);
  EXPECT_EQ(o.status, 130) << o.err;
  boost::json::value const document = boost::json::parse(o.out);
  EXPECT_TRUE(document.at("cutShort").as_bool());
  EXPECT_GT(document.at("download").at("totalBytes").as_int64(), 0);
  EXPECT_TRUE(document.at("upload").is_null());
}

}  // namespace
