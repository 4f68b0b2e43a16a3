/*
 * Turns the command line into one checked Options value and supplies the small system-call helpers
 * that the load and idle modes are built on. parseOptions starts from defaults for the mode, lets
 * the arguments override them, then checks ranges and derives the thread count and target, so
 * later code relies on those limits without testing again. Bad input ends the process through
 * usage(), a failed system call through die(), both with status 2. connectTo reports failure by
 * its return value instead, because its callers count failed connections and go on.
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


#include "clientSetup.hpp"

namespace bench {
namespace {

// Not std::exit: die() is called from worker threads, and static destructors must not run
// while the other workers still use what they destroy.
[[noreturn]] void exitNow(int status) {
  // _Exit does not flush stdio, so lines already printed to a pipe or file would be lost without
  // this.
  std::fflush(stdout);
  std::_Exit(status);
}

// A null `complaint` prints the usage alone. As this does not return, parseCount and the value
// lambda in parseOptions need no result on their error paths.
[[noreturn]] void usage(char const* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "benchClient: %s\n", complaint);
  std::fprintf(stderr,
               "usage: benchClient download|upload|concurrent|idle [options]\n"
               "  --port P         server port (8080)\n"
               "  --host A         loopback address (127.0.0.1; ::1 also accepted)\n"
               "  --conns K        connections\n"
               "  --threads T      client threads (min(K, 8))\n"
               "  --bytes N        body bytes per request\n"
               "  --seconds S      run time\n"
               "  --target PATH    request target; {N} becomes the byte count\n"
               "                   (download: /download?bytes={N}, upload: /upload)\n"
               "  --chunked        upload: chunked transfer coding\n"
               "  --chunk-bytes C  upload: bytes per chunk (1 MiB)\n"
               "  --max-responses M  stop after M requests in total (100,000,000)\n"
               "  --max-reconnects R per connection (1000)\n"
               "  --any-length     download: accept any Content-Length (e.g. a static file)\n"
               "  --no-body-check  upload: accept any 200 response body\n"
               "  --wave W         idle: connections opened at a time (200)\n"
               "  --hold S         idle: longest hold (60 s); SIGUSR1/SIGTERM end it early\n");
  exitNow(2);
}

// Takes decimal digits and an optional suffix: for "64K" from_chars stops at the K, the suffix
// view holds "K", and the result is 64 << 10 = 65536. An empty text, a leading sign or digits
// beyond 64 bits end in usage().
std::uint64_t parseCount(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) usage("bad number");
  std::string_view const suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (suffix.empty()) return value;
  if (suffix == "K" || suffix == "KiB") return value << 10;
  if (suffix == "M" || suffix == "MiB") return value << 20;
  if (suffix == "G" || suffix == "GiB") return value << 30;
  usage("bad number suffix (K, M, G are powers of 1024)");
}

}  // namespace

void die(char const* what) {
  // Copied first, because the calls below may overwrite errno.
  int const error = errno;
  std::fprintf(stderr, "benchClient: %s: %s\n", what, std::generic_category().message(error).c_str());
  exitNow(2);
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) usage(nullptr);
  Options o;
  o.mode = argv[1];
  // Mode defaults are set before the arguments are read, so an explicit --conns or --bytes wins.
  if (o.mode == "concurrent") {
    o.conns = 5000;
    o.bytes = 1 << 20;
    o.seconds = 10;
    o.threads = 8;
  } else if (o.mode == "idle") {
    o.conns = 10000;
    o.bytes = 1;
  } else if (o.mode == "upload") {
    o.bytes = 64 << 20;
  } else if (o.mode != "download") {
    usage("unknown subcommand");
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view const arg = argv[i];
    // Moves i onto the value, so the loop does not take it for an option next.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (arg == "--port") o.port = static_cast<int>(parseCount(value()));
    else if (arg == "--host") o.host = value();
    else if (arg == "--conns") o.conns = static_cast<int>(parseCount(value()));
    else if (arg == "--threads") o.threads = static_cast<int>(parseCount(value()));
    else if (arg == "--bytes") { o.bytes = parseCount(value()); o.bytesGiven = true; }
    else if (arg == "--seconds") o.seconds = std::strtod(std::string(value()).c_str(), nullptr);
    else if (arg == "--target" || arg == "--path") o.target = value();
    else if (arg == "--chunked") o.chunked = true;
    else if (arg == "--chunk-bytes") o.chunkBytes = parseCount(value());
    else if (arg == "--max-responses") o.maxResponses = parseCount(value());
    else if (arg == "--max-reconnects") o.maxReconnects = parseCount(value());
    else if (arg == "--wave") o.wave = static_cast<int>(parseCount(value()));
    else if (arg == "--hold") o.hold = std::strtod(std::string(value()).c_str(), nullptr);
    else if (arg == "--any-length") o.expectLength = false;
    else if (arg == "--no-body-check") o.checkBody = false;
    else usage("unknown option");
  }
  // These checks come before the values derived below: std::clamp on the threads needs conns >= 1,
  // since its lower bound may not exceed its upper one.
  if (o.conns < 1 || o.conns > 100000) usage("--conns out of range");
  if (o.seconds <= 0 || o.seconds > 3600) usage("--seconds out of range");
  if (o.hold < 0 || o.hold > 3600) usage("--hold out of range");
  if (o.wave < 1) usage("--wave out of range");
  if (o.chunkBytes < 1 || o.chunkBytes > (64u << 20)) usage("--chunk-bytes out of range");
  if (o.port < 1 || o.port > 65535) usage("--port out of range");
  if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "localhost")
    usage("only loopback (127.0.0.1, ::1) is allowed");
  // connectTo and the Host headers tell only "::1" from the rest, so the name becomes an address
  // here and no resolver is needed.
  if (o.host == "localhost") o.host = "127.0.0.1";
  if (o.threads == 0) o.threads = std::min(o.conns, 8);
  // Leaves no thread without a connection: concurrent with --conns 3 drops from its default of 8
  // threads to 3.
  o.threads = std::clamp(o.threads, 1, o.conns);
  if (o.target.empty()) o.target = o.mode == "upload" ? "/upload" : "/download?bytes={N}";
  // Done after the whole command line is read, so --bytes may follow --target. With --bytes 1M the
  // default download target becomes /download?bytes=1048576. The inserted text is digits only, so
  // it cannot form a new {N} and the loop ends.
  std::string::size_type at;
  while ((at = o.target.find("{N}")) != std::string::npos)
    o.target.replace(at, 3, std::to_string(o.bytes));
  return o;
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. It has to run before
// the sockets are opened, as each takes a descriptor.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
}

// User plus system time of the whole process, all threads together. The difference of two calls
// divided by wall time gives cores: 6 s of CPU over 2 s is 3 cores.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The connect runs on a blocking socket even if `nonBlocking` is set; the flag is applied
// afterwards. A returned descriptor is therefore already connected, and the epoll engine has no
// pending connect to handle. The caller owns it and must close it.
int connectTo(Options const& o, bool nonBlocking) {
  bool const v6 = o.host == "::1";
  int const fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also limits connect(), so it has to be set before that call. The
  // receive timeout bounds each blocking recv in the idle mode.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Without this, Nagle's algorithm could hold back the small tail of a request until earlier data
  // is acknowledged.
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
  // Adds to the flags read back, so the others stay as they are.
  if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void closeAbortive(int fd) {
  // Linger switched on with a time of zero makes close() discard unsent data and reset the
  // connection.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

}  // namespace bench
