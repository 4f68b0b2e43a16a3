// Hostile heads against the server's memory: a held head costs about its own size, unfinished
// heads stay within the process-wide budget, and what attackers took comes back when they
// leave. The server runs in this process, so its resident memory is ours; the attacking
// clients send from one shared buffer to add next to nothing to it.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serving/memory/headBudget.hpp"
#include "support/hostilePayloads.hpp"
#include "support/httpClient.hpp"
#include "support/residentMemory.hpp"
#include "support/testServer.hpp"

namespace brontavel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Under a sanitizer the resident figure is mostly its own (shadow memory, a quarantine of freed
// blocks), so the bounds get its slack; the attacks and every reply are still checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t sanitizerSlack = 256 * mebibyte;
#else
constexpr std::size_t sanitizerSlack = 0;
#endif

// A complete head of about 1 MB made of tiny fields, for a body that never comes.
std::string const& tinyFieldsHead() { return hostilePayload("tinyFieldsHead"); }

// 1 MiB of a head whose blank line never comes.
std::string const& unfinishedHead() { return hostilePayload("unfinishedHead"); }

// `count` connections, each sending `bytes`, from a few client threads.
std::vector<Connection> attack(std::size_t count, std::string const& bytes) {
  std::vector<Connection> connections(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> clients;
  clients.reserve(8);
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        try {
          connections[i] = connectTo(serverPort());
          // What the server lets in: one that refused and closes cuts it short, which is fine.
          sendFully(connections[i], bytes);
        } catch (std::exception const& e) {
          ADD_FAILURE() << "attacker " << i << ": " << e.what();
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  return connections;
}

// The highest resident size over `period`, once the server is done taking what was sent.
std::size_t peakResidentOver(std::chrono::milliseconds period) {
  std::size_t peak = residentBytes();
  for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    peak = std::max(peak, residentBytes());
  }
  return peak;
}

void expectOneByteDownload(char const* when) {
  auto const reply = roundTrip(serverPort(), getRequest("/download?bytes=1"));
  EXPECT_EQ(reply.status, 200u) << when;
  EXPECT_EQ(reply.body.size(), 1u) << when;
}

// A baseline with every serving thread warmed up and this file's buffers built.
std::size_t settledBaseline() {
  tinyFieldsHead();
  unfinishedHead();
  for (int i = 0; i < 16; ++i) expectOneByteDownload("warming up");
  std::this_thread::sleep_for(200ms);
  return residentBytes();
}

// The resident size once it has fallen to `bound`, or after `within` if it does not.
std::size_t residentOnceAtMost(std::size_t bound, std::chrono::seconds within) {
  std::size_t now = residentBytes();
  for (auto deadline = std::chrono::steady_clock::now() + within; now > bound && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    now = residentBytes();
  }
  return now;
}

bool readable(Connection const& connection) {
  pollfd watched{connection.fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

double inMebibytes(std::size_t bytes) { return static_cast<double>(bytes) / mebibyte; }

void report(char const* what, std::size_t before, std::size_t peak, std::size_t after) {
  std::printf("%s: resident %.1f -> %.1f -> %.1f MiB\n", what, inMebibytes(before), inMebibytes(peak), inMebibytes(after));
}

// The budget set low for a test, so that a few hundred attackers reach its edge; restored
// when the test ends, however it ends.
struct LowBudget {
  static constexpr std::size_t bytes = 64 * mebibyte;
  std::size_t const normal = serving::headBudgetBytes();
  LowBudget() { serving::setHeadBudgetForTesting(bytes); }
  LowBudget(LowBudget const&) = delete;
  LowBudget& operator=(LowBudget const&) = delete;
  ~LowBudget() { serving::setHeadBudgetForTesting(normal); }
};

TEST(MemoryFaults, UnfinishedHeadsBeyondTheBudgetAreRefused) {
  std::size_t const before = settledBaseline();
  LowBudget const lowered;
  constexpr std::size_t budget = LowBudget::bytes;

  constexpr std::size_t attackers = 200;
  std::atomic<bool> attacking{true};
  std::thread probe{[&] {
    while (attacking) {
      try {
        expectOneByteDownload("during the attack");
      } catch (std::exception const& e) {
        ADD_FAILURE() << "probe during the attack: " << e.what();
      }
      std::this_thread::sleep_for(50ms);
    }
  }};
  auto connections = attack(attackers, unfinishedHead());
  std::size_t const peak = peakResidentOver(1s);
  attacking = false;
  probe.join();

  std::size_t refused = 0;
  for (auto& connection : connections) {
    if (!readable(connection)) continue;
    ++refused;
    EXPECT_EQ(readReply(connection).status, 431u);
    EXPECT_TRUE(closedByServer(connection));
  }
  std::size_t const accepted = attackers - refused;
  // Each one held draws what its buffer holds after one more read, less the free 64 KiB:
  // about 1.2 MiB.
  EXPECT_GE(accepted, budget / (2 * mebibyte)) << "the budget has room for these";
  EXPECT_LE(accepted, budget / (mebibyte - serving::unbudgetedHeadBytes));
  // The target: within the budget plus 64 MiB. Every attacker holds a read block of its own
  // until its head reaches the budget, so the margin is mostly theirs.
  EXPECT_LE(peak - std::min(peak, before), budget + 64 * mebibyte + sanitizerSlack)
      << inMebibytes(before) << " MiB before, " << inMebibytes(peak) << " MiB at the peak, "
      << accepted << " heads held";
  expectOneByteDownload("with the budget spent");

  connections.clear();
  report("unfinished heads against the budget", before, peak, residentBytes());
  std::printf("%zu heads held, %zu refused\n", accepted, refused);
  expectOneByteDownload("after the attackers left");
}

TEST(MemoryFaults, MemoryComesBackWhenAttackersLeave) {
  std::size_t const before = settledBaseline();
  constexpr std::size_t attackers = 256;
  auto connections = attack(attackers, unfinishedHead());
  std::size_t const peak = peakResidentOver(1s);
  expectOneByteDownload("while the heads are held");
  connections.clear();

  std::size_t const now = residentOnceAtMost(before + 32 * mebibyte, 10s);
  EXPECT_LE(now, before + 32 * mebibyte + sanitizerSlack) << inMebibytes(before) << " MiB before, " << inMebibytes(peak)
                                         << " MiB at the peak, " << inMebibytes(now) << " MiB 10 s after";
  expectOneByteDownload("after the attackers left");
  report("unfinished heads, then the attackers leave", before, peak, now);
}

// What a request holds past its head, or a chunked body makes the server buffer: each of
// these, held by more attackers than the budget has room for, stays within it.
// Each named for its payload in support/hostilePayloads.txt.
struct HeldRequest {
  char const* name;
};

void PrintTo(HeldRequest const& attack, std::ostream* out) { *out << attack.name; }

constexpr std::size_t megabyte = 1'000'000;

HeldRequest const heldRequests[] = {
    {"downloadWithALongQueryNeverRead"},
    {"uploadWithALongHostAndNoBody"},
    {"uploadWithAnEndlessChunkExtension"},
    {"uploadWithAnEndlessTrailer"},
    {"drainedBodyWithAnEndlessChunkExtension"},
};

class HeldRequestTest : public ::testing::TestWithParam<HeldRequest> {};

TEST_P(HeldRequestTest, StaysWithinTheBudget) {
  std::size_t const before = settledBaseline();
  LowBudget const lowered;
  constexpr std::size_t budget = LowBudget::bytes;

  constexpr std::size_t attackers = 200;
  std::string const& bytes = hostilePayload(GetParam().name);
  ASSERT_GE(bytes.size(), megabyte) << "each holds about 1 MB";
  auto connections = attack(attackers, bytes);
  std::size_t const peak = peakResidentOver(1s);
  expectOneByteDownload("while the attackers are held");
  // As for unfinished heads: the margin is what the accepted ones hold outside the budget (a
  // download's chunk, a read block).
  EXPECT_LE(peak - std::min(peak, before), budget + 64 * mebibyte + sanitizerSlack)
      << inMebibytes(before) << " MiB before, " << inMebibytes(peak) << " MiB at the peak";

  connections.clear();
  report(GetParam().name, before, peak, residentBytes());
  expectOneByteDownload("after the attackers left");
}

INSTANTIATE_TEST_SUITE_P(MemoryFaults, HeldRequestTest, ::testing::ValuesIn(heldRequests),
                         [](auto const& info) { return std::string(info.param.name); });

// With no time-outs, what one stalled connection holds, a peer holds with every descriptor it
// has: each of these kinds, then quiet for ever, must cost about what an idle one costs (a
// download never read: its chunk and little more). An unfinished head past a spent budget is
// refused once it passes the unbudgeted part.
struct StalledKind {
  char const* name;  // its payload's in support/hostilePayloads.txt
  std::size_t connections;
  std::size_t mostPerConnection;
  bool spendBudgetFirst = false;
  // What its sockets hold in the kernel, both ends of each on loopback, where checked.
  std::size_t mostKernelPerConnection = 0;
};

void PrintTo(StalledKind const& kind, std::ostream* out) { *out << kind.name; }

constexpr std::size_t kibibyte = 1024;

StalledKind const stalledKinds[] = {
    {"idleKeepAlive", 2000, 1 * kibibyte},
    {"uploadAfter4KiB", 2000, 4 * kibibyte},
    {"uploadAfter1MiB", 1000, 4 * kibibyte},
    {"chunkedUploadInsideA1MiBChunk", 2000, 4 * kibibyte},
    {"refusedBodyBeingDrained", 2000, 4 * kibibyte},
    {"downloadNeverRead", 1000, 72 * kibibyte, false, 256 * kibibyte},
    {"unfinished60KiBHeadPastASpentBudget", 2000, 8 * kibibyte, true},
};

// Two descriptors a connection, the server being in this process.
void allowDescriptorsFor(std::size_t connections) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * connections + 1000) GTEST_SKIP() << "needs " << 2 * connections + 1000 << " descriptors";
}

// The kernel memory a socket holds, as `ss -tm` shows it: what its queues hold, and what it
// has reserved for them.
std::size_t kernelBytes(int fd) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0) return 0;
  return std::size_t{memory[SK_MEMINFO_RMEM_ALLOC]} + memory[SK_MEMINFO_WMEM_QUEUED] + memory[SK_MEMINFO_FWD_ALLOC] +
         memory[SK_MEMINFO_BACKLOG];
}

// What the server's connections and `clients` hold in the kernel; the server runs in this
// process, so its sockets are among this process's descriptors.
std::size_t kernelBytesOfBothEnds(std::vector<Connection> const& clients) {
  std::size_t total = 0;
  for (auto const& client : clients) total += kernelBytes(client.fd);
  for (auto const& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
    int const fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    // The listener takes IPv4 connections on an IPv6 socket.
    std::uint16_t port = 0;
    if (local.ss_family == AF_INET) port = reinterpret_cast<sockaddr_in const&>(local).sin_port;
    if (local.ss_family == AF_INET6) port = reinterpret_cast<sockaddr_in6 const&>(local).sin6_port;
    if (ntohs(port) == serverPort()) total += kernelBytes(fd);
  }
  return total;
}

class StalledKindTest : public ::testing::TestWithParam<StalledKind> {};

TEST_P(StalledKindTest, HoldsLittlePerConnection) {
  auto const& kind = GetParam();
  allowDescriptorsFor(kind.connections + 100);
  settledBaseline();
  LowBudget const lowered;
  auto const spent = kind.spendBudgetFirst ? attack(LowBudget::bytes / mebibyte + 16, unfinishedHead())
                                           : std::vector<Connection>{};
  std::this_thread::sleep_for(500ms);
  std::size_t const before = residentBytes();
  auto connections = attack(kind.connections, hostilePayload(kind.name));
  // Taken in (bodies read, downloads' sockets full), and what taking them in left free given
  // back, which the serving threads do once a second: on a busy machine that can take a few
  // rounds more, so past the first 3 s the wait ends as soon as the bound holds.
  std::this_thread::sleep_for(3s);
  std::size_t const mostHeld = kind.mostPerConnection * kind.connections + sanitizerSlack;
  std::size_t const held = residentOnceAtMost(before + mostHeld, 10s);
  expectOneByteDownload("while they are held");
  std::size_t const perConnection = (held - std::min(held, before)) / kind.connections;
  std::printf("%s: %.1f KiB per connection\n", kind.name, static_cast<double>(perConnection) / kibibyte);
  EXPECT_LE(perConnection, kind.mostPerConnection + sanitizerSlack / kind.connections)
      << inMebibytes(before) << " MiB before, " << inMebibytes(held) << " MiB with " << kind.connections << " held";
  std::size_t const kernelPerConnection = kernelBytesOfBothEnds(connections) / kind.connections;
  std::printf("%s: %.1f KiB per connection in the kernel\n", kind.name, static_cast<double>(kernelPerConnection) / kibibyte);
  if (kind.mostKernelPerConnection > 0) {
    EXPECT_LE(kernelPerConnection, kind.mostKernelPerConnection);
  }
  connections.clear();
}

INSTANTIATE_TEST_SUITE_P(MemoryFaults, StalledKindTest, ::testing::ValuesIn(stalledKinds),
                         [](auto const& info) { return std::string(info.param.name); });

// A public service always has some connection open: what a burst took comes back while 30
// idle keep-alive connections stay.
TEST(MemoryFaults, MemoryFollowsLoadDownWhileConnectionsStayOpen) {
  allowDescriptorsFor(1200);
  std::vector<Connection> kept;
  for (int i = 0; i < 30; ++i) {
    kept.push_back(connectTo(serverPort()));
    sendAll(kept.back(), getRequest("/download?bytes=1"));
    EXPECT_EQ(readReply(kept.back()).status, 200u);
  }
  std::size_t const before = settledBaseline();

  // 1,000 downloads of 2 MiB at once, then 200 uploads of 2 MiB, every reply read.
  constexpr std::size_t burstDownloads = 1000;
  auto downloads = attack(burstDownloads, hostilePayload("burstDownload"));
  for (auto& connection : downloads) EXPECT_EQ(readReply(connection).body.size(), 2097152u);
  auto uploads = attack(200, hostilePayload("burstUpload"));
  for (auto& connection : uploads) EXPECT_EQ(readReply(connection).status, 200u);
  std::size_t const peak = residentBytes();
  downloads.clear();
  uploads.clear();

  std::size_t const now = residentOnceAtMost(before + 32 * mebibyte, 15s);
  report("a burst with 30 connections kept open", before, peak, now);
  // Each download the test has not read yet holds a 64 KiB chunk in the process (its socket
  // takes little more), and a sanitizer's allocator keeps what was freed mapped.
  std::size_t const burstSlack = sanitizerSlack == 0 ? 0 : burstDownloads * 64 * 1024;
  EXPECT_LE(now, before + 32 * mebibyte + sanitizerSlack + burstSlack)
      << inMebibytes(before) << " MiB before, " << inMebibytes(peak) << " MiB after the burst, " << inMebibytes(now)
      << " MiB 15 s later";
  for (auto& connection : kept) {
    sendAll(connection, getRequest("/download?bytes=2"));
    EXPECT_EQ(readReply(connection).body.size(), 2u);
  }
}

// Last, since the heap it leaves behind would hide what the others look for. Stored field by
// field, each field of a head cost some 80 bytes of the server's memory beyond the five it
// takes on the wire.
TEST(MemoryFaults, HeldHeadOfTinyFieldsCostsAboutItsOwnSize) {
  std::size_t const before = settledBaseline();
  constexpr std::size_t attackers = 16;
  auto held = attack(attackers, tinyFieldsHead());
  std::size_t const peak = peakResidentOver(1s);
  expectOneByteDownload("while the heads are held");
  std::size_t const allowed = attackers * (tinyFieldsHead().size() * 3 / 2 + 8192) + 16 * mebibyte;
  EXPECT_LE(peak - std::min(peak, before), allowed + sanitizerSlack)
      << inMebibytes(before) << " MiB before, " << inMebibytes(peak) << " MiB with the heads held";
  held.clear();
  expectOneByteDownload("after the attackers left");
  report("held heads of tiny fields", before, peak, residentBytes());
}

}  // namespace
}  // namespace brontavel::testing
