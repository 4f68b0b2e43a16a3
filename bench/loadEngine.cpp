/*
 * Drives the download, concurrent and upload modes: runLoad spreads the connections over worker
 * threads, lets them run to a common deadline and prints the summed counters. Each Worker has its
 * own epoll set, receive buffer and connections; shared are the options, the read-only body and
 * the atomic Totals. On a connection startRequest calls pushRequest, which sends until the socket
 * is full, while onReadable feeds consume, which leads to completeResponse and the next
 * startRequest. Errors go through dropAndReconnect, which carries on with a new request on a new
 * socket. connectAll must come before run, which starts requests only on sockets already open.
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
#include <thread>
#include <vector>


#include "loadEngine.hpp"
#include "responseHead.hpp"

namespace bench {
namespace {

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
  // Successful ones only; a failed attempt counts under connectFailures and retires the
  // connection.
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> started{0};  // requests started (bounds --max-responses)
};

// The request stream of one upload, as segments: head, then the body pieces (and chunk
// framing). Segments point into the shared body buffer; nothing is copied.
struct Upload {
  std::string head;
  // Null except for uploads. Owned by runLoad, which keeps it alive longer than the workers.
  std::vector<char> const* body;
  std::uint64_t bodyBytes;
  bool chunked;
  std::size_t chunk;
  std::string fullChunkHead;  // "<hex>\r\n" for a full chunk
  std::string lastChunkHead;  // for the shorter last chunk, if any
};

// `sending` and `awaiting` are separate because a server may answer before the body is out. A new
// request starts only when both are false.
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

// connectAll is called on the main thread and run on the worker's own, one after the other, so the
// members need no locks.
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
      // With --bytes 10 and --chunk-bytes 4 the two heads are "4\r\n" and "2\r\n". If the division
      // leaves nothing over, the second reads "0\r\n", but segmentAt does not pick it then; sent,
      // it would end the body early.
      std::snprintf(hex, sizeof hex, "%zx\r\n", o.chunkBytes);
      upload_.fullChunkHead = hex;
      std::snprintf(hex, sizeof hex, "%llx\r\n",
                    static_cast<unsigned long long>(o.bytes % o.chunkBytes));
      upload_.lastChunkHead = hex;
    } else {
      upload_.head = "GET " + o.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" +
                     std::to_string(o.port) + "\r\n\r\n";
      // With no body bytes a GET is segment 0 alone, as segmentAt(1) is already empty.
      upload_.bodyBytes = 0;
      upload_.chunked = false;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
  }

  ~Worker() { close(epoll_); }

  // Connects `count` sockets before the clock starts.
  void connectAll(int count) {
    // Sized once, before epoll is given pointers to the elements; growing the vector later would
    // leave those pointers dangling.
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
    // At least one entry, because epoll_wait rejects a maximum of zero.
    std::vector<epoll_event> events(std::max<std::size_t>(conns_.size(), 1));
    while (true) {
      auto const now = Clock::now();
      if (now >= deadline_) break;
      // The cast cuts to whole milliseconds, and the + 1 makes up for it: with 0.4 ms left the
      // wait is 1 ms, where 0 would make the loop spin until the deadline.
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
        // Hang-ups and errors go this way too: recv hands over data that arrived before the close,
        // then reports the end or the error.
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(c);
        // Tested afresh, because onReadable may have retired the connection, or replaced its
        // socket and sent the new request already.
        if (c.fd >= 0 && c.sending && (ev & EPOLLOUT)) pushRequest(c);
      }
      // finish() has retired each connection, by the response or reconnect limit or a failed
      // connect, so no event can come.
      if (active_ == 0) break;
    }
    loopEnd = Clock::now();
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      // A request answered early but still being sent is not counted, as its response is complete.
      if (c.awaiting) totals_.inflight++;
      closeAbortive(c.fd);
      c.fd = -1;
    }
  }

 private:
  void setWantOut(Conn& c, bool want) {
    // Saves an epoll_ctl call for each request that fits the socket buffer at once.
    if (c.wantOut == want) return;
    c.wantOut = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) die("epoll_ctl mod");
  }

  void startRequest(Conn& c) {
    // The deadline is tested first, so a late call takes no number from the count all workers
    // share. fetch_add returns the old value: with --max-responses 3 the callers that get 0, 1 and
    // 2 go ahead, and later ones retire their connections.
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
      // The body buffer is sent repeatedly: 64 MiB from a 4 MiB buffer makes segments 1 to 16, the
      // last at offset 60 MiB. For a download total is 0, so the null `data` is not used.
      std::size_t const piece = upload_.body != nullptr ? upload_.body->size() : 1;
      std::uint64_t const offset = (k - 1) * piece;
      if (offset >= total) return {};
      return {data, static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - offset))};
    }
    // Each chunk takes three segments: size line, data, CRLF. For 10 bytes in chunks of 4 there
    // are (10 + 3) / 4 = 3 chunks. Segments 1 to 6 are the two full ones, 7 is "2\r\n", 8 holds 2
    // bytes, 9 is the CRLF, 10 is the closing "0\r\n\r\n" and 11 is empty. An empty body has 0
    // chunks, so segment 1 is the closing one.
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

  // Gathers up to eight segments into one sendmsg, so chunk framing costs no call of its own, and
  // repeats until the stream ends or the socket takes less than offered. It serves both a new
  // request and EPOLLOUT, resuming from the position stored in the connection, even in the middle
  // of a segment.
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
        // iovec has no const form, but sendmsg only reads the data. Just the first segment can be
        // partly sent, hence the reset of `off` below.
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
    // EPOLLOUT is level-triggered: left on with nothing to send, it would wake the loop again and
    // again.
    setWantOut(c, false);
    if (!c.awaiting) startRequest(c);  // answered early and now fully sent
  }

  // Moves the position past the bytes just sent. At segment 1 with chunks of 4, a send of 5 bytes
  // covers "4\r\n" and 2 body bytes: the position becomes segment 2, offset 2, and sentBytes grows
  // by 2.
  void advance(Conn& c, std::size_t sent) {
    while (sent > 0) {
      std::string_view const s = segmentAt(c.segment);
      std::size_t const rest = s.size() - c.segmentOffset;
      bool const isBody = c.segment > 0 && (!upload_.chunked || (c.segment - 1) % 3 == 1);
      std::size_t const take = std::min(rest, sent);
      // Counts what the kernel accepted, which may be ahead of what the server has read.
      if (isBody) totals_.sentBytes.fetch_add(take, std::memory_order_relaxed);
      sent -= take;
      if (take == rest) {
        ++c.segment;
        c.segmentOffset = 0;
      } else {
        c.segmentOffset += take;
      }
    }
    // Clears the flag with the last byte, which ends the loop in pushRequest without another
    // round.
    if (segmentAt(c.segment).empty()) c.sending = false;
  }

  void onReadable(Conn& c) {
    // The read limit keeps one fast connection from starving the others; level-triggered epoll
    // reports the remaining data again. The fd test stops the loop once consume has retired the
    // connection.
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
      // A short read is taken to mean the socket is empty, which saves a recv that would return
      // EAGAIN.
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
      // The terminator may be split between reads. With 10 bytes held that end in "\r\n\r", the
      // search starts at 7 and matches there once the "\n" arrives; headLen is 11 and used is 1,
      // so the body starts at the second byte of this read.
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
      // An upload's response length is not compared with --bytes, which is the size sent;
      // completeResponse checks its text instead.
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
    // Cannot wrap below zero, because a read larger than `rest` is refused before it is added to
    // bodyGot.
    std::uint64_t const rest = c.parsed.contentLength - c.bodyGot;
    if (n > rest) {  // more than Content-Length announced
      totals_.bad++;
      dropAndReconnect(c);
      return;
    }
    c.bodyGot += n;
    if (o_.mode == "upload") {
      // Kept only for the comparison in completeResponse; the cap bounds the memory per
      // connection.
      if (c.bodyText.size() + n <= 256) c.bodyText.append(p, n);
    } else {
      totals_.bodyBytes.fetch_add(n, std::memory_order_relaxed);
    }
    // Also reached with n = 0 right after a head with Content-Length 0, so an empty body completes
    // without another read.
    if (c.bodyGot == c.parsed.contentLength) completeResponse(c);
  }

  // Chooses what follows a whole response: a new socket if the server announced a close, otherwise
  // the next request. If the body is still going out, the next request is left to pushRequest,
  // since a new head inside an unfinished body would break the framing.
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
    // A connection lost while merely finishing an upload that was already answered adds nothing
    // here.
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
    // The new socket is registered without EPOLLOUT. A stale true would make setWantOut skip its
    // call, and a partly sent request would then wait for an event that does not come.
    c.wantOut = false;
    // With --max-reconnects 0 the first drop gives 1 > 0 and retires the connection. The limit
    // also bounds the recursion through startRequest, pushRequest and lost when new sockets keep
    // failing.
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
      // Done once per connection, so that active_ counts it down once and run stops exactly when
      // none is left.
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
  // One buffer serves all connections of the worker, because consume is finished with the bytes
  // before the next recv and copies out only the head and a short upload reply.
  std::unique_ptr<char[]> buffer_;
  Upload upload_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  long active_ = 0;

 public:
  Clock::time_point loopEnd;  // when the load stopped, before the closes
};

// A chunked upload needs a full chunk here, since segmentAt takes each chunk from the start of the
// buffer. Otherwise 1 byte to 4 MiB is enough, because the buffer is repeated; the lower bound
// keeps the piece size in segmentAt from being zero.
std::vector<char> makeBody(Options const& o) {
  if (o.mode != "upload") return {};
  std::size_t const size = o.chunked ? o.chunkBytes
                                     : static_cast<std::size_t>(std::clamp<std::uint64_t>(o.bytes, 1, 4u << 20));
  std::vector<char> body(size);
  // A xorshift generator with a fixed start, so each run sends the same bytes. The start must not
  // be zero, as the shifts and XORs would then yield only zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x >> 56);
  }
  return body;
}

}  // namespace

int runLoad(Options const& o) {
  std::vector<char> const body = makeBody(o);
  Totals totals;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(o, totals, o.mode == "upload" ? &body : nullptr));
    // Hands the remainder to the first workers: 10 connections on 4 threads become 3, 3, 2 and 2.
    workers.back()->connectAll(o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0));
  }
  // Taken after the connects and the body fill, so neither counts towards CPU or wall time.
  double const cpuStart = cpuSeconds();
  auto const start = Clock::now();
  auto const deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  // `w` refers to the vector's element, so capturing it by reference stays valid as long as
  // `workers` is not changed before the joins.
  for (auto& w : workers) threads.emplace_back([&w, deadline] { w->run(deadline); });
  for (auto& t : threads) t.join();
  auto end = start;
  // The last worker to stop sets the wall time. loopEnd is read without a lock, which the joins
  // above allow.
  for (auto& w : workers) end = std::max(end, w->loopEnd);
  double const wall = std::chrono::duration<double>(end - start).count();
  double const cpu = cpuSeconds() - cpuStart;
  bool const up = o.mode == "upload";
  std::uint64_t const bytes = up ? totals.sentBytes.load() : totals.bodyBytes.load();
  // Decimal gigabits of body data only: 1,250,000,000 bytes in 1 s are 10 Gbit/s. Heads and chunk
  // framing are left out.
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
  // Bad or incomplete responses do not change the status; they show only in the output. It is 1
  // when the connect failures equal conns, as when no connection could be opened at the start.
  return totals.connectFailures.load() == static_cast<std::uint64_t>(o.conns) ? 1 : 0;
}

}  // namespace bench
