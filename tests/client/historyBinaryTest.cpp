// brontavel-measure's repeated runs, its history and its OpenMetrics file, against the service
// started in-process: what lands in the database, from one writer, two at once and a killed one.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "client/records/history.hpp"
#include "support/testServer.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  double seconds = 0;
};

std::string readFile(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// `sh -c script` with stdout and stderr each to a file; not std::system, which changes this
// process's signal handling while it waits.
Outcome shell(std::string const& script) {
  std::string const base = ::testing::TempDir() + "history" + std::to_string(::getpid());
  std::string full = "(" + script + ") >" + base + ".out 2>" + base + ".err";
  std::string shellName = "sh";
  std::string flag = "-c";
  char* argv[] = {shellName.data(), flag.data(), full.data(), nullptr};
  auto const started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Outcome outcome{readFile(base + ".out"), readFile(base + ".err"), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return outcome;
}

// The binary with `arguments`, bounded by timeout(1).
std::string measure(std::string const& arguments, int seconds = 60) {
  return "timeout " + std::to_string(seconds) + " " + BRONTAVEL_MEASURE + " " + arguments;
}

std::string localUrl(std::string const& path = "") {
  return "http://127.0.0.1:" + std::to_string(brontavel::testing::serverPort()) + path;
}

// A directory of the test's own, removed with it.
struct Scratch {
  fs::path path;
  Scratch() {
    path = fs::path(::testing::TempDir()) / ("history-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() { fs::remove_all(path); }
  std::string file(char const* name) const { return (path / name).string(); }
};

// Every row of `sql`'s result, each column as text ("" for null), read with SQLite itself.
std::vector<std::vector<std::string>> query(std::string const& database, std::string const& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* into, int columns, char** values, char**) {
          auto& out = *static_cast<std::vector<std::vector<std::string>>*>(into);
          out.emplace_back();
          for (int i = 0; i < columns; ++i) out.back().emplace_back(values[i] != nullptr ? values[i] : "");
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

double epochSeconds(std::string const& rfc3339) { return brontavel::client::epochSecondsOf(rfc3339).value_or(0); }

TEST(MeasureHistory, RunsOnScheduleEachStartEveryApartWithinTheJitter) {
  Scratch scratch;
  std::string const db = scratch.file("runs.db");
  Outcome const o = shell(measure("--every 2s --jitter 0.5s --count 3 --duration 1 --direction down --json --history " +
                                  db + " " + localUrl()));
  ASSERT_EQ(o.status, 0) << o.err;
  auto const rows = query(db, "SELECT startedAt, url, family, downloadBitsPerSecond, error, document FROM runs ORDER BY id");
  ASSERT_EQ(rows.size(), 3u) << o.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][1], localUrl());
    EXPECT_EQ(rows[i][2], "ipv4");
    EXPECT_GT(std::stod(rows[i][3]), 0);
    EXPECT_EQ(rows[i][4], "");
    // The whole document, as --json printed it for that run.
    EXPECT_EQ(boost::json::parse(rows[i][5]).at("startedAt").as_string(), rows[i][0]);
    if (i == 0) continue;
    double const apart = epochSeconds(rows[i][0]) - epochSeconds(rows[i - 1][0]);
    // Each start is 0 to 0.5 s after its due time, so two are 1.5 to 2.5 s apart; later on a
    // loaded machine, whose wake-ups are late and whose run of about 1.3 s may outlast 2 s, but
    // never sooner (back to back they would be about 1.3 s apart).
    EXPECT_GT(apart, 1.5 - 0.01) << rows[i - 1][0] << " " << rows[i][0];
    EXPECT_LT(apart, 2.5 + 1.0) << rows[i - 1][0] << " " << rows[i][0];
  }
  // One document per run on standard output, one per line.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;

  // Read back: three runs of one server and family; --below over them.
  Outcome const summary = shell(measure("history --json " + db));
  ASSERT_EQ(summary.status, 0) << summary.err;
  boost::json::value const document = boost::json::parse(summary.out);
  auto const& group = document.at("groups").at(0);
  EXPECT_EQ(group.at("runs").as_int64(), 3);
  EXPECT_EQ(group.at("failures").as_int64(), 0);
  std::string const plot = scratch.file("runs.svg");
  ASSERT_EQ(shell(measure("history " + db + " --plot " + plot)).status, 0);
  std::string const svg = readFile(plot);
  EXPECT_NE(svg.find(localUrl() + ", 3 runs, 0 failed"), std::string::npos) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_EQ(shell(measure("history " + db + " --below 1T --runs 3")).status, 1);
  EXPECT_EQ(shell(measure("history " + db + " --below 1k --runs 3")).status, 0);
  EXPECT_EQ(shell(measure("history " + db + " --below 1T --runs 4")).status, 0);  // too few runs to tell
}

TEST(MeasureHistory, AFailedRunIsKeptAndTheScheduleGoesOn) {
  Scratch scratch;
  std::string const db = scratch.file("runs.db");
  Outcome const o = shell(measure("--every 1s --count 2 --duration 1 --history " + db + " " + localUrl("/elsewhere")));
  EXPECT_EQ(o.status, 1) << o.err;
  auto const rows = query(db, "SELECT url, error, document FROM runs ORDER BY id");
  ASSERT_EQ(rows.size(), 2u) << o.err;
  for (auto const& row : rows) {
    EXPECT_EQ(row[0], localUrl("/elsewhere"));
    EXPECT_NE(row[1].find("status 404"), std::string::npos) << row[1];
    EXPECT_EQ(boost::json::parse(row[2]).at("error").as_string(), row[1]);
  }
}

TEST(MeasureHistory, CtrlCBetweenRunsEndsAtOnceWithZero) {
  Scratch scratch;
  std::string const db = scratch.file("runs.db");
  // The first run is in the history once its row is; then the schedule waits 60 s.
  std::string const script = std::string(BRONTAVEL_MEASURE) + " --every 60s --count 2 --duration 1 --direction down -q --history " +
                             db + " " + localUrl() + " & pid=$!; for i in $(seq 300); do sleep 0.1; " +
                             "[ \"$(sqlite3 " + db + " 'SELECT count(*) FROM runs' 2>/dev/null)\" = 1 ] && break; done; " +
                             "kill -INT $pid; wait $pid";
  Outcome const o = shell(script);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_LT(o.seconds, 40) << "it waited for the next run";
  EXPECT_EQ(query(db, "SELECT count(*) FROM runs"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(MeasureHistory, WritersAtOnceLoseNoRow) {
  Scratch scratch;
  std::string const db = scratch.file("runs.db");  // new: they all make it at once, too
  std::string const each = measure("--every 1s --count 2 --duration 1 --direction down -q --history " + db + " " + localUrl(), 90);
  // Four, started together: two rarely meet on the file's first moments, where SQLite takes a
  // lock it does not wait for.
  std::string script;
  for (int i = 0; i < 4; ++i) script += each + " >/dev/null & p" + std::to_string(i) + "=$!; ";
  script += "s=0; for p in $p0 $p1 $p2 $p3; do wait $p || s=$?; done; echo $s";
  Outcome const o = shell(script);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "0\n") << o.err;
  EXPECT_EQ(query(db, "SELECT count(*), count(DISTINCT document) FROM runs"),
            (std::vector<std::vector<std::string>>{{"8", "8"}}));
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

TEST(MeasureHistory, KilledMidRunLeavesTheHistoryWhole) {
  Scratch scratch;
  std::string const db = scratch.file("runs.db");
  ASSERT_EQ(shell(measure("--duration 1 --direction down -q --history " + db + " " + localUrl())).status, 0);
  Outcome const killed = shell(std::string(BRONTAVEL_MEASURE) + " --duration 30 -q --history " + db + " " + localUrl() +
                               " & pid=$!; sleep 2; kill -KILL $pid; wait $pid");
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM runs"), (std::vector<std::vector<std::string>>{{"1"}}));
  // And it takes the next run.
  ASSERT_EQ(shell(measure("--duration 1 --direction down -q --history " + db + " " + localUrl())).status, 0);
  EXPECT_EQ(query(db, "SELECT count(*) FROM runs"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(MeasureHistory, AFileThatCannotKeepRunsIsABadCommandLineBeforeMeasuring) {
  Scratch scratch;
  std::ofstream(scratch.file("garbage.db")) << std::string(8192, 'x');
  std::string const other = scratch.file("other.db");
  shell("sqlite3 " + other + " 'CREATE TABLE t (x)'");
  std::string const newer = scratch.file("newer.db");
  // A newer brontavel-measure marks its file as a history as this one does ("BvMs").
  shell("sqlite3 " + newer + " 'PRAGMA application_id = 1115049331; PRAGMA user_version = 99'");
  std::string const versioned = scratch.file("versioned.db");  // another application's, with a schema version
  shell("sqlite3 " + versioned + " 'CREATE TABLE t (x); PRAGMA user_version = 7'");
  struct Case {
    std::string file;
    char const* expected;
  };
  for (Case const& c : std::vector<Case>{{scratch.file("garbage.db"), "not a history: file is not a database"},
                                         {scratch.path.string(), "not a regular file"},
                                         {scratch.file("missing/runs.db"), "cannot open"},
                                         {other, "not a brontavel-measure history"},
                                         {newer, "written by a newer brontavel-measure"},
                                         {versioned, "an SQLite database, but not a brontavel-measure history"}}) {
    // A server that is not there: measuring would fail with status 1 and say so.
    Outcome const o = shell(measure("--duration 1 --history " + c.file + " http://127.0.0.1:1"));
    EXPECT_EQ(o.status, 2) << c.file << ": " << o.err;
    EXPECT_EQ(o.err.rfind("brontavel-measure: " + c.file + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("cannot connect"), std::string::npos) << o.err;
  }
}

// A new history on a full disk says so (a tmpfs of 64 KiB, filled, in a mount namespace of
// its own; root only).
TEST(MeasureHistory, ANewHistoryOnAFullDiskSaysTheDiskIsFull) {
  if (::geteuid() != 0 || shell("unshare -m true").status != 0) GTEST_SKIP() << "needs root and unshare";
  Scratch scratch;
  std::string const directory = scratch.file("full");
  fs::create_directories(directory);
  Outcome const o = shell("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + directory + " && dd if=/dev/zero of=" +
                          directory + "/fill bs=4k 2>/dev/null; " + measure("--duration 1 --history " + directory +
                          "/runs.db http://127.0.0.1:1") + "'");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find(directory + "/runs.db: cannot write it: the disk is full"), std::string::npos) << o.err;
}

// The package's timer keeps its history where only root may enter: a user who asks for it is
// told so, not that it is missing.
TEST(MeasureHistory, AHistoryThisUserMayNotReadIsPermissionDeniedNotMissing) {
  Scratch scratch;
  fs::create_directories(scratch.path / "locked");
  std::string const locked = scratch.file("locked/runs.db");
  std::string const unreadable = scratch.file("unreadable.db");
  std::string const missing = scratch.file("missing.db");
  std::ofstream(locked) << "x";
  std::ofstream(unreadable) << "x";
  fs::permissions(scratch.path / "locked", fs::perms::none);
  fs::permissions(unreadable, fs::perms::none);
  // Root may read anything: the command runs as nobody then.
  std::string const asUser = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  struct Case {
    std::string file;
    std::string expected;
  };
  for (Case const& c : std::vector<Case>{{locked, "permission denied: " + locked},
                                         {unreadable, "permission denied: " + unreadable},
                                         {missing, missing + ": no such file"}}) {
    Outcome const o = shell(asUser + measure("history " + c.file));
    EXPECT_EQ(o.status, 2) << c.file << ": " << o.err;
    EXPECT_EQ(o.err, "brontavel-measure history: " + c.expected + "\n");
  }
  fs::permissions(scratch.path / "locked", fs::perms::owner_all);
}

TEST(MeasureHistory, OpenMetricsOfARunAndOfAFailedOnePassPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing (Debian: prometheus)";
  Scratch scratch;
  std::string const metrics = scratch.file("brontavel.prom");
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string const host = name;  // a name needing no escape, as a host name's characters do
  for (std::string const& url : {localUrl(), localUrl("/elsewhere")}) {
    std::string arguments = "--duration 1 -q --openmetrics ";
    arguments.append(metrics).append(" ").append(url);
    Outcome const o = shell(measure(arguments));
    EXPECT_EQ(o.status, url == localUrl() ? 0 : 1) << o.err;
    std::string const text = readFile(metrics);
    Outcome const check = shell("promtool check metrics < " + metrics);
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
    std::string labels = "{host=\"";
    labels.append(host).append("\",url=\"").append(url).append("\",family=\"ipv4\"}");
    EXPECT_NE(text.find("brontavel_measure_success" + labels + (url == localUrl() ? " 1\n" : " 0\n")), std::string::npos)
        << text;
    EXPECT_EQ(text.find("brontavel_measure_download_bytes_per_second") != std::string::npos, url == localUrl()) << text;
    EXPECT_TRUE(text.ends_with("\n# EOF\n")) << text;
    // Only the file itself: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()), 1) << url;
  }
}

// packaging/prometheus's rules read the file a run writes: a metric they name that the client
// does not write would leave its alert silent for ever, a label its summary empty.
TEST(MeasureHistory, TheAlertingRulesReadOnlyMetricsARunWrites) {
  Scratch scratch;
  std::string const metrics = scratch.file("brontavel.prom");
  Outcome const o = shell(measure("--duration 1 -q --openmetrics " + metrics + " " + localUrl()));
  ASSERT_EQ(o.status, 0) << o.err;
  std::string const text = readFile(metrics);
  std::string const rules = readFile(BRONTAVEL_RULES);
  std::regex const name("brontavel_measure_[a-z_]+");
  int read = 0;
  for (auto match = std::sregex_iterator(rules.begin(), rules.end(), name); match != std::sregex_iterator(); ++match) {
    ++read;
    std::string const metric = match->str();
    auto const at = text.find(metric + "{");
    EXPECT_TRUE(at != std::string::npos && at > 0 && text[at - 1] == '\n') << metric << " is not in\n" << text;
  }
  EXPECT_GE(read, 6);
  // The labels their summaries name, beyond the two Prometheus adds when it scrapes.
  std::regex const label(R"(\$labels\.([a-z_]+))");
  auto const success = text.find("\nbrontavel_measure_success{");
  ASSERT_NE(success, std::string::npos) << text;
  std::string const labels = text.substr(success, text.find('}', success) - success);
  for (auto match = std::sregex_iterator(rules.begin(), rules.end(), label); match != std::sregex_iterator(); ++match) {
    std::string const labelName = (*match)[1];
    if (labelName == "instance" || labelName == "job") continue;
    EXPECT_TRUE(labels.find("{" + labelName + "=\"") != std::string::npos ||
                labels.find("," + labelName + "=\"") != std::string::npos)
        << labelName << " is not in\n" << text;
  }
}

}  // namespace
