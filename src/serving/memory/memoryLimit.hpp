// The memory this process may use: the machine's, or less where a cgroup limits it (systemd's
// MemoryMax=, a container's --memory), since the kernel kills the process at that limit
// whatever the machine has.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brontavel::serving {

// Physical memory, or the lowest limit set on this process's cgroup or one above it when that
// is lower; 0 when neither can be read.
std::size_t usableMemoryBytes() noexcept;

// The files that hold those limits (cgroup v2 memory.max, v1 memory.limit_in_bytes), from the
// process's own cgroup up to its hierarchy's top, read from /proc/self/mountinfo and
// /proc/self/cgroup as given.
std::vector<std::string> memoryLimitFiles(std::string_view mountInfo, std::string_view cgroups);

}  // namespace brontavel::serving
