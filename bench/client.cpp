// benchClient: the project's loopback load client.
//
//   download   K keep-alive connections, each GETs N-byte bodies in a loop
//   upload     K keep-alive connections, each POSTs N-byte bodies (Content-Length or chunked)
//   concurrent the many-connection download load (defaults: 5000 connections, 1 MiB, 10 s)
//   idle       opens K connections in waves, one small request each, then holds them idle
//
// Plain POSIX sockets and epoll, a few threads. Every loop is bounded by a deadline and a
// count. Each run ends with one machine-readable line that starts with "RESULT".
//
// Only loopback addresses are accepted.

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
#include <thread>
#include <vector>

#include "responseHead.hpp"

namespace {

using bench::Head;
using bench::parseHead;

using Clock = std::chrono::steady_clock;

constexpr std::size_t recvSize = 1 << 20;       // every recv() asks for 1 MiB
constexpr std::size_t maxHeadBytes = 16 * 1024;  // a longer response head is counted bad
constexpr std::uint64_t defaultMaxReconnects = 1000;         // per connection
constexpr std::uint64_t defaultMaxResponses = 100'000'000;   // in all, far above a 10 s run
constexpr int maxReadsPerWakeup = 64;  // then back to epoll and the deadline check

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 8080;
  int conns = 1;
  int threads = 0;  // 0: min(conns, 8)
  std::uint64_t bytes = 1 << 20;
  bool bytesGiven = false;
  double seconds = 5;
  std::string target;  // "{N}" is replaced by the byte count
  bool chunked = false;
  std::size_t chunkBytes = 1 << 20;
  std::uint64_t maxResponses = defaultMaxResponses;
  std::uint64_t maxReconnects = defaultMaxReconnects;
  int wave = 200;
  double hold = 60;  // idle: longest hold, ended early by SIGUSR1, SIGTERM or SIGINT
  bool checkBody = true;  // upload: the response body must read "Upload complete"
  bool expectLength = true;  // download: Content-Length must equal --bytes
};

[[noreturn]] void die(char const* what) {
  std::fprintf(stderr, "benchClient: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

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
  std::exit(2);
}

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

Options parseOptions(int argc, char** argv) {
  if (argc < 2) usage(nullptr);
  Options o;
  o.mode = argv[1];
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
  if (o.conns < 1 || o.conns > 100000) usage("--conns out of range");
  if (o.seconds <= 0 || o.seconds > 3600) usage("--seconds out of range");
  if (o.hold < 0 || o.hold > 3600) usage("--hold out of range");
  if (o.wave < 1) usage("--wave out of range");
  if (o.chunkBytes < 1 || o.chunkBytes > (64u << 20)) usage("--chunk-bytes out of range");
  if (o.port < 1 || o.port > 65535) usage("--port out of range");
  if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "localhost")
    usage("only loopback (127.0.0.1, ::1) is allowed");
  if (o.host == "localhost") o.host = "127.0.0.1";
  if (o.threads == 0) o.threads = std::min(o.conns, 8);
  o.threads = std::clamp(o.threads, 1, o.conns);
  if (o.target.empty()) o.target = o.mode == "upload" ? "/upload" : "/download?bytes={N}";
  std::string::size_type at;
  while ((at = o.target.find("{N}")) != std::string::npos)
    o.target.replace(at, 3, std::to_string(o.bytes));
  return o;
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A blocking connect with a timeout; returns -1 on failure.
int connectTo(Options const& o, bool nonBlocking) {
  bool const v6 = o.host == "::1";
  int const fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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
  if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Closes with an RST so that tens of thousands of closes leave no TIME_WAIT behind.
void closeAbortive(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// The epoll engine for download, concurrent and upload.

struct Totals {
  std::atomic<std::uint64_t> responses{0};  // complete, verified responses
  std::atomic<std::uint64_t> bad{0};        // wrong status, length or framing
  std::atomic<std::uint64_t> incomplete{0}; // the connection ended before the response did
  std::atomic<std::uint64_t> inflight{0};   // requests still open at the deadline
  std::atomic<std::uint64_t> bodyBytes{0};  // download: body bytes received
  std::atomic<std::uint64_t> sentBytes{0};  // upload: body bytes sent (chunk framing excluded)
  std::atomic<std::uint64_t> earlyResponses{0};  // upload: answered before the body was sent
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> started{0};  // requests started (bounds --max-responses)
};

// The request stream of one upload, as segments: head, then the body pieces (and chunk
// framing). Segments point into the shared body buffer; nothing is copied.
struct Upload {
  std::string head;
  std::vector<char> const* body;
  std::uint64_t bodyBytes;
  bool chunked;
  std::size_t chunk;
  std::string fullChunkHead;  // "<hex>\r\n" for a full chunk
  std::string lastChunkHead;  // for the shorter last chunk, if any
};

struct Conn {
  int fd = -1;
  bool sending = false;       // request bytes still to send
  bool awaiting = false;      // a request is out and its response has not completed
  bool wantOut = false;       // EPOLLOUT is registered
  // send position: segment index and offset within it
  std::uint64_t segment = 0;
  std::size_t segmentOffset = 0;
  // receive state
  bool inBody = false;
  std::string head;
  Head parsed;
  std::uint64_t bodyGot = 0;
  std::string bodyText;  // upload: the small response body, to check it
  std::uint64_t reconnects = 0;
  bool done = false;  // does no more work
};

class Worker {
 public:
  Worker(Options const& o, Totals& totals, std::vector<char> const* body)
      : o_(o), totals_(totals), buffer_(new char[recvSize]) {
    upload_.body = body;
    upload_.bodyBytes = o.bytes;
    upload_.chunked = o.chunked;
    upload_.chunk = o.chunkBytes;
    std::string const hostHeader = o.host == "::1" ? "[::1]" : o.host;
    if (o.mode == "upload") {
      upload_.head = "POST " + o.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" +
                     std::to_string(o.port) + "\r\nContent-Type: application/octet-stream\r\n";
      upload_.head += o.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                : "Content-Length: " + std::to_string(o.bytes) + "\r\n\r\n";
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", o.chunkBytes);
      upload_.fullChunkHead = hex;
      std::snprintf(hex, sizeof hex, "%llx\r\n",
                    static_cast<unsigned long long>(o.bytes % o.chunkBytes));
      upload_.lastChunkHead = hex;
    } else {
      upload_.head = "GET " + o.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" +
                     std::to_string(o.port) + "\r\n\r\n";
      upload_.bodyBytes = 0;
      upload_.chunked = false;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
  }

  ~Worker() { close(epoll_); }

  // Connects `count` sockets before the clock starts.
  void connectAll(int count) {
    conns_.resize(static_cast<std::size_t>(count));
    for (auto& c : conns_) {
      c.fd = connectTo(o_, true);
      if (c.fd < 0) {
        totals_.connectFailures++;
        c.done = true;
        continue;
      }
      ++active_;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &c;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl add");
    }
  }

  void run(Clock::time_point deadline) {
    deadline_ = deadline;
    for (auto& c : conns_)
      if (c.fd >= 0) startRequest(c);
    std::vector<epoll_event> events(std::max<std::size_t>(conns_.size(), 1));
    while (true) {
      auto const now = Clock::now();
      if (now >= deadline_) break;
      int const waitMs = static_cast<int>(std::min<long long>(
          100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1));
      int const n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c.fd < 0) continue;
        std::uint32_t const ev = events[static_cast<std::size_t>(i)].events;
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(c);
        if (c.fd >= 0 && c.sending && (ev & EPOLLOUT)) pushRequest(c);
      }
      if (active_ == 0) break;
    }
    loopEnd = Clock::now();
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      if (c.awaiting) totals_.inflight++;
      closeAbortive(c.fd);
      c.fd = -1;
    }
  }

 private:
  void setWantOut(Conn& c, bool want) {
    if (c.wantOut == want) return;
    c.wantOut = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) die("epoll_ctl mod");
  }

  void startRequest(Conn& c) {
    if (Clock::now() >= deadline_ || totals_.started.fetch_add(1) >= o_.maxResponses) {
      finish(c);
      return;
    }
    c.sending = true;
    c.awaiting = true;
    c.segment = 0;
    c.segmentOffset = 0;
    c.inBody = false;
    c.head.clear();
    c.bodyGot = 0;
    c.bodyText.clear();
    pushRequest(c);
  }

  // Segment k of the request stream; empty once past the end.
  std::string_view segmentAt(std::uint64_t k) const {
    if (k == 0) return upload_.head;
    std::uint64_t const total = upload_.bodyBytes;
    char const* data = upload_.body != nullptr ? upload_.body->data() : nullptr;
    if (!upload_.chunked) {
      std::size_t const piece = upload_.body != nullptr ? upload_.body->size() : 1;
      std::uint64_t const offset = (k - 1) * piece;
      if (offset >= total) return {};
      return {data, static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - offset))};
    }
    std::uint64_t const chunks = (total + upload_.chunk - 1) / upload_.chunk;
    std::uint64_t const index = (k - 1) / 3;
    if (index == chunks) return (k - 1) % 3 == 0 ? std::string_view("0\r\n\r\n") : std::string_view{};
    if (index > chunks) return {};
    bool const last = index + 1 == chunks && total % upload_.chunk != 0;
    switch ((k - 1) % 3) {
      case 0: return last ? upload_.lastChunkHead : upload_.fullChunkHead;
      case 1: return {data, last ? static_cast<std::size_t>(total % upload_.chunk) : upload_.chunk};
      default: return "\r\n";
    }
  }

  void pushRequest(Conn& c) {
    while (c.sending) {
      iovec iov[8];
      int count = 0;
      std::uint64_t k = c.segment;
      std::size_t off = c.segmentOffset;
      std::size_t want = 0;
      while (count < 8) {
        std::string_view const s = segmentAt(k);
        if (s.empty()) break;
        iov[count].iov_base = const_cast<char*>(s.data() + off);
        iov[count].iov_len = s.size() - off;
        want += s.size() - off;
        ++count;
        ++k;
        off = 0;
      }
      if (count == 0) {
        c.sending = false;
        break;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t const sent = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          setWantOut(c, true);
          return;
        }
        if (errno == EINTR) continue;
        lost(c);
        return;
      }
      advance(c, static_cast<std::size_t>(sent));
      if (static_cast<std::size_t>(sent) < want) {
        setWantOut(c, true);
        return;  // the socket buffer is full; wait for EPOLLOUT instead of an EAGAIN call
      }
    }
    setWantOut(c, false);
    if (!c.awaiting) startRequest(c);  // answered early and now fully sent
  }

  void advance(Conn& c, std::size_t sent) {
    while (sent > 0) {
      std::string_view const s = segmentAt(c.segment);
      std::size_t const rest = s.size() - c.segmentOffset;
      bool const isBody = c.segment > 0 && (!upload_.chunked || (c.segment - 1) % 3 == 1);
      std::size_t const take = std::min(rest, sent);
      if (isBody) totals_.sentBytes.fetch_add(take, std::memory_order_relaxed);
      sent -= take;
      if (take == rest) {
        ++c.segment;
        c.segmentOffset = 0;
      } else {
        c.segmentOffset += take;
      }
    }
    if (segmentAt(c.segment).empty()) c.sending = false;
  }

  void onReadable(Conn& c) {
    for (int reads = 0; reads < maxReadsPerWakeup && c.fd >= 0; ++reads) {
      ssize_t const n = recv(c.fd, buffer_.get(), recvSize, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        lost(c);
        return;
      }
      if (n == 0) {
        lost(c);
        return;
      }
      consume(c, buffer_.get(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < recvSize) return;
    }
  }

  void consume(Conn& c, char const* p, std::size_t n) {
    if (!c.awaiting) {  // bytes nobody asked for: we never pipeline
      totals_.bad++;
      dropAndReconnect(c);
      return;
    }
    if (!c.inBody) {
      std::size_t const old = c.head.size();
      std::size_t const take = std::min(n, maxHeadBytes - old);
      c.head.append(p, take);
      auto const end = c.head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (end == std::string::npos) {
        if (c.head.size() >= maxHeadBytes) {
          totals_.bad++;
          dropAndReconnect(c);
        }
        return;
      }
      std::size_t const headLen = end + 4;
      std::size_t const used = headLen - old;
      c.head.resize(headLen);
      c.parsed = parseHead(c.head);
      bool good = c.parsed.ok;
      if (good && o_.mode != "upload" && o_.expectLength && c.parsed.contentLength != o_.bytes) good = false;
      if (!good) {
        totals_.bad++;
        dropAndReconnect(c);
        return;
      }
      c.inBody = true;
      p += used;
      n -= used;
    }
    std::uint64_t const rest = c.parsed.contentLength - c.bodyGot;
    if (n > rest) {  // more than Content-Length announced
      totals_.bad++;
      dropAndReconnect(c);
      return;
    }
    c.bodyGot += n;
    if (o_.mode == "upload") {
      if (c.bodyText.size() + n <= 256) c.bodyText.append(p, n);
    } else {
      totals_.bodyBytes.fetch_add(n, std::memory_order_relaxed);
    }
    if (c.bodyGot == c.parsed.contentLength) completeResponse(c);
  }

  void completeResponse(Conn& c) {
    if (o_.mode == "upload" && o_.checkBody && c.bodyText != "Upload complete") {
      totals_.bad++;
      dropAndReconnect(c);
      return;
    }
    totals_.responses++;
    c.awaiting = false;
    if (c.parsed.close) {
      if (c.sending) totals_.earlyResponses++;
      dropAndReconnect(c);
      return;
    }
    if (c.sending) {  // answered before the whole body went out; finish sending it
      totals_.earlyResponses++;
      return;
    }
    startRequest(c);
  }

  // The connection ended or failed with a request out: that response is incomplete.
  void lost(Conn& c) {
    if (c.awaiting) totals_.incomplete++;
    c.awaiting = false;
    dropAndReconnect(c);
  }

  void dropAndReconnect(Conn& c) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.awaiting = false;
    c.sending = false;
    c.wantOut = false;
    if (Clock::now() >= deadline_ || ++c.reconnects > o_.maxReconnects) {
      finish(c);
      return;
    }
    c.fd = connectTo(o_, true);
    if (c.fd < 0) {
      totals_.connectFailures++;
      finish(c);
      return;
    }
    totals_.reconnects++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl add");
    startRequest(c);
  }

  // This connection does no more work.
  void finish(Conn& c) {
    if (!c.done) {
      c.done = true;
      --active_;
    }
    if (c.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      closeAbortive(c.fd);
      c.fd = -1;
    }
    c.awaiting = false;
    c.sending = false;
  }

  Options const& o_;
  Totals& totals_;
  Clock::time_point deadline_;
  std::unique_ptr<char[]> buffer_;
  Upload upload_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  long active_ = 0;

 public:
  Clock::time_point loopEnd;  // when the load stopped, before the closes
};


std::vector<char> makeBody(Options const& o) {
  if (o.mode != "upload") return {};
  std::size_t const size = o.chunked ? o.chunkBytes
                                     : static_cast<std::size_t>(std::clamp<std::uint64_t>(o.bytes, 1, 4u << 20));
  std::vector<char> body(size);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x >> 56);
  }
  return body;
}

int runLoad(Options const& o) {
  std::vector<char> const body = makeBody(o);
  Totals totals;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(o, totals, o.mode == "upload" ? &body : nullptr));
    workers.back()->connectAll(o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0));
  }
  double const cpuStart = cpuSeconds();
  auto const start = Clock::now();
  auto const deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, deadline] { w->run(deadline); });
  for (auto& t : threads) t.join();
  auto end = start;
  for (auto& w : workers) end = std::max(end, w->loopEnd);
  double const wall = std::chrono::duration<double>(end - start).count();
  double const cpu = cpuSeconds() - cpuStart;
  bool const up = o.mode == "upload";
  std::uint64_t const bytes = up ? totals.sentBytes.load() : totals.bodyBytes.load();
  double const gbps = static_cast<double>(bytes) * 8 / wall / 1e9;
  std::printf("%s: %d connections, %d threads, %llu-byte bodies%s, %.2f s\n", o.mode.c_str(), o.conns,
              o.threads, static_cast<unsigned long long>(o.bytes), up && o.chunked ? " (chunked)" : "", wall);
  std::printf("  %.3f Gbit/s (%llu body bytes %s)\n", gbps, static_cast<unsigned long long>(bytes),
              up ? "sent" : "received");
  std::printf("  responses %llu, bad %llu, incomplete %llu, in flight at the deadline %llu\n",
              static_cast<unsigned long long>(totals.responses.load()),
              static_cast<unsigned long long>(totals.bad.load()),
              static_cast<unsigned long long>(totals.incomplete.load()),
              static_cast<unsigned long long>(totals.inflight.load()));
  std::printf("  reconnects %llu, connect failures %llu%s\n", static_cast<unsigned long long>(totals.reconnects.load()),
              static_cast<unsigned long long>(totals.connectFailures.load()),
              up ? (", early responses " + std::to_string(totals.earlyResponses.load())).c_str() : "");
  std::printf("  client CPU %.2f s over %.2f s wall = %.2f cores\n", cpu, wall, cpu / wall);
  std::printf("RESULT mode=%s conns=%d threads=%d bytes=%llu chunked=%d wall=%.3f gbps=%.4f responses=%llu "
              "bad=%llu incomplete=%llu inflight=%llu reconnects=%llu connect_failures=%llu early=%llu "
              "client_cpu=%.3f client_cores=%.3f\n",
              o.mode.c_str(), o.conns, o.threads, static_cast<unsigned long long>(o.bytes), up && o.chunked ? 1 : 0,
              wall, gbps, static_cast<unsigned long long>(totals.responses.load()),
              static_cast<unsigned long long>(totals.bad.load()),
              static_cast<unsigned long long>(totals.incomplete.load()),
              static_cast<unsigned long long>(totals.inflight.load()),
              static_cast<unsigned long long>(totals.reconnects.load()),
              static_cast<unsigned long long>(totals.connectFailures.load()),
              static_cast<unsigned long long>(totals.earlyResponses.load()), cpu, cpu / wall);
  std::fflush(stdout);
  return totals.connectFailures.load() == static_cast<std::uint64_t>(o.conns) ? 1 : 0;
}

// Reads one whole response on a blocking socket (its receive timeout bounds each wait).
bool readSmallResponse(int fd, std::uint64_t expectBytes, bool checkLength) {
  std::string head;
  char buf[64 * 1024];
  std::uint64_t bodyGot = 0;
  Head parsed;
  bool inBody = false;
  for (int reads = 0; reads < 10000; ++reads) {
    ssize_t const n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::size_t used = 0;
    if (!inBody) {
      std::size_t const old = head.size();
      head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), maxHeadBytes - old));
      auto const end = head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (end == std::string::npos) {
        if (head.size() >= maxHeadBytes) return false;
        continue;
      }
      used = end + 4 - old;
      head.resize(end + 4);
      parsed = parseHead(head);
      if (!parsed.ok || parsed.close || (checkLength && parsed.contentLength != expectBytes)) return false;
      inBody = true;
    }
    bodyGot += static_cast<std::size_t>(n) - used;
    if (bodyGot > parsed.contentLength) return false;
    if (bodyGot == parsed.contentLength) return true;
  }
  return false;
}

int runIdle(Options const& o) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGALRM);  // the end of --hold
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string const hostHeader = o.host == "::1" ? "[::1]" : o.host;
  std::string const request = "GET " + o.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(o.port) + "\r\n\r\n";
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(o.conns));
  std::uint64_t failed = 0;
  auto const start = Clock::now();
  while (static_cast<int>(held.size()) + static_cast<int>(failed) < o.conns && secondsSince(start) < 120) {
    int const wave = std::min<int>(o.wave, o.conns - static_cast<int>(held.size()) - static_cast<int>(failed));
    std::vector<int> fresh;
    for (int i = 0; i < wave; ++i) {
      int const fd = connectTo(o, false);
      if (fd < 0) {
        ++failed;
        continue;
      }
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ++failed;
        closeAbortive(fd);
        continue;
      }
      fresh.push_back(fd);
    }
    for (int fd : fresh) {
      if (readSmallResponse(fd, o.bytes, o.expectLength)) {
        held.push_back(fd);
      } else {
        ++failed;
        closeAbortive(fd);
      }
    }
  }
  double const openSeconds = secondsSince(start);
  std::printf("READY held=%zu failed=%llu open_seconds=%.2f\n", held.size(), static_cast<unsigned long long>(failed),
              openSeconds);
  std::fflush(stdout);

  int got = SIGALRM;
  auto const holdSeconds = static_cast<unsigned>(std::ceil(o.hold));
  if (holdSeconds > 0) {
    alarm(holdSeconds);
    if (sigwait(&stopSignals, &got) != 0) got = SIGALRM;
    alarm(0);
  }
  double const heldSeconds = secondsSince(start) - openSeconds;

  std::uint64_t closedByServer = 0, unexpected = 0;
  for (int fd : held) {
    char byte;
    ssize_t const n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closedByServer;
    else if (n > 0) ++unexpected;
  }
  for (int fd : held) closeAbortive(fd);
  std::printf("RESULT mode=idle conns=%d held=%zu failed=%llu closed_by_server=%llu unexpected_data=%llu "
              "open_seconds=%.3f held_seconds=%.3f ended_by=%s\n",
              o.conns, held.size(), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(closedByServer), static_cast<unsigned long long>(unexpected), openSeconds,
              heldSeconds, got != SIGALRM ? "signal" : "timeout");
  std::fflush(stdout);
  return held.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options const o = parseOptions(argc, argv);
  raiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  if (o.mode == "idle") return runIdle(o);
  return runLoad(o);
}
