#include "client/figures/warnings.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace brontavel::client {

namespace {

constexpr double busyCpuShare = 0.9;
constexpr double linkMargin = 1.1;  // a link within 10 % of the figure may be what limits it
constexpr double fastIdleMs = 1;
constexpr double hostsFactor = 10;
// Handshakes under load this much faster than a request's round trip: the wait was in a host.
constexpr double handshakeShare = 2;
// Loopback itself retransmits and reorders a few segments in a thousand; a lossy queue on the
// path, far more.
constexpr double lossShare = 0.01;

std::vector<std::string> fields(std::string const& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

bool listed(std::string const& commaList, std::string_view item) {
  std::istringstream in(commaList);
  for (std::string entry; std::getline(in, entry, ',');) {
    if (entry == item) return true;
  }
  return false;
}

// The CPUs one cgroup directory's quota allows; nothing without a quota there.
std::optional<double> quotaAt(std::string const& directory, bool v2) {
  double quota = 0;
  double period = 0;
  if (v2) {
    std::ifstream file(directory + "/cpu.max");
    std::string limit;
    if (!(file >> limit >> period) || limit == "max") return std::nullopt;
    quota = std::strtod(limit.c_str(), nullptr);
  } else {
    std::ifstream quotaFile(directory + "/cpu.cfs_quota_us");
    std::ifstream periodFile(directory + "/cpu.cfs_period_us");
    if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;  // v1 writes -1 for none
  return quota / period;
}

// The least quota of this process's cpu cgroup and its ancestors, v2 or v1, as mounted here.
std::optional<double> cgroupQuota() {
  // Where each hierarchy that controls the CPU is mounted: its root inside the mount, and its
  // mount point.
  struct Mount {
    std::string root;
    std::string point;
  };
  std::optional<Mount> v2;
  std::optional<Mount> v1;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    auto const f = fields(line);
    auto const dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    std::string const& type = dash[1];
    if (type == "cgroup2" && !v2) v2 = Mount{f[3], f[4]};
    if (type == "cgroup" && !v1 && listed(dash[3], "cpu")) v1 = Mount{f[3], f[4]};
  }
  std::optional<double> least;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    auto const first = line.find(':');
    auto const second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string const controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool const isV2 = line.compare(0, first, "0") == 0 && controllers.empty();
    std::optional<Mount> const& mount = isV2 ? v2 : listed(controllers, "cpu") ? v1 : std::nullopt;
    if (!mount) continue;
    // A mount of a subtree shows paths from that subtree's root.
    if (mount->root != "/" && path.starts_with(mount->root)) path.erase(0, mount->root.size());
    for (std::string directory = mount->point + path;;) {
      if (auto const quota = quotaAt(directory, isV2)) least = std::min(least.value_or(*quota), *quota);
      auto const slash = directory.find_last_of('/');
      if (directory.size() <= mount->point.size() || slash == std::string::npos || slash < mount->point.size()) break;
      directory.erase(slash);
    }
  }
  return least;
}

std::string printed(char const* format, auto... values) {
  char text[320];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string rateText(double bitsPerSecond) {
  return bitsPerSecond >= 1e9 ? printed("%.2f Gbit/s", bitsPerSecond / 1e9) : printed("%.1f Mbit/s", bitsPerSecond / 1e6);
}

// Next to no retransmits where this side sends, next to no segments out of order where it
// receives (the sign of a loss it can see).
bool noLossSeen(TcpView const& tcp, Direction direction) {
  if (tcp.streams == 0) return false;
  if (direction == Direction::upload) return tcp.retransmitShare() < lossShare;
  return tcp.segmentsReceived > 0 &&
         static_cast<double>(tcp.outOfOrder) < lossShare * static_cast<double>(tcp.segmentsReceived);
}

// Where the loaded latency waited: a queue on the path (a router's, deep and loss-free) holds
// a probe's TCP handshake as long as its request, as both cross it once; a host's program
// that is slow to answer (a server out of CPU) holds only the request, its kernel answering
// the handshake at once. This side's CPU out of time holds both, as it times both. (A
// queue in either host's qdisc holds both as well: to this side it is the path's. TCP Small
// Queues keeps each connection's share of its own sender's qdisc to about a millisecond.)
bool waitedInHosts(DirectionResult const& d) {
  if (d.cpuShare >= busyCpuShare) return true;
  return enoughSamples(d.loadedConnect) && d.loadedConnect.medianMs * handshakeShare < d.loaded.medianMs;
}

}  // namespace

unsigned affinityCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

double allowedCpus() {
  double cpus = affinityCpus();
  if (auto const quota = cgroupQuota()) cpus = std::min(cpus, *quota);
  return cpus;
}

double cpuSecondsUsed() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> linkSpeed(std::string const& device, std::string const& sysClassNet) {
  if (device.empty() || device.find('/') != std::string::npos) return std::nullopt;
  std::ifstream file(sysClassNet + "/" + device + "/speed");
  long long megabits = 0;  // Mbit/s, as the kernel writes it
  if (!(file >> megabits) || megabits <= 0) return std::nullopt;
  return static_cast<double>(megabits) * 1e6;
}

std::string deviceOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string device;
  for (ifaddrs const* i = all; i != nullptr && device.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != local.ss_family) continue;
    if (local.ss_family == AF_INET) {
      auto const* a = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
      auto const* b = reinterpret_cast<sockaddr_in const*>(&local);
      if (a->sin_addr.s_addr == b->sin_addr.s_addr) device = i->ifa_name;
    } else if (local.ss_family == AF_INET6) {
      auto const* a = reinterpret_cast<sockaddr_in6 const*>(i->ifa_addr);
      auto const* b = reinterpret_cast<sockaddr_in6 const*>(&local);
      if (std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0) device = i->ifa_name;
    }
  }
  ::freeifaddrs(all);
  return device;
}

std::vector<Warning> warningsFor(Result const& r) {
  struct Phase {
    char const* name;
    std::optional<DirectionResult> const* result;
    Direction direction;
  };
  std::vector<Phase> const phases{{"download", &r.download, Direction::download},
                                  {"upload", &r.upload, Direction::upload}};
  std::vector<Warning> warnings;
  for (Phase const& p : phases) {
    if (!*p.result || (r.simultaneous && p.direction == Direction::upload)) continue;
    double const share = (*p.result)->cpuShare;
    if (share < busyCpuShare) continue;
    std::string const phase = r.simultaneous ? "the phase with both directions" : std::string("the ") + p.name;
    warnings.push_back({"client-cpu", printed("The client used %.0f %% of the %.2f CPUs it may use during %s, so its "
                                              "figures may be this host's limit rather than the path's.",
                                              100 * share, r.allowedCpus, phase.c_str())});
  }
  for (Phase const& p : phases) {
    if (!*p.result || (*p.result)->rejected || r.linkBitsPerSecond <= 0) continue;
    double const figure = (*p.result)->bitsPerSecond;
    if (figure <= 0 || r.linkBitsPerSecond > figure * linkMargin) continue;
    warnings.push_back({"link-speed", printed("The interface %s links at %s, within 10 %% of the %s figure of %s or "
                                              "below it, so the figure may be the interface's limit rather than the path's.",
                                              r.device.c_str(), rateText(r.linkBitsPerSecond).c_str(), p.name,
                                              rateText(figure).c_str())});
  }
  for (Phase const& p : phases) {
    if (!*p.result || !enoughSamples(r.idle) || r.idle.medianMs >= fastIdleMs) continue;
    DirectionResult const& d = **p.result;
    if (!enoughSamples(d.loaded) || d.loaded.medianMs < hostsFactor * r.idle.medianMs) continue;
    if (!noLossSeen(d.tcp, p.direction)) continue;
    if (!waitedInHosts(d)) continue;
    warnings.push_back({"hosts-timed", printed("Idle latency is %.2f ms and latency under the %s %.2f ms with next to no "
                                               "loss seen, and connects under load took %.2f ms, so the loaded latency "
                                               "times the hosts rather than the path.",
                                               r.idle.medianMs, p.name, d.loaded.medianMs, d.loadedConnect.medianMs)});
  }
  return warnings;
}

}  // namespace brontavel::client
