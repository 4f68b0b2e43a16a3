// What this host says of itself while it measures: the CPUs it may use, the CPU time it used,
// the device the connections leave by and its link speed. The engine returns them with the
// result; the warnings' rule judges them.
#pragma once

#include <optional>
#include <string>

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

}  // namespace brontavel::client
