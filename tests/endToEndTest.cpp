// The real binary on port 8080, in a network namespace of the suite's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/httpClient.hpp"
#include "support/ownNetwork.hpp"

namespace brontavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short servicePort = 8080;

// Port 8080 of this suite's own namespace: the host's may be taken, and is not ours to take.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string const failure = enterOwnNetworkNamespace();
    ASSERT_EQ(failure, "") << "the end-to-end tests need a network namespace of their own";
  }
};
[[maybe_unused]] auto* const ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A started service; ended and reaped when the test is done with it, however the test ends.
struct Child {
  Child() = default;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child() {
    if (init > 0) ::kill(init, SIGKILL);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  pid_t pid = -1;
  pid_t init = -1;  // with asInit: the service, the first process of its PID namespace
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

// Starts the service with its output on pipes, on the given cores (empty: those of this process).
// `asInit`: as the first process of a PID namespace of its own, as in a container; `pid` is
// then a process that waits for it and exits as it did, and `init` the service itself.
// `cgroupProcs`: the cgroup.procs file of a cgroup it runs in from its start.
std::unique_ptr<Child> startService(std::vector<int> const& cores = {}, bool asInit = false,
                                    std::string const& cgroupProcs = {}) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  auto started = std::make_unique<Child>();
  auto& child = *started;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]); ::close(outPipe[1]); ::close(errPipe[0]); ::close(errPipe[1]);
    if (!cores.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int core : cores) CPU_SET(core, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    if (!cgroupProcs.empty()) {
      std::ofstream procs{cgroupProcs};
      procs << ::getpid() << std::flush;
      if (!procs) ::_exit(124);
    }
    if (asInit) {
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(125);
      pid_t const init = ::fork();
      if (init > 0) {
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
    }
    ::execl(BRONTAVEL_BINARY, BRONTAVEL_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  child.out = outPipe[0];
  child.err = errPipe[0];
  return started;
}

// Reads from `fd` until `lines` line feeds have arrived or the time is up.
std::string readLines(int fd, int lines, std::chrono::milliseconds within = 10s) {
  std::string text;
  auto const deadline = std::chrono::steady_clock::now() + within;
  while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tick{0, 100000};
    if (::select(fd + 1, &set, nullptr, nullptr, &tick) <= 0) continue;
    char block[4096];
    ssize_t const n = ::read(fd, block, sizeof block);
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

// The banner is printed before the port is bound, so a service that could not bind (another
// process holds 8080) still prints it; this tells the two apart.
bool serving(Child& child) {
  commandOutput("curl -s --max-time 5 --retry 20 --retry-max-time 10 --retry-connrefused --retry-delay 0 -o /dev/null http://localhost:8080/");
  int status = 0;
  return ::waitpid(child.pid, &status, WNOHANG) == 0;
}

int waitForExit(Child& child, std::chrono::milliseconds within = 10s) {
  auto const deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

// Empty while the service runs; otherwise how it ended, with what it wrote.
std::string howItEnded(Child& child) {
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return "";
  child.pid = -1;
  std::string const how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                            : "killed by signal " + std::to_string(WTERMSIG(status));
  return how + "; output: " + readLines(child.out, 100, 100ms) + "; errors: " + readLines(child.err, 100, 100ms);
}

constexpr char const* banner =
    "Brontavel server starting on http://localhost:8080\n"
    "Download endpoint: GET /download?bytes=<size>\n"
    "Upload endpoint: POST /upload\n";

TEST(EndToEnd, PrintsTheBannerAtOnceAndServes) {
  auto const service = startService();
  // Through a pipe, so the banner must be flushed, not left in a buffer.
  EXPECT_EQ(readLines(service->out, 3), banner);
  ASSERT_TRUE(serving(*service)) << "is port 8080 held by another process?";
  std::string const output =
      commandOutput("curl -s --max-time 5 --retry 20 --retry-max-time 10 --retry-connrefused --retry-delay 0 -o /dev/null -w '%{http_code} %{size_download}' "
                    "'http://localhost:8080/download?bytes=1048576'");
  EXPECT_EQ(output, "200 1048576");
}

// The cores this process may run on, in order.
std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

// How many entries the process has in /proc/PID/`kind`: "task" for threads, "fd" for descriptors.
std::size_t procEntries(pid_t pid, char const* kind) {
  auto const entries = std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/" + kind};
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator{}));
}

// Under an affinity mask (systemd's CPUAffinity=, taskset) a loop per core of the machine
// would only take turns on the allowed ones.
TEST(EndToEnd, RunsOneLoopContextPerCoreItMayUse) {
  auto const cores = allowedCores();
  ASSERT_FALSE(cores.empty());
  for (std::size_t count : {std::size_t{1}, std::min<std::size_t>(3, cores.size())}) {
    auto const service = startService({cores.begin(), cores.begin() + static_cast<std::ptrdiff_t>(count)});
    ASSERT_EQ(readLines(service->out, 3), banner);
    ASSERT_TRUE(serving(*service)) << howItEnded(*service);
    EXPECT_EQ(procEntries(service->pid, "task"), count) << "on " << count << " core(s)";
  }
}

// The one child of `parent`, as the kernel lists it; -1 when there is none yet.
pid_t onlyChild(pid_t parent) {
  std::ifstream children{"/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"};
  pid_t child = -1;
  children >> child;
  return child;
}

// SIGTERM is how systemd, podman and docker stop a service, SIGINT a person at a terminal. A
// PID namespace's init gets neither while their action is the default, so the service handles
// them; and it exits 0, which the unit's Restart=on-failure takes as a clean stop.
TEST(EndToEnd, SigtermAndSigintStopItCleanlyAlsoAsAContainersInit) {
  for (bool asInit : {false, true}) {
    for (int signal : {SIGTERM, SIGINT}) {
      std::string const what = std::string(asInit ? "as init, " : "") + (signal == SIGTERM ? "SIGTERM" : "SIGINT");
      auto const service = startService({}, asInit);
      ASSERT_EQ(readLines(service->out, 3), banner) << what;
      ASSERT_TRUE(serving(*service)) << what << ": " << howItEnded(*service);
      pid_t target = service->pid;
      if (asInit) {
        target = service->init = onlyChild(service->pid);
        ASSERT_GT(target, 0) << what;
      }
      ::kill(target, signal);
      EXPECT_EQ(waitForExit(*service, 2s), 0) << what;
      service->init = -1;
    }
  }
}

// systemd and podman stop a loaded service the same way: whatever its connections wait on
// (downloads on full sockets, a stalled upload, a refused body being drained, a half-sent head),
// the stop ends it at once, with 0.
TEST(EndToEnd, StopsCleanlyWhileConnectionsWaitOnEverything) {
  auto const service = startService();
  ASSERT_EQ(readLines(service->out, 3), banner);
  ASSERT_TRUE(serving(*service)) << "is port 8080 held by another process?";
  std::vector<Connection> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(connectTo(servicePort));
    sendAll(held.back(), getRequest("/download?bytes=1000000000000"));
  }
  held.push_back(connectTo(servicePort));
  sendAll(held.back(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" + std::string(70000, 'u'));
  held.push_back(connectTo(servicePort));
  sendAll(held.back(), "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nxx");
  held.push_back(connectTo(servicePort));
  sendAll(held.back(), "GET /download?bytes=1 HTTP/1.1\r\nHost: x\r\nX-Half: ");
  std::this_thread::sleep_for(1s);  // every download has filled its socket by now
  ASSERT_EQ(howItEnded(*service), "");
  ::kill(service->pid, SIGTERM);
  EXPECT_EQ(waitForExit(*service, 2s), 0) << howItEnded(*service);
}

// CPU ticks the process has used, user and system, from /proc/PID/stat.
long cpuTicks(pid_t pid) {
  std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
  std::string text{std::istreambuf_iterator<char>{stat}, {}};
  std::istringstream fields{text.substr(text.rfind(')') + 2)};
  std::vector<std::string> values{std::istream_iterator<std::string>{fields}, {}};
  return std::stol(values.at(11)) + std::stol(values.at(12));  // utime and stime
}

// How often the process's threads have woken from a wait: a timer too cheap to cost a tick
// still counts here.
long wakeUps(pid_t pid) {
  long total = 0;
  for (auto const& task : std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/task"}) {
    std::ifstream status{task.path() / "status"};
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Giving memory back once a burst is over must not cost an idle service its sleep: with
// connections open and nothing asked of it, it uses no CPU at all.
TEST(EndToEnd, AnIdleServiceWithOpenConnectionsUsesNoCpu) {
  auto const service = startService();
  ASSERT_EQ(readLines(service->out, 3), banner);
  ASSERT_TRUE(serving(*service)) << "is port 8080 held by another process?";
  std::vector<Connection> kept;
  for (int i = 0; i < 30; ++i) {
    kept.push_back(connectTo(servicePort));
    sendAll(kept.back(), getRequest("/download?bytes=4194304"));
  }
  for (auto& connection : kept) EXPECT_EQ(readReply(connection).body.size(), 4194304u);
  std::this_thread::sleep_for(4s);  // the give-back after the burst is done
  long const ticks = cpuTicks(service->pid);
  long const woken = wakeUps(service->pid);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(cpuTicks(service->pid), ticks) << "ticks over 10 s with 30 idle connections";
  EXPECT_EQ(wakeUps(service->pid), woken) << "wake-ups over 10 s with 30 idle connections";
  ASSERT_EQ(howItEnded(*service), "");
}

TEST(EndToEnd, APortAlreadyTakenIsReportedAndExitsNonZero) {
  auto const first = startService();
  ASSERT_EQ(readLines(first->out, 3), banner);
  ASSERT_TRUE(serving(*first)) << "is port 8080 held by another process?";
  auto const second = startService();
  std::string const output = readLines(second->out, 4);
  EXPECT_EQ(waitForExit(*second), 1);
  EXPECT_TRUE(output.starts_with(banner)) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex{"\nServer error: [^\n]+\n$"})) << output;
  EXPECT_EQ(readLines(second->err, 1, 100ms), "");
}

TEST(EndToEnd, AcceptFailuresAreRetriedWithGrowingPausesThenServingResumes) {
  auto const service = startService();
  ASSERT_EQ(readLines(service->out, 3), banner);
  ASSERT_TRUE(serving(*service)) << "is port 8080 held by another process?";
  std::this_thread::sleep_for(200ms);  // the server has closed curl's connection by now
  // Leave it room for about eight more connections, whatever its thread count made it use.
  rlim_t const inUse = procEntries(service->pid, "fd");
  rlimit const tight{inUse + 8, inUse + 8};
  ASSERT_EQ(::prlimit(service->pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<Connection> held;
  held.reserve(80);
  for (int i = 0; i < 80; ++i) held.push_back(connectTo(servicePort));  // the kernel queues what is not accepted
  std::string log = readLines(service->err, 1);
  // A descriptor that frees between failures (a connection of an earlier load ending) lets
  // one queued connection in, and the pauses go on doubling.
  held.erase(held.begin() + 1);
  log += readLines(service->err, 4);
  std::regex const line{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: [^;\n]+; retrying in (\d+m?s)$)"};
  std::vector<std::string> pauses;
  std::istringstream lines{log};
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, line)) << text;
    if (!match.empty()) pauses.push_back(match[1]);
  }
  ASSERT_GE(pauses.size(), 5u) << log;
  EXPECT_EQ(pauses[0], "5ms");
  EXPECT_EQ(pauses[1], "10ms");
  EXPECT_EQ(pauses[2], "20ms");
  EXPECT_EQ(pauses[3], "40ms");
  EXPECT_EQ(pauses[4], "80ms");

  // The connections it holds are still served, the one let in meanwhile (queued ninth) too...
  sendAll(held.front(), getRequest("/download?bytes=3"));
  EXPECT_EQ(readReply(held.front()).body.size(), 3u);
  sendAll(held[7], getRequest("/download?bytes=4"));
  EXPECT_EQ(readReply(held[7]).body.size(), 4u);
  // ...and once they close it accepts again, queued clients included.
  held.erase(held.begin() + 1, held.end() - 1);
  sendAll(held.back(), getRequest("/download?bytes=5"));
  EXPECT_EQ(readReply(held.back()).body.size(), 5u);
  ASSERT_EQ(howItEnded(*service), "");
  held.clear();
  EXPECT_EQ(roundTrip(servicePort, getRequest("/download?bytes=2")).body.size(), 2u);
}

// A memory cgroup of the test's own, limited to `bytes`, at the top of whichever hierarchy holds
// the memory controller; removed with the test. Not made (made() false) where none can be.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::size_t bytes) {
    std::ifstream mounts{"/proc/self/mountinfo"};
    for (std::string line; std::getline(mounts, line) && path.empty();) {
      std::istringstream fields{line};
      std::vector<std::string> const words{std::istream_iterator<std::string>{fields}, {}};
      auto const dash = std::find(words.begin(), words.end(), "-");
      if (words.size() < 5 || words.end() - dash < 4) continue;
      bool const v1 = dash[1] == "cgroup" && ("," + dash[3] + ",").find(",memory,") != std::string::npos;
      bool const v2 = dash[1] == "cgroup2" && enableMemoryBelow(words[4]);
      if (!v1 && !v2) continue;
      std::string const made = words[4] + "/brontavelMemory" + std::to_string(::getpid());
      if (::mkdir(made.c_str(), 0755) != 0) continue;
      path = made;
      std::ofstream{path + (v2 ? "/memory.max" : "/memory.limit_in_bytes")} << bytes << std::flush;
    }
  }
  MemoryCgroup(MemoryCgroup const&) = delete;
  MemoryCgroup& operator=(MemoryCgroup const&) = delete;
  ~MemoryCgroup() {
    // Its last member may still be leaving.
    for (int i = 0; i < 50 && !path.empty() && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
  bool made() const { return !path.empty(); }
  std::string procs() const { return path + "/cgroup.procs"; }

 private:
  static bool enableMemoryBelow(std::string const& top) {
    std::ifstream controllers{top + "/cgroup.controllers"};
    std::string const names{std::istreambuf_iterator<char>{controllers}, {}};
    if ((" " + names).find(" memory") == std::string::npos) return false;
    std::ofstream control{top + "/cgroup.subtree_control"};
    control << "+memory" << std::flush;
    return static_cast<bool>(control);
  }
  std::string path;
};

// systemd's MemoryMax= or a container's --memory below the machine's memory: the head budget is
// a share of the limit, so unfinished heads get 431 before the kernel kills the service there.
TEST(EndToEnd, UnderAMemoryLimitHeadsMeetTheBudgetBeforeTheLimit) {
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  MemoryCgroup const cgroup{512 * mebibyte};
  if (!cgroup.made()) GTEST_SKIP() << "no memory cgroup can be made here";
  auto const service = startService({}, false, cgroup.procs());
  ASSERT_EQ(readLines(service->out, 3), banner) << howItEnded(*service);
  ASSERT_TRUE(serving(*service)) << howItEnded(*service);
  // More of them than the limit holds: a budget of an eighth of this machine let them all in.
  std::string const head = "GET / HTTP/1.1\r\nX-Fill: " + std::string(mebibyte, 'a');
  constexpr int attackers = 640;
  std::vector<Connection> held;
  for (int i = 0; i < attackers; ++i) {
    held.push_back(connectTo(servicePort));
    if (sendFully(held.back(), head) != 0) break;  // refused, or the service is gone
  }
  std::this_thread::sleep_for(1s);  // each has its 431 by now
  ASSERT_EQ(howItEnded(*service), "");
  int refused = 0;
  for (auto& connection : held) {
    if (unreadBytes(connection) == 0) continue;
    EXPECT_EQ(readReply(connection).status, 431u);
    ++refused;
  }
  // A budget of 128 MiB holds about 130 of them.
  EXPECT_GE(refused, attackers - 200) << refused << " of " << held.size() << " refused";
  held.clear();
  EXPECT_EQ(roundTrip(servicePort, getRequest("/download?bytes=2")).body.size(), 2u);
  ASSERT_EQ(howItEnded(*service), "");
}

}  // namespace
}  // namespace brontavel::testing
