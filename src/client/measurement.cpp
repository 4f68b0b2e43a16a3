#include "client/measurement.hpp"

#include "client/tcpInfo.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace brontavel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto tick = 100ms;                 // one interval
constexpr auto probeGap = 200ms;             // five probes a second under load
constexpr auto probeGrace = 2s;              // probes in flight at the end may finish
// No operation of a load phase outlasts its end by more than this (probes finishing
// included); the idle phase has a bound of its own.
constexpr auto phaseGrace = 3s;
constexpr auto idlePhaseBound = 20s;
constexpr auto connectTimeout = 5000ms;
constexpr double growthThreshold = 1.05;     // a step adding less than 5 % is steady
constexpr int idleConnects = 10;
constexpr int idleRoundTrips = 20;
constexpr std::uint64_t downloadBodyBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t uploadBodyBytes = std::uint64_t{256} << 20;
// Each upload stream starts with a body this short, so that even a slow path gets the
// server's confirmation within the phase: no figure stands on bytes nobody confirmed.
constexpr std::uint64_t firstUploadBodyBytes = std::uint64_t{1} << 20;

// State shared between a phase and the coroutines it starts, which may outlive a wait.
struct LoadPhase {
  LoadPhase(Run& run, Direction direction) : run(run), direction(direction) {}

  Run& run;
  Direction direction;
  std::atomic<std::uint64_t> bytes{0};  // download body bytes received
  std::atomic<std::uint64_t> retiredUploadBytes{0};  // acknowledged on connections since closed
  std::atomic<int> checkedReplies{0};  // replies whose checks passed: without one, no figure
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};
  Clock::time_point deadline = Clock::time_point::max();

  std::mutex mutex;  // guards what follows
  Failure failure;
  std::vector<std::shared_ptr<Stream>> sockets;
  std::vector<std::shared_ptr<std::atomic<int>>> uploadSockets;  // descriptors, -1 until connected
  std::vector<Probe> probes;

  void report(Failure found) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(found);
  }

  bool failed() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(failure);
  }

  std::shared_ptr<Stream> newSocket() {
    auto const& loop = run.loops[run.nextLoop++ % run.loops.size()];
    auto stream = std::make_shared<Stream>(net::make_strand(loop));
    std::lock_guard lock(mutex);
    sockets.push_back(stream);
    return stream;
  }

  // Upload bytes the server has acknowledged, read from the kernel at the moment of asking, so
  // no figure waits for a write to complete (a large write can take a second on a slow path).
  std::uint64_t uploadAcknowledged() {
    std::lock_guard lock(mutex);
    std::uint64_t total = 0;
    for (auto const& fd : uploadSockets) total += bytesAcknowledged(fd->load()).value_or(0);
    return total + retiredUploadBytes.load(std::memory_order_relaxed);
  }

  std::uint64_t moved() {
    return direction == Direction::download ? bytes.load(std::memory_order_relaxed) : uploadAcknowledged();
  }

  // Ends every transfer at once; each coroutine then sees its operation aborted.
  void closeAll() {
    stopping = true;
    std::lock_guard lock(mutex);
    for (auto const& stream : sockets) {
      net::post(stream->get_executor(), [stream] { stream->close(); });
    }
  }
};

// A server that ends the connection after a reply gets a new one for the next request.
net::awaitable<Failure> reconnect(Stream& stream, ReadBuffer& buffer, Endpoints const& endpoints) {
  beast::error_code ignored;
  stream.socket().close(ignored);
  buffer.bytes.clear();
  buffer.closing = false;
  co_return co_await connectStream(stream, endpoints, connectTimeout, buffer.deadline);
}

net::awaitable<void> loadStream(std::shared_ptr<LoadPhase> phase, std::shared_ptr<Stream> stream) {
  Run& run = phase->run;
  ByteCounter counter{phase->direction == Direction::download ? &phase->bytes : nullptr, &phase->checkedReplies};
  ReadBuffer buffer;
  buffer.deadline = phase->deadline;
  auto descriptor = std::make_shared<std::atomic<int>>(-1);
  if (phase->direction == Direction::upload) {
    std::lock_guard lock(phase->mutex);
    phase->uploadSockets.push_back(descriptor);
  }
  Failure failure = co_await connectStream(*stream, run.endpoints, connectTimeout, buffer.deadline);
  if (!failure) descriptor->store(stream->socket().native_handle());
  std::uint64_t uploadBody = firstUploadBodyBytes;
  while (!failure && !phase->stopping) {
    if (buffer.closing) {
      if (phase->direction == Direction::upload) {
        // What the closed connection had delivered still counts.
        int const fd = descriptor->exchange(-1);
        phase->retiredUploadBytes += bytesAcknowledged(fd).value_or(0);
      }
      if ((failure = co_await reconnect(*stream, buffer, run.endpoints))) break;
      descriptor->store(stream->socket().native_handle());
    }
    // Not a conditional expression: GCC 12 destroys a co_await result inside one twice.
    if (phase->direction == Direction::download) {
      failure = co_await download(*stream, buffer, run.target, downloadBodyBytes, counter);
    } else {
      failure = co_await upload(*stream, buffer, run.target, uploadBody, uploadPattern(), counter);
      uploadBody = uploadBodyBytes;
    }
  }
  if (failure && !phase->stopping) phase->report(std::move(failure));
}

net::awaitable<void> probe(std::shared_ptr<LoadPhase> phase, std::shared_ptr<Stream> stream,
                           Clock::time_point phaseStart) {
  Run& run = phase->run;
  auto const started = Clock::now();
  Failure failure = co_await connectStream(*stream, run.endpoints, connectTimeout, phase->deadline);
  auto const connected = Clock::now();
  ReadBuffer buffer;
  buffer.deadline = phase->deadline;
  ByteCounter counter;
  if (!failure) failure = co_await download(*stream, buffer, run.target, 1, counter);
  auto const answered = Clock::now();
  stream->close();
  if (failure) {
    if (!phase->stopping) phase->report(std::move(failure));
    co_return;
  }
  std::lock_guard lock(phase->mutex);
  phase->probes.push_back(Probe{secondsBetween(phaseStart, started),
                                millisecondsBetween(started, connected),
                                millisecondsBetween(connected, answered)});
}

// Starts `body` on the strand of its socket, counted live until it ends.
void launch(std::shared_ptr<LoadPhase> const& phase, net::awaitable<void> body,
            std::shared_ptr<Stream> const& stream) {
  ++phase->live;
  net::co_spawn(stream->get_executor(), std::move(body), [phase](std::exception_ptr const& thrown) {
    if (thrown) phase->report(Failure{"internal error in a transfer", {}});
    --phase->live;
  });
}

net::awaitable<void> pause(Clock::duration length) {
  net::steady_timer timer(co_await net::this_coro::executor, length);
  co_await timer.async_wait(asTuple);
}

double stepSeconds(double duration) { return std::clamp(duration / 10, 0.2, 1.0); }

std::shared_ptr<Stream> trackedStream(Run& run, net::any_io_executor const& executor) {
  auto stream = std::make_shared<Stream>(executor);
  run.track(stream);
  return stream;
}

// A failure once a stop was asked for is the stop cutting an operation: what was measured
// before it stands.
Failure unlessStopped(Run const& run, Failure failure) {
  if (run.stopRequested) return Failure{};
  return failure;
}

net::awaitable<Failure> measureIdle(Run& run, Result& result) {
  auto executor = co_await net::this_coro::executor;
  ReadBuffer buffer;
  buffer.deadline = Clock::now() + idlePhaseBound;
  std::vector<double> connects;
  std::vector<double> roundTrips;
  auto summarizeAll = [&] {
    result.idleConnect = summarize(connects);
    result.idle = summarize(roundTrips);
  };
  for (int i = 0; i < idleConnects && !run.stopRequested; ++i) {
    auto stream = trackedStream(run, executor);
    auto const started = Clock::now();
    if (Failure failure = co_await connectStream(*stream, run.endpoints, connectTimeout, buffer.deadline)) {
      summarizeAll();
      co_return unlessStopped(run, failure);
    }
    connects.push_back(millisecondsBetween(started, Clock::now()));
  }

  auto stream = trackedStream(run, executor);
  ByteCounter counter;
  Failure failure;
  if (!run.stopRequested) failure = co_await connectStream(*stream, run.endpoints, connectTimeout, buffer.deadline);
  // The first exchange warms the connection and is not counted.
  if (!failure && !run.stopRequested) failure = co_await download(*stream, buffer, run.target, 1, counter);
  for (int i = 0; i < idleRoundTrips && !failure && !run.stopRequested; ++i) {
    if (buffer.closing && (failure = co_await reconnect(*stream, buffer, run.endpoints))) break;
    auto const started = Clock::now();
    if ((failure = co_await download(*stream, buffer, run.target, 1, counter))) break;
    roundTrips.push_back(millisecondsBetween(started, Clock::now()));
    co_await pause(10ms);
  }
  summarizeAll();
  co_return unlessStopped(run, failure);
}

net::awaitable<Failure> measureLoad(Run& run, Direction direction, DirectionResult& out) {
  auto executor = co_await net::this_coro::executor;
  auto phase = std::make_shared<LoadPhase>(run, direction);
  Settings const& settings = run.settings;
  char const* const name = directionName(direction);
  if (run.observer != nullptr) run.observer->phaseStarted(name, settings.duration);

  int streams = 0;
  auto addStreams = [&](int count) {
    for (; streams < count; ++streams) {
      auto stream = phase->newSocket();
      launch(phase, loadStream(phase, stream), stream);
    }
  };
  int const maxStreams = settings.streams > 0 ? settings.streams : settings.maxStreams;

  auto const start = Clock::now();
  auto const stepLength = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stepSeconds(settings.duration)));
  auto const end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.duration));
  phase->deadline = end + phaseGrace;
  addStreams(settings.streams > 0 ? settings.streams : 1);
  auto const maxProbes = static_cast<int>(settings.duration * 5) + 1;

  net::steady_timer timer(executor);
  auto nextTick = start + tick;
  auto lastTick = start;
  std::uint64_t lastBytes = 0;
  auto stepStart = start;
  std::uint64_t stepBytes = 0;
  double previousRate = 0;
  bool counting = false;
  auto countedStart = start;
  std::uint64_t countedBytes = 0;
  auto nextProbe = start;
  int probesLaunched = 0;
  auto windowEnd = start;

  for (;;) {
    timer.expires_at(nextTick);
    co_await timer.async_wait(asTuple);
    auto const now = Clock::now();
    std::uint64_t const total = phase->moved();
    double const elapsed = secondsBetween(lastTick, now);
    Interval const sample{secondsBetween(start, now),
                          elapsed > 0 ? static_cast<double>(total - lastBytes) * 8 / elapsed : 0,
                          total - lastBytes, streams};
    out.intervals.push_back(sample);
    if (run.observer != nullptr) run.observer->interval(name, sample);
    lastTick = now;
    lastBytes = total;
    nextTick += tick;
    windowEnd = now;

    if (phase->failed() || run.stopRequested || now >= end) break;

    // A step ends after its length, or at half time, where counting starts whatever the ramp.
    bool const halfTime = now - start >= (end - start) / 2;
    if (!counting && (now - stepStart >= stepLength || halfTime)) {
      double const rate = static_cast<double>(total - stepBytes) / secondsBetween(stepStart, now);
      bool const grew = previousRate <= 0 || rate > previousRate * growthThreshold;
      if (!grew || halfTime) {
        counting = true;
        out.steady = !grew;
        countedStart = now;
        countedBytes = total;
        nextProbe = now;
      } else if (streams < maxStreams) {
        addStreams(std::min(maxStreams, streams * 2));
      }
      previousRate = rate;
      stepStart = now;
      stepBytes = total;
    }
    while (counting && now >= nextProbe && probesLaunched < maxProbes) {
      auto stream = phase->newSocket();
      launch(phase, probe(phase, stream, start), stream);
      ++probesLaunched;
      nextProbe += probeGap;
    }
  }

  std::uint64_t const windowBytes = phase->moved();
  // Probes still out may finish under the same load; then everything stops.
  auto const graceEnd = Clock::now() + probeGrace;
  while (phase->live > streams && Clock::now() < graceEnd && !phase->failed() && !run.stopRequested) {
    co_await pause(10ms);
  }
  {
    // Closed descriptors are not read again (their numbers may be reused).
    std::lock_guard lock(phase->mutex);
    for (auto const& fd : phase->uploadSockets) fd->store(-1);
  }
  phase->closeAll();
  while (phase->live > 0) co_await pause(5ms);

  out.streams = streams;
  out.totalBytes = windowBytes;
  out.totalSeconds = secondsBetween(start, windowEnd);
  if (!counting) {
    // Cut short before the ramp ended: the whole phase is all there is.
    countedStart = start;
    countedBytes = 0;
  }
  out.countedFrom = secondsBetween(start, countedStart);
  out.seconds = secondsBetween(countedStart, windowEnd);
  out.bytes = windowBytes - countedBytes;
  out.bitsPerSecond = out.seconds > 0 ? static_cast<double>(out.bytes) * 8 / out.seconds : 0;
  {
    std::lock_guard lock(phase->mutex);
    out.probes = phase->probes;
  }
  std::sort(out.probes.begin(), out.probes.end(),
            [](Probe const& a, Probe const& b) { return a.seconds < b.seconds; });
  std::vector<double> roundTrips;
  std::vector<double> connects;
  roundTrips.reserve(out.probes.size());
  connects.reserve(out.probes.size());
  for (Probe const& p : out.probes) {
    roundTrips.push_back(p.roundTripMs);
    connects.push_back(p.connectMs);
  }
  out.loaded = summarize(roundTrips);
  out.loadedConnect = summarize(connects);
  out.rpm = probesRpm(out.probes);
  if (run.observer != nullptr) run.observer->phaseEnded(name);
  std::lock_guard lock(phase->mutex);
  if (!phase->failure && !run.stopRequested && phase->checkedReplies == 0) {
    co_return Failure{std::string("no reply to ") +
                          (direction == Direction::download ? "GET /download" : "POST /upload") +
                          " passed its checks within the phase, so there is no figure",
                      {}};
  }
  co_return phase->failure;
}

}  // namespace

void Run::requestStop() {
  stopRequested = true;
  std::lock_guard lock(trackedMutex_);
  for (auto const& weak : tracked_) {
    if (auto stream = weak.lock()) net::post(stream->get_executor(), [stream] { stream->close(); });
  }
}

void Run::track(std::shared_ptr<Stream> const& stream) {
  std::lock_guard lock(trackedMutex_);
  std::erase_if(tracked_, [](auto const& weak) { return weak.expired(); });
  tracked_.push_back(stream);
}

char const* directionName(Direction direction) {
  return direction == Direction::download ? "download" : "upload";
}

double probesRpm(std::vector<Probe> const& probes) {
  if (probes.empty()) return 0;
  std::vector<double> connects;
  std::vector<double> roundTrips;
  connects.reserve(probes.size());
  roundTrips.reserve(probes.size());
  for (Probe const& p : probes) {
    connects.push_back(p.connectMs);
    roundTrips.push_back(p.roundTripMs);
  }
  return roundTripsPerMinute((trimmedMean(connects) + trimmedMean(roundTrips)) / 2);
}

net::awaitable<Failure> measure(Run& run, Result& result) {
  if (run.endpoints.empty()) {
    if (Failure failure = co_await resolve(run.target, run.endpoints)) co_return failure;
  }
  if (run.observer != nullptr) run.observer->phaseStarted("idle", 0);
  Failure failure = co_await measureIdle(run, result);
  if (run.observer != nullptr) run.observer->phaseEnded("idle");
  if (failure) co_return failure;

  std::vector<Probe> allProbes;
  for (Direction direction : {Direction::download, Direction::upload}) {
    bool const wanted = direction == Direction::download ? run.settings.downloadWanted : run.settings.uploadWanted;
    if (!wanted || run.stopRequested) continue;
    auto& slot = direction == Direction::download ? result.download : result.upload;
    slot.emplace();
    failure = co_await measureLoad(run, direction, *slot);
    if (failure) co_return failure;
    allProbes.insert(allProbes.end(), slot->probes.begin(), slot->probes.end());
  }
  std::vector<double> roundTrips;
  roundTrips.reserve(allProbes.size());
  for (Probe const& p : allProbes) roundTrips.push_back(p.roundTripMs);
  result.loaded = summarize(roundTrips);
  result.rpm = probesRpm(allProbes);
  result.cutShort = run.stopRequested;
  co_return Failure{};
}

}  // namespace brontavel::client
