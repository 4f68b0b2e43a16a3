/*
 * Reads CPU limits, CPU time and network device facts from the kernel. The CPU allowance starts
 * from the affinity mask and is lowered by the smallest cgroup quota, found by matching the
 * process's cgroup paths to the mounts that control the CPU and walking up each one. A fact that
 * can't be read becomes an empty value, zero or a fallback count, not an error.
 */
#include "client/engine/hostFacts.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace brontavel::client {

namespace {

std::vector<std::string> fields(std::string const& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

// Compares whole entries, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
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
    // The v2 file holds both numbers on one line, and "max" in place of the first means no quota.
    if (!(file >> limit >> period) || limit == "max") return std::nullopt;
    quota = std::strtod(limit.c_str(), nullptr);
  } else {
    std::ifstream quotaFile(directory + "/cpu.cfs_quota_us");
    std::ifstream periodFile(directory + "/cpu.cfs_period_us");
    if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;  // v1 writes -1 for none
  // 150000 over a period of 100000 allows 1.5 CPUs.
  return quota / period;
}

// Where each hierarchy that controls the CPU is mounted: its root inside the mount, and its
// mount point.
struct Mount {
  std::string root;
  std::string point;
};

struct CpuMounts {
  std::optional<Mount> v2;
  std::optional<Mount> v1;
};

CpuMounts cpuMounts() {
  CpuMounts found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    auto const f = fields(line);
    // A varying number of optional fields precedes the "-", so what follows is found relative to
    // it: the filesystem type, the source, then the options, which name a v1 mount's controllers.
    // The size checks below keep f[4] and dash[3] in range.
    auto const dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    std::string const& type = dash[1];
    if (type == "cgroup2" && !found.v2) found.v2 = Mount{f[3], f[4]};
    if (type == "cgroup" && !found.v1 && listed(dash[3], "cpu")) found.v1 = Mount{f[3], f[4]};
  }
  return found;
}

// The least quota from the cgroup `path` (as /proc/self/cgroup names it) up to its mount's root.
std::optional<double> leastQuotaUp(Mount const& mount, std::string path, bool v2) {
  std::optional<double> least;
  // A mount of a subtree shows paths from that subtree's root.
  if (mount.root != "/" && path.starts_with(mount.root)) path.erase(0, mount.root.size());
  // For a mount at /sys/fs/cgroup and the path /a/b, this tries /sys/fs/cgroup/a/b, then
  // /sys/fs/cgroup/a, then /sys/fs/cgroup, and stops there. Ancestors count because a parent's
  // quota also binds its children.
  for (std::string directory = mount.point + path;;) {
    if (auto const quota = quotaAt(directory, v2)) least = std::min(least.value_or(*quota), *quota);
    auto const slash = directory.find_last_of('/');
    if (directory.size() <= mount.point.size() || slash == std::string::npos || slash < mount.point.size()) break;
    directory.erase(slash);
  }
  return least;
}

// The least quota of this process's cpu cgroup and its ancestors, v2 or v1, as mounted here.
std::optional<double> cgroupQuota() {
  CpuMounts const mounts = cpuMounts();
  std::optional<double> least;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    auto const first = line.find(':');
    auto const second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string const controllers = line.substr(first + 1, second - first - 1);
    // The v2 line looks like "0::/path"; a v1 line such as "4:cpu,cpuacct:/path" names its
    // controllers. On a host with both, each line is looked up in its own mount.
    bool const isV2 = line.compare(0, first, "0") == 0 && controllers.empty();
    std::optional<Mount> const& mount = isV2 ? mounts.v2 : listed(controllers, "cpu") ? mounts.v1 : std::nullopt;
    if (!mount) continue;
    if (auto const quota = leastQuotaUp(*mount, line.substr(second + 1), isV2)) {
      least = std::min(least.value_or(*quota), *quota);
    }
  }
  return least;
}

}  // namespace

unsigned affinityCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

double allowedCpus() {
  double cpus = affinityCpus();
  // The result can be a fraction: 8 cores under a quota of 1.5 give 1.5.
  if (auto const quota = cgroupQuota()) cpus = std::min(cpus, *quota);
  return cpus;
}

// A running total since the process started, over all its threads, so the use during a span is the
// difference of two calls.
double cpuSecondsUsed() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> linkSpeed(std::string const& device, std::string const& sysClassNet) {
  // The name becomes one path component, so an empty one or one with a slash can't be a device
  // here.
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
    // Interfaces without an address are listed with a null pointer. Matching families make the
    // casts below valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != local.ss_family) continue;
    if (local.ss_family == AF_INET) {
      auto const* a = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
      auto const* b = reinterpret_cast<sockaddr_in const*>(&local);
      // Only addresses are compared, as the socket's port has no counterpart in the interface
      // list. The name is copied into the string, so it outlives the list freed below.
      if (a->sin_addr.s_addr == b->sin_addr.s_addr) device = i->ifa_name;
    } else if (local.ss_family == AF_INET6) {
      auto const* a = reinterpret_cast<sockaddr_in6 const*>(i->ifa_addr);
      auto const* b = reinterpret_cast<sockaddr_in6 const*>(&local);
      if (std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0) device = i->ifa_name;
    }
  }
  ::freeifaddrs(all);
  // Empty when no interface holds the address or the socket is neither IPv4 nor IPv6; linkSpeed()
  // answers an empty name with nothing.
  return device;
}

}  // namespace brontavel::client
