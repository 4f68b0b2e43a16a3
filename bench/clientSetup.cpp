/*
 * Turns the command line into a finished Options and supplies the process and socket helpers for
 * the load runs. parseOptions registers the options, lets CLI11 parse and check them, then fills
 * in mode defaults and derived values, so the order of its steps matters. Bad input ends the
 * process there, so a caller only gets an Options that passed the checks. The remaining functions
 * hold no state of their own: they act on the process limits, the clocks or one socket. connectTo
 * relies on the host having been normalised by parseOptions.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "clientSetup.hpp"

namespace bench {
namespace {

// Not std::exit: die() is called from worker threads, and static destructors must not run
// while the other workers still use what they destroy.
[[noreturn]] void exitNow(int status) {
  // _Exit skips the stdio flush along with the destructors, so buffered output would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(status);
}

// What each mode measures unless the command line says otherwise.
void modeDefaults(CLI::App const& app, Options& o) {
  // Tests whether the option was typed, not its value, so an explicit `--conns 1` survives in
  // concurrent mode. Download has no branch below and keeps the initialisers of Options.
  auto unless = [&app](char const* option, auto& field, auto value) {
    if (app.count(option) == 0) field = value;
  };
  if (o.mode == "concurrent") {
    unless("--conns", o.conns, 5000);
    unless("--bytes", o.bytes, std::uint64_t{1} << 20);
    unless("--seconds", o.seconds, 10.0);
    unless("--threads", o.threads, 8);
  } else if (o.mode == "idle") {
    unless("--conns", o.conns, 10000);
    unless("--bytes", o.bytes, std::uint64_t{1});
  } else if (o.mode == "upload") {
    unless("--bytes", o.bytes, std::uint64_t{64} << 20);
  }
  // Recorded separately because o.bytes may by now hold a mode default, which looks the same as a
  // typed value.
  o.bytesGiven = app.count("--bytes") > 0;
}

void addOptions(CLI::App& app, Options& o) {
  app.add_option("mode", o.mode, "download, upload, concurrent or idle")
      ->required()
      ->check(CLI::IsMember({"download", "upload", "concurrent", "idle"}));
  app.add_option("--port", o.port, "server port")->check(CLI::Range(1, 65535))->capture_default_str();
  app.add_option("--host", o.host, "loopback address (::1 also accepted)")
      ->check(CLI::IsMember({"127.0.0.1", "::1", "localhost"}))
      ->capture_default_str();
  app.add_option("--conns", o.conns, "connections")->check(CLI::Range(1, 100000));
  app.add_option("--threads", o.threads, "client threads (default min(conns, 8))")->check(CLI::NonNegativeNumber);
  // K, M and G are powers of 1024 here.
  app.add_option("--bytes", o.bytes, "body bytes per request")->transform(CLI::AsSizeValue(false));
  app.add_option("--seconds", o.seconds, "run time")->check(CLI::Range(0.001, 3600.0));
  app.add_option("--target,--path", o.target,
                 "request target; {N} becomes the byte count (download: /download?bytes={N}, upload: /upload)");
  app.add_flag("--chunked", o.chunked, "upload: chunked transfer coding");
  // The suffix is converted before the range check: 64K is checked as 65536.
  app.add_option("--chunk-bytes", o.chunkBytes, "upload: bytes per chunk")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(std::size_t{1}, std::size_t{64} << 20))
      ->capture_default_str();
  app.add_option("--max-responses", o.maxResponses, "stop after this many requests in all")
      ->transform(CLI::AsSizeValue(false))
      ->capture_default_str();
  app.add_option("--max-reconnects", o.maxReconnects, "per connection")
      ->transform(CLI::AsSizeValue(false))
      ->capture_default_str();
  // The leading `!` makes the flag store false, so expectLength stays true until --any-length is
  // given.
  app.add_flag("!--any-length", o.expectLength, "download: accept any Content-Length (e.g. a static file)");
  app.add_flag("!--no-body-check", o.checkBody, "upload: accept any 200 response body");
  app.add_option("--wave", o.wave, "idle: connections opened at a time")->check(CLI::Range(1, 100000))->capture_default_str();
  app.add_option("--hold", o.hold, "idle: longest hold in seconds; SIGUSR1/SIGTERM end it early")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
}

}  // namespace

void die(char const* what) {
  // Saved first, since the calls below may overwrite errno.
  int const error = errno;
  std::fprintf(stderr, "benchClient: %s: %s\n", what, std::generic_category().message(error).c_str());
  exitNow(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  CLI::App app{"The loopback load client of bench/run.", "benchClient"};
  addOptions(app, o);
  try {
    app.parse(argc, argv);
  } catch (CLI::ParseError const& e) {
    // Help yields 0; every parse error is folded into status 2, whatever code CLI11 gives it.
    int const code = app.exit(e);  // the help, or the complaint
    exitNow(code == 0 ? 0 : 2);
  }
  modeDefaults(app, o);
  if (o.host == "localhost") o.host = "127.0.0.1";
  // Runs after modeDefaults, which may change conns. With 3 connections the automatic count is 3;
  // a typed 16 with 4 connections is clamped to 4, so no thread is left without one. The range
  // check on --conns keeps the upper bound at 1 or more.
  if (o.threads == 0) o.threads = std::min(o.conns, 8);
  o.threads = std::clamp(o.threads, 1, o.conns);
  if (o.target.empty()) o.target = o.mode == "upload" ? "/upload" : "/download?bytes={N}";
  // Replaces every {N}, using the final byte count: 1 MiB gives /download?bytes=1048576. The
  // inserted digits cannot form a new {N}, so the loop ends.
  std::string::size_type at;
  while ((at = o.target.find("{N}")) != std::string::npos) o.target.replace(at, 3, std::to_string(o.bytes));
  return o;
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. The hard limit still
// caps how many connections can be open.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
}

// User plus system time of the whole process, all threads together; take the difference of two
// readings to measure an interval.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int connectTo(Options const& o, bool nonBlocking) {
  // No name is looked up: anything but ::1 goes to the IPv4 loopback address.
  bool const v6 = o.host == "::1";
  int const fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because on Linux the send timeout bounds connect too. Both stay on the
  // socket, so later blocking sends and receives also give up after 5 s.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(o.port));
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  // Switched only once connected: a non-blocking connect would return EINPROGRESS, which the check
  // above would treat as failure.
  if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void closeAbortive(int fd) {
  // Linger on with zero seconds makes close discard unsent data and reset the connection, so call
  // this only when nothing still has to be delivered.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

}  // namespace bench
