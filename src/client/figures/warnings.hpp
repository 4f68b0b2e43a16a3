// Why a figure may differ from another tool's: the client's CPU, a slow interface, the hosts
// timed rather than the path. The facts are read here; the rule is a pure function of a result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/figures/result.hpp"

namespace brontavel::client {

// CPUs this process may use: its affinity mask, bounded by the least CPU quota (cgroup v2
// cpu.max, or v1 cpu.cfs_quota_us) of its cgroup and the cgroup's ancestors.
double allowedCpus();
// The cores of its affinity mask alone (taskset, cgroup cpusets), not the machine's.
unsigned affinityCpus();

// CPU seconds this process has used (user and system), from getrusage.
double cpuSecondsUsed();

// The link speed in bit/s that `device` reports in `sysClassNet`/DEV/speed; nothing when it
// is unknown (no such file, -1, a virtual device that reports none).
std::optional<double> linkSpeed(std::string const& device, std::string const& sysClassNet = "/sys/class/net");

// The device a connected socket leaves by: the one that holds its local address.
std::string deviceOf(int fd);

// The warnings `result` calls for, each with its code and a sentence, in a fixed order.
std::vector<Warning> warningsFor(Result const& result);

}  // namespace brontavel::client
