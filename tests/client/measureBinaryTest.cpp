// The brontavel-measure binary against the service started in-process: what goes to which
// stream, exit statuses, and Ctrl-C.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "loopbackServer.hpp"
#include "support/httpClient.hpp"
#include "support/testServer.hpp"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// The wait status of `sh -c command`, or -1 if it could not start. Not std::system, which
// changes this process's signal handling while it waits and so is unsafe with other threads.
int shellStatus(std::string const& command) {
  std::string shell = "sh";
  std::string flag = "-c";
  std::string script = command;
  char* argv[] = {shell.data(), flag.data(), script.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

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
  int const raw = shellStatus(full);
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
  EXPECT_EQ(document.at("address").as_string(), "127.0.0.1:" + std::to_string(brontavel::testing::serverPort()));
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
  EXPECT_EQ(table.out.rfind(localUrl() + " (127.0.0.1:" + std::to_string(brontavel::testing::serverPort()) + "), ", 0), 0u)
      << table.out;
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
  // script(1) gives the run a terminal, 60 columns wide; the line is rewritten with CR and
  // erase-line, and each drawing fits the width, or a wrapped row would stay behind. Off a
  // terminal there is none (JsonAloneOnStandardOutputAndNoProgressOffATerminal).
  struct Case {
    char const* flags;
    bool drawn;
    char const* shows;  // in what the run writes at the end
  };
  for (Case const& c : std::vector<Case>{
           {"", true, "loaded latency"}, {" --quiet", false, "loaded latency"}, {" --json", false, "\"bitsPerSecond\""}}) {
    std::string command = "timeout 60 script -qefc 'stty cols 60; ";
    // 3 s: the sparkline of the last 3 s at its full length.
    command.append(BRONTAVEL_MEASURE).append(c.flags).append(" --direction down --duration 3 ");
    command.append(localUrl()).append("' /dev/null");
    Outcome const o = runMeasure("", command);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    bool const drawn = o.out.find("\r\033[K") != std::string::npos;
    EXPECT_EQ(drawn, c.drawn) << c.flags << ": " << o.out;
    std::string_view const erase = "\r\033[K";
    std::size_t const lastErase = o.out.rfind(erase);  // what follows is the table
    for (std::size_t at = o.out.find(erase); at != std::string::npos && at < lastErase; at = o.out.find(erase, at + 1)) {
      std::string_view drawing = std::string_view(o.out).substr(at + erase.size());
      drawing = drawing.substr(0, drawing.find_first_of("\r\n"));
      auto const characters = std::count_if(drawing.begin(), drawing.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
      });
      EXPECT_LT(characters, 60) << drawing;
    }
    EXPECT_NE(o.out.find(c.shows), std::string::npos) << c.flags << ": " << o.out;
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

// Answers every request with a 1-byte body after `delay`, keeping each connection alive; notes
// where each connection came from. Enough for the choice among servers, nothing more.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay)
      : delay_(delay), server_([this](int fd) { answer(fd); }, std::chrono::seconds(10)) {}
  unsigned short port() const { return server_.port(); }
  std::vector<std::string> peers() { return server_.peers(); }

 private:
  // Each ends when its client has gone.
  void answer(int fd) const {
    std::string pending;
    while (brontavel::testing::LoopbackServer::readHead(fd, pending)) {
      pending.erase(0, pending.find("\r\n\r\n") + 4);
      std::this_thread::sleep_for(delay_);
      std::string_view const reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::chrono::milliseconds delay_;
  brontavel::testing::LoopbackServer server_;  // last: its threads stop before delay_ goes
};

TEST(MeasureBinary, ChoosesTheServerWithTheLowestIdleLatencyFromTheSourceAskedFor) {
  SlowServer slow(std::chrono::milliseconds(40));
  std::string const slowUrl = "http://127.0.0.1:" + std::to_string(slow.port());
  std::string const failingUrl = "http://127.0.0.1:1";
  Outcome const o = runMeasure("--json --direction down --duration 1 --bind 127.0.0.2 --interface lo " + slowUrl +
                               " " + failingUrl + " " + localUrl());
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  boost::json::value const document = boost::json::parse(o.out);
  EXPECT_EQ(document.at("url").as_string(), localUrl());
  auto const& candidates = document.at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].at("url").as_string(), slowUrl);
  EXPECT_GE(candidates[0].at("latencyMs").to_number<double>(), 40);
  EXPECT_TRUE(candidates[1].at("latencyMs").is_null());
  EXPECT_NE(std::string(candidates[1].at("error").as_string()).find("cannot connect"), std::string::npos);
  EXPECT_LT(candidates[2].at("latencyMs").to_number<double>(), candidates[0].at("latencyMs").to_number<double>());
  EXPECT_GT(document.at("download").at("bitsPerSecond").to_number<double>(), 0);
  std::vector<std::string> const peers = slow.peers();
  ASSERT_FALSE(peers.empty());
  for (std::string const& peer : peers) EXPECT_EQ(peer, "127.0.0.2");

  Outcome const none = runMeasure("--duration 1 " + failingUrl + " http://127.0.0.1:2");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("brontavel-measure: no server answered: " + failingUrl + ": cannot connect", 0), 0u)
      << none.err;
}

TEST(MeasureBinary, ConnectionOptionsThatCannotBeHonouredSayWhy) {
  struct Case {
    std::string arguments;
    int status;
    char const* expected;
  };
  std::string const port = std::to_string(brontavel::testing::serverPort());
  std::vector<Case> cases{
           {"-4 http://[::1]:" + port, 2, "::1 is an IPv6 address, and -4 allows IPv4 only"},
           {"-6 " + localUrl(), 2, "127.0.0.1 is an IPv4 address, and -6 allows IPv6 only"},
           {"-4 -6 " + localUrl(), 2, "excludes"},
           {"--bind 192.0.2.1 " + localUrl(), 1, "cannot bind to 192.0.2.1"},
           {"--bind ::1 " + localUrl(), 2, "--bind ::1 allows IPv6 only"},  // the source's family only
           {"-4 --bind ::1 " + localUrl(), 2, "--bind ::1 is not an IPv4 address"},
           {"--bind host.example " + localUrl(), 2, "not an IP address"},
           {"--interface nosuchdevice0 " + localUrl(), 2, "no such network interface"},
           {"--csv-header " + localUrl(), 2, "requires --csv"},
           {"--csv --json " + localUrl(), 2, "excludes"},
           {"--json --json-stream " + localUrl(), 2, "excludes"},
           {"--max-bytes 0 " + localUrl(), 2, "--max-bytes: must be more than 0 bytes"},
           {"http://user:pass@127.0.0.1:" + port, 2, "user or password"},
  };
  // A device that exists but does not lead to loopback: the option is in force, not ignored.
  if (auto* names = ::if_nameindex()) {
    for (auto* n = names; n->if_index != 0; ++n) {
      if (std::string_view(n->if_name) != "lo") {
        cases.push_back({std::string("--interface ") + n->if_name + " " + localUrl(), 1, "cannot connect"});
        break;
      }
    }
    ::if_freenameindex(names);
  }
  for (Case const& c : cases) {
    Outcome const o = runMeasure("--direction down --duration 1 " + c.arguments);
    EXPECT_EQ(o.status, c.status) << c.arguments << ": " << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << c.arguments << ": " << o.err;
    EXPECT_LT(o.err.size(), 200u) << c.arguments << ": " << o.err;  // a line to read, not a dump
  }
}

TEST(MeasureBinary, MaxBytesEndsEachPhaseAtTheCap) {
  Outcome const o = runMeasure("--json --duration 10 --max-bytes 3MB " + localUrl());
  ASSERT_EQ(o.status, 0) << o.err;
  boost::json::value const document = boost::json::parse(o.out);
  for (char const* direction : {"download", "upload"}) {
    auto const& d = document.at(direction);
    EXPECT_TRUE(d.at("capped").as_bool()) << direction;
    EXPECT_LT(d.at("totalSeconds").to_number<double>(), 10) << direction;
  }
  // Bodies are what counts a download; an upload's count is the kernel's, request heads included.
  EXPECT_EQ(document.at("download").at("totalBytes").as_int64(), 3000000);
  EXPECT_GE(document.at("upload").at("totalBytes").as_int64(), 3000000);
  EXPECT_LE(document.at("upload").at("totalBytes").as_int64(), 3000000 + 65536);
}

TEST(MeasureBinary, CsvIsOneLinePerRunEvenAfterAFailure) {
  // RFC 4180 fields: a warning's text is quoted and may hold commas and doubled quotes.
  auto fields = [](std::string const& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char const c = line[i];
      if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
        out.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        out.emplace_back();
      } else if (c != '\n') {
        out.back().push_back(c);
      }
    }
    return out;
  };
  Outcome const o = runMeasure("--csv --csv-header --direction down --duration 1 " + localUrl());
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::string header;
  std::string line;
  std::getline(lines, header);
  std::getline(lines, line);
  EXPECT_TRUE(lines.peek() == EOF) << o.out;
  auto const names = fields(header);
  auto const values = fields(line);
  ASSERT_EQ(names.size(), values.size()) << o.out;
  std::map<std::string, std::string> row;
  for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = values[i];
  EXPECT_EQ(row["url"], localUrl());
  EXPECT_EQ(row["address"], "127.0.0.1:" + std::to_string(brontavel::testing::serverPort()));
  EXPECT_GT(std::stod(row["downloadBitsPerSecond"]), 0);
  EXPECT_EQ(row["uploadBitsPerSecond"], "");
  EXPECT_EQ(row["error"], "");

  Outcome const failed = runMeasure("--csv --duration 1 " + localUrl("/elsewhere"));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(std::count(failed.out.begin(), failed.out.end(), '\n'), 1) << failed.out;
  EXPECT_EQ(fields(failed.out).size(), names.size()) << failed.out;
  // The error is the last column but the warnings.
  EXPECT_NE(fields(failed.out).rbegin()[1].find("status 404"), std::string::npos) << failed.out;
}

TEST(MeasureBinary, BidirLoadsBothDirectionsAtOnce) {
  Outcome const o = runMeasure("--json-stream --direction bidir --duration 2 " + localUrl());
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::map<std::string, double> firstInterval;
  boost::json::value result;
  for (std::string line; std::getline(lines, line);) {
    boost::json::value const event = boost::json::parse(line);
    if (event.at("event") == "interval") {
      EXPECT_EQ(event.at("phase").as_string(), "bidir");
      std::string const direction(event.at("direction").as_string());
      if (!firstInterval.contains(direction)) firstInterval[direction] = event.at("seconds").to_number<double>();
    }
    if (event.at("event") == "end") result = event.at("result");
  }
  ASSERT_EQ(firstInterval.size(), 2u) << o.out;
  EXPECT_LT(firstInterval["download"], 0.5);
  EXPECT_LT(firstInterval["upload"], 0.5);
  ASSERT_TRUE(result.is_object()) << o.out;
  EXPECT_TRUE(result.at("simultaneous").as_bool());
  for (char const* direction : {"download", "upload"}) {
    auto const& d = result.at(direction);
    EXPECT_GT(d.at("bitsPerSecond").to_number<double>(), 0) << direction;
    EXPECT_GT(d.at("loadedLatency").at("samples").as_int64(), 0) << direction;
    EXPECT_GT(d.at("tcp").at("streams").as_int64(), 0) << direction;
    EXPECT_GE(d.at("tcp").at("minRttMs").to_number<double>(), 0) << direction;
  }
  EXPECT_GT(result.at("upload").at("tcp").at("segmentsSent").as_int64(), 0);
  EXPECT_GT(result.at("upload").at("tcp").at("deliveryRateBitsPerSecond").as_int64(), 0);
}

TEST(MeasureBinary, TheTableSaysWhichSignalCutTheRunShort) {
  for (std::string const signal : {"INT", "TERM"}) {
    std::string around = BRONTAVEL_MEASURE;
    around.append(" --direction down --duration 30 ").append(localUrl());
    around.append(" & pid=$!; sleep 2; kill -").append(signal).append(" $pid; wait $pid");
    Outcome const o = runMeasure("", around);
    EXPECT_EQ(o.status, 130) << o.err;
    char const* const named = signal == "INT" ? "cut short by Ctrl-C" : "cut short by SIGTERM";
    EXPECT_NE(o.out.find(named), std::string::npos) << o.out;
    if (signal == "TERM") {
      EXPECT_EQ(o.out.find("Ctrl-C"), std::string::npos) << o.out;
    }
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
