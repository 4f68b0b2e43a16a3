#include "client/engine/measurement.hpp"

#include <fmt/format.h>

#include "client/engine/hostFacts.hpp"
#include "client/engine/loadPlan.hpp"
#include "client/wire/tcpInfo.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace brontavel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto probeGrace = 2s;              // probes in flight at the end may finish
// No operation of a load phase outlasts its end by more than this (probes finishing
// included); the idle phase has a bound of its own.
constexpr auto phaseGrace = 3s;
constexpr auto idlePhaseBound = 20s;
// Within the idle phase's bound, so a name server that never answers leaves time to say so.
constexpr auto resolveBound = 10s;
constexpr auto connectTimeout = 5000ms;
constexpr int idleConnects = 10;
constexpr int idleRoundTrips = 20;
// The largest body the server serves: one request lasts the whole phase, at any speed.
constexpr std::uint64_t downloadBodyBytes = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t uploadBodyBytes = std::uint64_t{256} << 20;
// Each upload stream starts with a body this short, so that even a slow path gets the
// server's confirmation within the phase: no figure stands on bytes nobody confirmed.
constexpr std::uint64_t firstUploadBodyBytes = std::uint64_t{1} << 20;
// Under --max-bytes a body is at most this share of the cap, so streams the ramp adds later
// still find bytes left to ask for.
constexpr std::uint64_t capSlices = 32;
constexpr std::uint64_t smallestCappedBody = std::uint64_t{64} << 10;
// Unsent bytes a load connection may hold at first (TCP_NOTSENT_LOWAT); an upload then
// follows the draft's throughput times 5 ms (exchange.hpp).
constexpr int unsentLimitBytes = 128 << 10;
// Choosing among servers: a few round trips each, bounded, on a warm connection.
constexpr int candidateRoundTrips = 5;
constexpr auto candidateBound = 5s;

// The engine's own state over a run: what it chose and resolved, the loops it deals
// transfers round, and the caller's stop.
struct Engine {
  Engine(Run const& run, std::vector<net::any_io_executor> loops, Stop& stop)
      : run(run), settings(run.settings), observer(run.observer), stop(stop), loops(std::move(loops)),
        target(run.target), dialer(run.dialer) {}

  Run const& run;
  Settings const& settings;
  Observer* const observer;
  Stop& stop;
  // One loop per thread keeps a stream's completions on the thread that reads it.
  std::vector<net::any_io_executor> const loops;
  std::atomic<unsigned> nextLoop{0};
  Target target;  // with candidates, the one chosen
  Dialer dialer;  // its endpoints are the target's
};

// State shared between a phase and the coroutines it starts, which may outlive a wait.
struct LoadPhase {
  LoadPhase(Engine& engine, Direction direction)
      : engine(engine),
        direction(direction),
        capped(engine.settings.maxBytes > 0),
        unrequested(engine.settings.maxBytes) {}

  Engine& engine;
  Direction direction;
  bool const capped;
  std::atomic<std::uint64_t> unrequested;  // of the cap: body bytes no request has asked for yet
  std::atomic<std::uint64_t> bytes{0};  // download body bytes received
  std::atomic<std::uint64_t> handed{0};  // upload body bytes handed to the sockets
  std::atomic<std::uint64_t> retiredUploadBytes{0};  // acknowledged on connections since closed
  std::atomic<int> checkedReplies{0};  // replies whose checks passed: without one, no figure
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};
  Clock::time_point deadline = Clock::time_point::max();

  std::mutex mutex;  // guards what follows
  Failure failure;
  std::vector<std::shared_ptr<Stream>> sockets;
  std::vector<std::shared_ptr<std::atomic<int>>> descriptors;  // of the load streams, -1 when closed
  std::vector<Probe> probes;
  std::vector<Sample> samples;
  std::minstd_rand chooser{std::random_device{}()};  // the load connection a self probe reads
  std::uint64_t uploadDeliveredHigh = 0;  // the most uploadDelivered has said
  // Per descriptor: the connection last read and its out-of-order count then.
  std::vector<std::pair<int, std::uint64_t>> outOfOrderSeen;

  void report(Failure found) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(found);
  }

  bool failed() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(failure);
  }

  std::shared_ptr<Stream> newSocket() {
    auto const& loop = engine.loops[engine.nextLoop++ % engine.loops.size()];
    auto stream = std::make_shared<Stream>(net::make_strand(loop));
    std::lock_guard lock(mutex);
    // Held here alone, a stream's coroutine has ended: up to 100 probes a second leave many.
    std::erase_if(sockets, [](std::shared_ptr<Stream> const& held) { return held.use_count() == 1; });
    sockets.push_back(stream);
    return stream;
  }

  // Upload bytes the server's TCP has received, read from the kernel at the moment of asking,
  // so no figure waits for a write to complete (a large write can take a second on a slow
  // path). Bytes acknowledged selectively count: behind a loss, the cumulative
  // acknowledgement stands still for a round trip and then leaps, and a window ended in
  // between would count a leap the path carried outside it. Never less than it said before:
  // a receiver may withdraw a selective acknowledgement.
  std::uint64_t uploadDelivered() {
    std::lock_guard lock(mutex);
    std::uint64_t total = retiredUploadBytes.load(std::memory_order_relaxed);
    for (auto const& fd : descriptors) {
      auto const snapshot = tcpSnapshot(fd->load());
      if (snapshot) total += snapshot->bytesAcked + snapshot->selectivelyAckedBytes;
    }
    uploadDeliveredHigh = std::max(uploadDeliveredHigh, total);
    return uploadDeliveredHigh;
  }

  // What a connection about to close had delivered still counts, and it is not read again.
  void retire(std::atomic<int>& descriptor) {
    std::lock_guard lock(mutex);
    int const fd = descriptor.exchange(-1);
    if (auto const snapshot = tcpSnapshot(fd)) retiredUploadBytes += snapshot->bytesAcked;
  }

  std::uint64_t moved() {
    return direction == Direction::download ? bytes.load(std::memory_order_relaxed) : uploadDelivered();
  }

  // What the kernel has counted of the download streams now open; out-of-order arrivals since
  // the last call. Nothing for an upload, whose count holds nothing back.
  ArrivalTick arrivals() {
    ArrivalTick tick;
    if (direction != Direction::download) return tick;
    std::lock_guard lock(mutex);
    outOfOrderSeen.resize(descriptors.size(), {-1, 0});
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      int const fd = descriptors[i]->load();
      auto const snapshot = tcpSnapshot(fd);
      if (!snapshot) continue;
      tick.segmentBytes += snapshot->dataSegmentsReceived * snapshot->receiveSegmentBytes;
      tick.inOrderBytes += snapshot->bytesReceived;
      auto& [seenFd, seenCount] = outOfOrderSeen[i];
      std::uint64_t const count = snapshot->outOfOrderReceived;
      // A connection made since (its count starts again) contributes all of its own.
      std::uint64_t const arrived = fd == seenFd && count >= seenCount ? count - seenCount : count;
      tick.outOfOrderBytes += arrived * snapshot->receiveSegmentBytes;
      seenFd = fd;
      seenCount = count;
    }
    return tick;
  }

  // The next body a stream asks for: `wanted`, or under a cap what is left of it, sliced so
  // later streams get some; 0 when the cap is spent.
  std::uint64_t takeBody(std::uint64_t wanted) {
    if (!capped) return wanted;
    std::uint64_t const slice = std::max(smallestCappedBody, engine.settings.maxBytes / capSlices);
    std::uint64_t left = unrequested.load();
    std::uint64_t taken = 0;
    do {
      taken = std::min({wanted, slice, left});
    } while (!unrequested.compare_exchange_weak(left, left - taken));
    return taken;
  }

  // What the kernel says of the streams still open, summed or averaged over them.
  TcpView tcpView() {
    TcpView view;
    double rttSum = 0;
    double receiverRttSum = 0;
    std::lock_guard lock(mutex);
    for (auto const& fd : descriptors) {
      auto const s = tcpSnapshot(fd->load());
      if (!s) continue;
      double const minRtt = s->minRttUs / 1000.0;
      view.minRttMs = view.streams == 0 ? minRtt : std::min(view.minRttMs, minRtt);
      ++view.streams;
      view.segmentsSent += s->segmentsSent;
      view.retransmits += s->retransmits;
      rttSum += s->rttUs / 1000.0;
      view.congestionWindowBytes += s->congestionWindowBytes;
      view.deliveryBitsPerSecond += static_cast<double>(s->deliveryRateBytesPerSecond) * 8;
      view.outOfOrder += s->outOfOrderReceived;
      view.segmentsReceived += s->segmentsReceived;
      if (s->receiverRttUs > 0) {
        receiverRttSum += s->receiverRttUs / 1000.0;
        ++view.receiverRttStreams;
      }
    }
    if (view.streams > 0) view.rttMs = rttSum / view.streams;
    if (view.receiverRttStreams > 0) view.receiverRttMs = receiverRttSum / view.receiverRttStreams;
    return view;
  }

  // The kernel's round-trip estimate of a load connection chosen at random, in ms: over
  // HTTP/1.1 it stands in for a request on the connection, busy with its body. Where this side
  // receives, its own estimate (the sender's is of its few requests); nothing while none has one.
  std::optional<double> loadRoundTripMs() {
    std::lock_guard lock(mutex);
    std::vector<int> open;
    for (auto const& fd : descriptors) {
      if (fd->load() >= 0) open.push_back(fd->load());
    }
    if (open.empty()) return std::nullopt;
    auto const snapshot = tcpSnapshot(open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(chooser)]);
    if (!snapshot) return std::nullopt;
    std::uint32_t const us = direction == Direction::download ? snapshot->receiverRttUs : snapshot->rttUs;
    if (us == 0) return std::nullopt;
    return us / 1000.0;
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
net::awaitable<Failure> reconnect(Stream& stream, ConnectionState& connection, Dialer const& dialer) {
  beast::error_code ignored;
  stream.socket().close(ignored);
  connection.bytes.clear();
  connection.closing = false;
  co_return co_await connectStream(stream, dialer, connectTimeout, connection.deadline);
}

void limitUnsent(Stream& stream, ConnectionState& connection) {
  limitUnsent(stream.socket().native_handle(), connection.unsent, unsentLimitBytes);
}

net::awaitable<void> loadStream(std::shared_ptr<LoadPhase> phase, std::shared_ptr<Stream> stream) {
  Engine& engine = phase->engine;
  bool const downloading = phase->direction == Direction::download;
  ByteCounter counter{downloading ? &phase->bytes : nullptr, &phase->checkedReplies,
                      downloading ? nullptr : &phase->handed};
  ConnectionState connection;
  connection.deadline = phase->deadline;
  auto descriptor = std::make_shared<std::atomic<int>>(-1);
  {
    std::lock_guard lock(phase->mutex);
    phase->descriptors.push_back(descriptor);
  }
  Failure failure = co_await connectStream(*stream, engine.dialer, connectTimeout, connection.deadline);
  if (!failure) {
    limitUnsent(*stream, connection);
    descriptor->store(stream->socket().native_handle());
  }
  std::uint64_t uploadBody = firstUploadBodyBytes;
  while (!failure && !phase->stopping) {
    std::uint64_t const body = phase->takeBody(downloading ? downloadBodyBytes : uploadBody);
    if (body == 0) break;  // the cap is spent: nothing more to ask for
    if (connection.closing) {
      if (!downloading) phase->retire(*descriptor);
      if ((failure = co_await reconnect(*stream, connection, engine.dialer))) break;
      limitUnsent(*stream, connection);
      descriptor->store(stream->socket().native_handle());
    }
    // Not a conditional expression: GCC 12 destroys a co_await result inside one twice.
    if (downloading) {
      failure = co_await download(*stream, connection, engine.target, body, counter);
    } else {
      failure = co_await upload(*stream, connection, engine.target, body, uploadPattern(), counter);
      uploadBody = uploadBodyBytes;
    }
  }
  // A stream done with the cap is closed later, with the phase: its count stays.
  if (!downloading) phase->retire(*descriptor);
  if (failure && !phase->stopping) phase->report(std::move(failure));
}

net::awaitable<void> pause(Clock::duration length) {
  net::steady_timer timer(co_await net::this_coro::executor, length);
  co_await timer.async_wait(asTuple);
}

// A self probe and a foreign one, interleaved, at `at`: the load connections' round trip
// now, then a fresh connection and a GET of 1 byte on it.
net::awaitable<void> probe(std::shared_ptr<LoadPhase> phase, std::shared_ptr<Stream> stream,
                           Clock::time_point phaseStart, Clock::time_point at) {
  Engine& engine = phase->engine;
  if (at > Clock::now()) co_await pause(at - Clock::now());
  if (phase->stopping) co_return;
  auto const started = Clock::now();
  double const seconds = secondsBetween(phaseStart, started);
  // Kept with the foreign probe's, so the two kinds stay equal in number.
  std::optional<double> const selfMs = phase->loadRoundTripMs();
  ConnectTimes times;  // the TCP connect and the TLS handshake apart
  Failure failure = co_await connectStream(*stream, engine.dialer, connectTimeout, phase->deadline, &times);
  auto const connected = Clock::now();
  ConnectionState connection;
  connection.deadline = phase->deadline;
  ByteCounter counter;
  if (!failure) failure = co_await download(*stream, connection, engine.target, 1, counter);
  auto const answered = Clock::now();
  stream->close();
  if (failure) {
    if (!phase->stopping) phase->report(std::move(failure));
    co_return;
  }
  Probe const done{seconds, times.tcpMs, millisecondsBetween(connected, answered), times.tlsMs};
  std::lock_guard lock(phase->mutex);
  phase->probes.push_back(done);
  if (selfMs) phase->samples.push_back(Sample{SampleKind::httpSelf, seconds, *selfMs});
  phase->samples.push_back(Sample{SampleKind::tcpForeign, seconds, done.connectMs});
  // The draft's TLS term: the handshake over the round trips its version needs (TLS 1.2's two
  // and TLS 1.3's one count alike); the probe keeps the handshake's whole time.
  if (done.tlsMs) phase->samples.push_back(Sample{SampleKind::tlsForeign, seconds, *done.tlsMs / times.tlsRoundTrips});
  phase->samples.push_back(Sample{SampleKind::httpForeign, seconds, done.roundTripMs});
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

std::shared_ptr<Stream> trackedStream(Engine& engine, net::any_io_executor const& executor) {
  auto stream = std::make_shared<Stream>(executor);
  engine.stop.track(stream);
  return stream;
}

// A failure once a stop was asked for is the stop cutting an operation: what was measured
// before it stands.
Failure unlessStopped(Engine const& engine, Failure failure) {
  if (engine.stop.requested()) return Failure{};
  return failure;
}

// The address a connected stream reached, with its port, as a URL would write it.
std::string endpointText(Stream& stream) {
  beast::error_code ec;
  tcp::endpoint const peer = stream.socket().remote_endpoint(ec);
  if (ec) return {};
  std::string const address = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

// `deadline`: the idle phase's, counted from before the name was resolved.
net::awaitable<Failure> measureIdle(Engine& engine, Result& result, Clock::time_point deadline) {
  auto executor = co_await net::this_coro::executor;
  ConnectionState connection;
  connection.deadline = deadline;
  std::vector<double> connects;
  std::vector<double> roundTrips;
  auto summarizeAll = [&] {
    result.idleConnect = summarize(connects);
    result.idle = summarize(roundTrips);
  };
  for (int i = 0; i < idleConnects && !engine.stop.requested(); ++i) {
    auto stream = trackedStream(engine, executor);
    ConnectTimes times;
    if (Failure failure = co_await connectStream(*stream, engine.dialer, connectTimeout, connection.deadline, &times)) {
      summarizeAll();
      co_return unlessStopped(engine, failure);
    }
    connects.push_back(times.tcpMs);
    if (result.address.empty()) {
      result.address = endpointText(*stream);
      result.tlsVersion = stream->tlsVersion();
      result.tlsCipher = stream->tlsCipher();
      // The device every measuring connection leaves by, as they all go to this address.
      result.device = engine.dialer.device.empty() ? deviceOf(stream->socket().native_handle()) : engine.dialer.device;
      result.linkBitsPerSecond = linkSpeed(result.device).value_or(0);
    }
  }

  auto stream = trackedStream(engine, executor);
  ByteCounter counter;
  Failure failure;
  if (!engine.stop.requested()) {
    failure = co_await connectStream(*stream, engine.dialer, connectTimeout, connection.deadline);
  }
  // The first exchange warms the connection and is not counted.
  if (!failure && !engine.stop.requested()) failure = co_await download(*stream, connection, engine.target, 1, counter);
  for (int i = 0; i < idleRoundTrips && !failure && !engine.stop.requested(); ++i) {
    if (connection.closing && (failure = co_await reconnect(*stream, connection, engine.dialer))) break;
    auto const started = Clock::now();
    if ((failure = co_await download(*stream, connection, engine.target, 1, counter))) break;
    roundTrips.push_back(millisecondsBetween(started, Clock::now()));
    co_await pause(10ms);
  }
  summarizeAll();
  co_return unlessStopped(engine, failure);
}

// One direction of a loaded phase, and where its figures go.
struct Leg {
  std::shared_ptr<LoadPhase> phase;
  DirectionResult* out = nullptr;
};

std::string secondsText(double seconds) {
  return fmt::format("{:.1f} s", seconds);
}

std::string stalledText(Direction direction, std::string_view detail) {
  return std::string("the ") + directionName(direction) + " stalled: no byte moved " + std::string(detail) +
         (direction == Direction::download ? " (the server stopped sending)" : " (the server stopped reading)") +
         ", so there is no figure";
}

Failure unchecked(Direction direction) {
  return Failure{std::string("no reply to ") + (direction == Direction::download ? "GET /download" : "POST /upload") +
                     " passed its checks within the phase, so there is no figure",
                 {}};
}

Failure legFailure(Engine const& engine, Leg const& leg) {
  std::lock_guard lock(leg.phase->mutex);
  if (leg.phase->failure || engine.stop.requested() || leg.phase->checkedReplies > 0) return leg.phase->failure;
  return unchecked(leg.phase->direction);
}

// Counted over the plan's window: the figures of direction `index` from its counters and probes.
void fillResult(Leg const& leg, std::size_t index, int streams, LoadPlan const& plan) {
  DirectionResult& out = *leg.out;
  auto const& tickTimes = plan.tickTimes();
  std::size_t const first = plan.firstCounted();
  std::size_t const last = plan.lastTick();
  out.streams = streams;
  out.totalBytes = plan.movedAt(index, last);
  out.totalSeconds = secondsBetween(tickTimes.front(), tickTimes[last]);
  out.countedFrom = secondsBetween(tickTimes.front(), tickTimes[first]);
  out.seconds = secondsBetween(tickTimes[first], tickTimes[last]);
  out.bytes = plan.carriedBetween(index, first, last);
  out.bitsPerSecond = out.seconds > 0 ? static_cast<double>(out.bytes) * 8 / out.seconds : 0;
  {
    std::lock_guard lock(leg.phase->mutex);
    out.probes = leg.phase->probes;
    out.samples = leg.phase->samples;
  }
  std::sort(out.probes.begin(), out.probes.end(),
            [](Probe const& a, Probe const& b) { return a.seconds < b.seconds; });
  std::stable_sort(out.samples.begin(), out.samples.end(),
                   [](Sample const& a, Sample const& b) { return a.seconds < b.seconds; });
  // The loaded latency is the probing stage's; the probes after a stable figure show the
  // latency over the rest of the phase.
  double const lingeringFrom = plan.lingeringFrom();
  out.stageProbes = static_cast<std::size_t>(
      std::partition_point(out.probes.begin(), out.probes.end(), [&](Probe const& p) { return p.seconds < lingeringFrom; }) -
      out.probes.begin());
  std::span<Probe const> const stage(out.probes.data(), out.stageProbes);
  out.loaded = summarize(roundTripsOf(stage));
  out.loadedConnect = summarize(connectsOf(stage));
  out.responsiveness = responsivenessOf(out.samples, plan.probedFrom(), plan.probedTo());
}

// Whether every direction's responsiveness over [from, to) is stable.
bool stableAcross(std::vector<Leg> const& legs, double from, double to) {
  return std::all_of(legs.begin(), legs.end(), [&](Leg const& leg) {
    std::vector<Sample> sofar;
    {
      std::lock_guard lock(leg.phase->mutex);
      sofar = leg.phase->samples;
    }
    return responsivenessOf(sofar, from, to).confidence == Confidence::high;
  });
}

bool anyFailed(std::vector<Leg> const& legs) {
  return std::any_of(legs.begin(), legs.end(), [](Leg const& leg) { return leg.phase->failed(); });
}

// What each direction has moved and handed over by now, as the plan is fed it.
std::vector<LegTick> tickOf(std::vector<Leg> const& legs) {
  std::vector<LegTick> ticks;
  for (Leg const& leg : legs) {
    LoadPhase& phase = *leg.phase;
    std::uint64_t const moved = phase.moved();
    bool const downloading = phase.direction == Direction::download;
    ticks.push_back(LegTick{moved, downloading ? moved : phase.handed.load(), phase.arrivals(), phase.checkedReplies > 0});
  }
  return ticks;
}

// Streams `from` to `to` of each direction.
void addStreams(std::vector<Leg> const& legs, int from, int to) {
  for (Leg const& leg : legs) {
    for (int i = from; i < to; ++i) {
      auto stream = leg.phase->newSocket();
      launch(leg.phase, loadStream(leg.phase, stream), stream);
    }
  }
}

void launchProbe(Leg const& leg, Clock::time_point phaseStart, Clock::time_point at) {
  auto stream = leg.phase->newSocket();
  launch(leg.phase, probe(leg.phase, stream, phaseStart, at), stream);
}

// What the kernel says of each direction's streams, and this process's share of its CPUs over
// the phase (`cpus`: what it may use), as the counted window ends.
void recordHost(std::vector<Leg> const& legs, Clock::time_point start, double cpuAtStart, double cpus) {
  double const wall = secondsBetween(start, Clock::now());
  double const cpuShare = wall > 0 && cpus > 0 ? (cpuSecondsUsed() - cpuAtStart) / (wall * cpus) : 0;
  for (Leg const& leg : legs) {
    leg.out->tcp = leg.phase->tcpView();
    leg.out->cpuShare = cpuShare;
  }
}

// Probes still out may finish under the same load; then everything stops.
net::awaitable<void> endPhase(Engine const& engine, std::vector<Leg> const& legs, int streams) {
  auto const graceEnd = Clock::now() + probeGrace;
  auto probesOut = [&] {
    return std::any_of(legs.begin(), legs.end(), [&](Leg const& leg) { return leg.phase->live > streams; });
  };
  while (probesOut() && Clock::now() < graceEnd && !anyFailed(legs) && !engine.stop.requested()) co_await pause(10ms);
  for (Leg const& leg : legs) {
    {
      // Closed descriptors are not read again (their numbers may be reused).
      std::lock_guard lock(leg.phase->mutex);
      for (auto const& fd : leg.phase->descriptors) fd->store(-1);
    }
    leg.phase->closeAll();
  }
  for (Leg const& leg : legs) {
    while (leg.phase->live > 0) co_await pause(5ms);
  }
}

// Each direction's figures, and the phase's first failure.
Failure finishPhase(Engine const& engine, std::vector<Leg> const& legs, LoadPlan const& plan, int streams,
                    std::chrono::system_clock::time_point startedAt) {
  Failure failure;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    Leg const& leg = legs[i];
    leg.out->steady = plan.steady();
    leg.out->varied = plan.varied();
    leg.out->startedAt = startedAt;
    leg.out->capped = plan.capped(i);
    fillResult(leg, i, streams, plan);
    Failure legFailed = legFailure(engine, leg);
    // Replies that passed their head's checks and then moved nothing while counting.
    if (!legFailed && !engine.stop.requested() && leg.out->bytes == 0) {
      legFailed = Failure{stalledText(leg.phase->direction, "in the " + secondsText(leg.out->seconds) + " counted"), {}};
      leg.phase->report(legFailed);
    }
    leg.out->rejected = static_cast<bool>(legFailed);
    if (!failure) failure = std::move(legFailed);
  }
  return failure;
}

// One loaded phase of `directions`, one or both at once, doing what its plan decides. Both at
// once share one ramp, judged by their summed rate, and add streams to each direction
// together: ramped apart, the direction that adds streams takes the shared queues from the
// other and the counts drift. Probes alternate between the directions, at the rate their
// summed capacity allows. `cpus`: what this process may use.
net::awaitable<Failure> measureLoad(Engine& engine, std::vector<Direction> directions, Phase phase,
                                    std::vector<DirectionResult*> outs, double cpus) {
  auto executor = co_await net::this_coro::executor;
  Settings const& settings = engine.settings;
  std::vector<Leg> legs;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    legs.push_back(Leg{std::make_shared<LoadPhase>(engine, directions[i]), outs[i]});
  }
  auto const start = Clock::now();
  LoadPlan plan(start, PlanSettings{settings.duration, settings.streams, settings.maxStreams, settings.maxBytes,
                                    legs.size()});
  auto const startedAt = std::chrono::system_clock::now();
  double const cpuAtStart = cpuSecondsUsed();
  for (Leg const& leg : legs) leg.phase->deadline = plan.end() + phaseGrace;
  int streams = plan.streams();
  addStreams(legs, 0, streams);
  auto const stableOver = [&legs](double from, double to) { return stableAcross(legs, from, to); };

  net::steady_timer timer(executor);
  for (auto nextTick = start + phaseTick;; nextTick += phaseTick) {
    timer.expires_at(nextTick);
    co_await timer.async_wait(asTuple);
    bool const ending = anyFailed(legs) || engine.stop.requested();
    PlanStep const step = plan.tick(Clock::now(), tickOf(legs), stableOver, ending);
    for (std::size_t i = 0; i < legs.size(); ++i) {
      legs[i].out->intervals.push_back(step.intervals[i]);
      if (engine.observer != nullptr) engine.observer->interval(phase, legs[i].phase->direction, step.intervals[i]);
    }
    for (Stall const& stall : step.stalled) {
      Direction const direction = legs[stall.leg].phase->direction;
      legs[stall.leg].phase->report(stall.checked
                                        ? Failure{stalledText(direction, "for " + secondsText(plan.stallSeconds())), {}}
                                        : unchecked(direction));
    }
    if (step.stop || ending) break;
    if (step.countingStarts) {
      for (Leg const& leg : legs) leg.out->tcpAtCount = leg.phase->tcpView();
    }
    addStreams(legs, streams, step.streams);
    streams = step.streams;
    for (ProbeDue const& due : step.probes) launchProbe(legs[due.leg], start, due.at);
  }
  recordHost(legs, start, cpuAtStart, cpus);
  co_await endPhase(engine, legs, streams);
  co_return finishPhase(engine, legs, plan, streams, startedAt);
}

// Idle latency to one candidate: the median of a few round trips on a warm connection.
net::awaitable<Failure> candidateLatency(Engine& engine, Target const& target, Dialer const& dialer, double& median) {
  auto stream = trackedStream(engine, co_await net::this_coro::executor);
  ConnectionState connection;
  connection.deadline = Clock::now() + candidateBound;
  ByteCounter counter;
  Failure failure = co_await connectStream(*stream, dialer, connectTimeout, connection.deadline);
  if (!failure) failure = co_await download(*stream, connection, target, 1, counter);
  std::vector<double> roundTrips;
  for (int i = 0; i < candidateRoundTrips && !failure; ++i) {
    if (connection.closing && (failure = co_await reconnect(*stream, connection, dialer))) break;
    auto const started = Clock::now();
    if ((failure = co_await download(*stream, connection, target, 1, counter))) break;
    roundTrips.push_back(millisecondsBetween(started, Clock::now()));
  }
  stream->close();
  median = percentile(roundTrips, 0.5);
  co_return failure;
}

// Makes the candidate with the lowest idle latency the engine's target, every one in the result.
net::awaitable<Failure> chooseServer(Engine& engine, Result& result) {
  std::optional<double> best;
  std::string unanswered;
  for (Target const& target : engine.run.candidates) {
    if (engine.stop.requested()) break;
    Candidate& candidate = result.candidates.emplace_back(Candidate{target.url, std::nullopt, {}});
    Dialer dialer = dialerFor(engine.dialer, target);
    double median = 0;
    if (engine.observer != nullptr) engine.observer->waiting("the name server to resolve " + target.host);
    Failure failure =
        co_await resolve(target, engine.settings.family, dialer.endpoints, resolveBound, engine.stop.flag());
    if (!failure) failure = co_await candidateLatency(engine, target, dialer, median);
    if (engine.stop.requested()) break;
    if (failure) {
      candidate.error = failure.what;
      unanswered += (unanswered.empty() ? "" : "; ") + target.url + ": " + failure.what;
      continue;
    }
    candidate.latencyMs = median;
    if (!best || median < *best) {
      best = median;
      engine.target = target;
      engine.dialer = std::move(dialer);
      result.url = target.url;
    }
  }
  if (!best && !engine.stop.requested()) co_return Failure{"no server answered: " + unanswered, {}};
  co_return Failure{};
}

// The server measured: the one given, or the candidate with the lowest idle latency.
net::awaitable<Failure> settleServer(Engine& engine, Result& result) {
  if (engine.run.candidates.empty()) {
    result.url = engine.target.url;
    co_return Failure{};
  }
  if (engine.observer != nullptr) engine.observer->phaseStarted(Phase::servers, 0);
  co_return co_await chooseServer(engine, result);
}

// The idle phase, the name resolved first if it is not yet; `done` when a stop cut it short.
net::awaitable<Failure> idlePhase(Engine& engine, Result& result, bool& done) {
  auto const idleStart = Clock::now();
  if (engine.observer != nullptr) engine.observer->phaseStarted(Phase::idle, 0);
  if (engine.dialer.endpoints.empty()) {
    if (engine.observer != nullptr) engine.observer->waiting("the name server to resolve " + engine.target.host);
    Failure resolved = co_await resolve(engine.target, engine.settings.family, engine.dialer.endpoints, resolveBound,
                                        engine.stop.flag());
    if (resolved || engine.stop.requested()) {
      result.cutShort = engine.stop.requested();
      done = true;
      co_return unlessStopped(engine, resolved);
    }
  }
  co_return co_await measureIdle(engine, result, idleStart + idlePhaseBound);
}

// The loaded phases: both directions at once, or each wanted one alone.
net::awaitable<Failure> loadedPhases(Engine& engine, Result& result) {
  Settings const& settings = engine.settings;
  Observer* const observer = engine.observer;
  if (settings.simultaneous()) {
    if (engine.stop.requested()) co_return Failure{};
    result.simultaneous = true;
    if (observer != nullptr) observer->phaseStarted(Phase::bidir, settings.duration);
    // Named, not braced in the call: GCC 12 cannot take an initializer list into a coroutine.
    std::vector<Direction> const both{Direction::download, Direction::upload};
    std::vector<DirectionResult*> const outs{&result.download.emplace(), &result.upload.emplace()};
    co_return co_await measureLoad(engine, both, Phase::bidir, outs, result.allowedCpus);
  }
  for (Direction direction : {Direction::download, Direction::upload}) {
    bool const wanted = direction == Direction::download ? settings.downloadWanted() : settings.uploadWanted();
    if (!wanted || engine.stop.requested()) continue;
    auto& slot = direction == Direction::download ? result.download : result.upload;
    Phase const phase = loadPhase(direction);
    if (observer != nullptr) observer->phaseStarted(phase, settings.duration);
    std::vector<Direction> const one{direction};
    std::vector<DirectionResult*> const out{&slot.emplace()};
    if (Failure failure = co_await measureLoad(engine, one, phase, out, result.allowedCpus)) co_return failure;
  }
  co_return Failure{};
}

// The run's loaded latency and responsiveness over its directions' probing stages.
void combineDirections(Result& result) {
  std::vector<Probe> allProbes;
  std::vector<Responsiveness> perDirection;
  std::vector<std::vector<Sample> const*> samples;
  for (auto const* slot : {&result.download, &result.upload}) {
    if (!*slot) continue;
    auto const& probes = (*slot)->probes;
    allProbes.insert(allProbes.end(), probes.begin(), probes.begin() + static_cast<std::ptrdiff_t>((*slot)->stageProbes));
    perDirection.push_back((*slot)->responsiveness);
    samples.push_back(&(*slot)->samples);
  }
  result.loaded = summarize(roundTripsOf(allProbes));
  result.responsiveness = combined(perDirection, samples);
}

// The phases of a run, in order, each told to the observer as it starts.
net::awaitable<Failure> measureAll(Engine& engine, Result& result) {
  if (Failure failure = co_await settleServer(engine, result)) co_return failure;
  if (engine.stop.requested()) {
    result.cutShort = true;
    co_return Failure{};
  }
  bool done = false;
  if (Failure failure = co_await idlePhase(engine, result, done); failure || done) co_return failure;
  result.allowedCpus = allowedCpus();
  if (Failure failure = co_await loadedPhases(engine, result)) co_return failure;
  combineDirections(result);
  result.cutShort = engine.stop.requested();
  co_return Failure{};
}

}  // namespace

void Stop::request() {
  requested_ = true;
  std::lock_guard lock(trackedMutex_);
  for (auto const& weak : tracked_) {
    if (auto stream = weak.lock()) net::post(stream->get_executor(), [stream] { stream->close(); });
  }
}

void Stop::track(std::shared_ptr<Stream> const& stream) {
  std::lock_guard lock(trackedMutex_);
  std::erase_if(tracked_, [](auto const& weak) { return weak.expired(); });
  tracked_.push_back(stream);
}

net::awaitable<Failure> measure(Run const& run, std::vector<net::any_io_executor> loops, Stop& stop,
                                Result& result) {
  Engine engine(run, std::move(loops), stop);
  co_return co_await measureAll(engine, result);
}

Failure runMeasurement(Run const& run, Stop& stop, Result& result) {
  // One event loop per thread; the first also runs the phases.
  unsigned const threads = std::clamp(affinityCpus(), 2u, 8u);
  std::vector<std::unique_ptr<net::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  std::vector<net::any_io_executor> executors;
  executors.reserve(loops.size());
  for (auto const& loop : loops) executors.push_back(loop->get_executor());
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  for (std::size_t i = 1; i < loops.size(); ++i) keepRunning.push_back(net::make_work_guard(*loops[i]));

  Failure failure{"the run did not finish", {}};
  net::co_spawn(net::make_strand(*loops.front()), measure(run, std::move(executors), stop, result),
                [&](std::exception_ptr const& thrown, Failure found) {
                  failure = thrown ? Failure{"internal error", {}} : std::move(found);
                  for (auto& guard : keepRunning) guard.reset();
                });
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < loops.size(); ++i) helpers.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops.front()->run();
  for (auto& thread : helpers) thread.join();
  return failure;
}

}  // namespace brontavel::client
