// Socket::asyncWaitReadable skips Asio's re-arm after a read that emptied the socket. What it
// must never do is miss bytes: each case leaves the socket in one state before the wait
// starts, and the wait must end when bytes are there, and only then.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>

#include "serving/socket.hpp"

namespace brontavel {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    server.assign(tcp::v4(), ends[0]);
    server.non_blocking(true);
    peer = ends[1];
  }
  Pair(Pair const&) = delete;
  Pair& operator=(Pair const&) = delete;
  ~Pair() { ::close(peer); }

  void send(std::string_view bytes) const { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  std::size_t read(std::size_t most) {
    std::array<char, 64> room{};
    beast::error_code ec;
    std::size_t const n = server.readNow(net::buffer(room.data(), most), ec);
    return ec ? 0 : n;
  }
  // Runs the loop until the wait ends or `limit` passes; whether it ended.
  bool waitEnds(std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    loop.restart();  // a loop that ran out of work stays stopped until then
    while (!ended && std::chrono::steady_clock::now() < deadline) loop.run_one_for(10ms);
    return ended;
  }
  void startWait() {
    server.asyncWaitReadable([this](beast::error_code ec) {
      ended = true;
      failure = ec;
    });
  }

  net::io_context loop{1};
  serving::Socket server{loop};
  int peer = -1;
  bool ended = false;
  beast::error_code failure;
};

enum class Before {
  bytesAfterDrainingRead,   // read all there was; the next bytes come once the wait is queued
  bytesLeftByFullRead,      // the read left bytes whose edge a wait took already
  edgeTakenWhileNobodyWaited,  // bytes came after a draining read and the loop saw their edge first
  nothingYet,               // read all there was; bytes come only after a while
  peerClosed,               // read all there was; then the peer closed
};

struct Case {
  char const* name;
  Before before;
};

TEST(ReadableWait, endsWhenBytesAreThereAndOnlyThen) {
  for (auto const& c : std::initializer_list<Case>{{"bytes after a draining read", Before::bytesAfterDrainingRead},
                                                   {"bytes left by a full read", Before::bytesLeftByFullRead},
                                                   {"an edge taken while nobody waited", Before::edgeTakenWhileNobodyWaited},
                                                   {"no bytes yet", Before::nothingYet},
                                                   {"the peer closed", Before::peerClosed}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Two requests' waits and reads first, so the descriptor's edge state is the one it has
    // between requests: the first wait is Asio's own, the second one that skipped the re-arm.
    pair.send("GET");
    pair.startWait();
    ASSERT_TRUE(pair.waitEnds(5s));
    ASSERT_EQ(pair.read(64), 3u);
    pair.ended = false;
    pair.startWait();
    EXPECT_FALSE(pair.waitEnds(20ms));
    pair.send("GET");
    ASSERT_TRUE(pair.waitEnds(5s));
    pair.ended = false;
    switch (c.before) {
      case Before::bytesLeftByFullRead:
        ASSERT_EQ(pair.read(2), 2u);
        break;
      case Before::edgeTakenWhileNobodyWaited: {
        ASSERT_EQ(pair.read(64), 3u);
        pair.send("x");
        // The loop takes the edge with no wait queued.
        auto const work = net::make_work_guard(pair.loop);
        pair.loop.restart();
        for (int i = 0; i < 10; ++i) pair.loop.poll();
        break;
      }
      default:
        ASSERT_EQ(pair.read(64), 3u);
    }
    pair.startWait();
    switch (c.before) {
      case Before::bytesAfterDrainingRead:
        pair.loop.restart();
        pair.loop.poll();
        pair.send("x");
        break;
      case Before::nothingYet:
        EXPECT_FALSE(pair.waitEnds(100ms)) << "ended with nothing to read";
        pair.send("x");
        break;
      case Before::peerClosed:
        ::shutdown(pair.peer, SHUT_WR);
        break;
      default:
        break;
    }
    EXPECT_TRUE(pair.waitEnds(5s)) << "missed the bytes";
    EXPECT_FALSE(pair.failure);
  }
}

}  // namespace
}  // namespace brontavel
