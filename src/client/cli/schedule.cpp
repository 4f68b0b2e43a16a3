/*
 * Works out when each repeated run starts and waits for that moment, or until a signal ends the
 * wait.
 */
#include "client/cli/schedule.hpp"

#include <csignal>
#include <cmath>
#include <string>

#include "client/wire/asio.hpp"

namespace brontavel::client {

Schedule::Schedule(Seconds every, Seconds jitter, int count)
    : every_(every), jitter_(jitter), count_(count), due_(std::chrono::steady_clock::now()),
      random_(std::random_device{}()) {}

std::chrono::steady_clock::time_point Schedule::nextStart() {
  auto const now = std::chrono::steady_clock::now();
  // The first run is due at construction. Jitter never enters due_, so offsets don't add up.
  if (started_ > 0) due_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every_);
  // With a 60 s interval and a 150 s run, the next is due at 150, then 210.
  if (due_ < now) due_ = now;  // the previous run outlasted the interval
  ++started_;
  double const offset = jitter_.count() > 0 ? std::uniform_real_distribution<double>(0, jitter_.count())(random_) : 0;
  return due_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(offset));
}

bool pauseUntil(std::chrono::steady_clock::time_point time) {
  if (time <= std::chrono::steady_clock::now()) return true;
  net::io_context loop(1);
  net::signal_set signals(loop, SIGINT, SIGTERM);
  net::steady_timer timer(loop, time);
  bool signalled = false;
  signals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    signalled = true;
    timer.cancel();
  });
  // Whichever wait finishes first cancels the other; otherwise run() would not return.
  timer.async_wait([&](beast::error_code) { signals.cancel(); });
  loop.run();
  return !signalled;
}

}  // namespace brontavel::client
