// Where the memory limits of the process's cgroups are read, as the kernel lists them: the
// process's own cgroup and every one above it, in whichever hierarchy holds the memory
// controller. (A real limit under the real binary: endToEndTest.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/memory/memoryLimit.hpp"

namespace brontavel::serving {
namespace {

std::string const v1Memory = "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid,relatime shared:13 - cgroup cgroup rw,memory\n";
std::string const v1Cpu = "31 25 0:27 / /sys/fs/cgroup/cpu rw,nosuid,relatime shared:14 - cgroup cgroup rw,cpu\n";
std::string const v2Unified = "29 25 0:25 / /sys/fs/cgroup/unified rw,nosuid,relatime shared:12 - cgroup2 cgroup2 rw\n";
std::string const v2Only = "26 25 0:23 / /sys/fs/cgroup rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(MemoryLimitFiles, AreTheOwnCgroupsAndEveryOneAbove) {
  struct Case {
    char const* name;
    std::string mountInfo;
    std::string cgroups;
    std::vector<std::string> files;
  };
  Case const cases[] = {
      {"v2, a systemd service", v2Only, "0::/system.slice/brontavel.service\n",
       {"/sys/fs/cgroup/system.slice/brontavel.service/memory.max", "/sys/fs/cgroup/system.slice/memory.max",
        "/sys/fs/cgroup/memory.max"}},
      {"v2, a container's own namespace", v2Only, "0::/\n", {"/sys/fs/cgroup/memory.max"}},
      {"hybrid, memory in v1", v1Cpu + v2Unified + v1Memory, "4:memory:/a/b\n1:cpu:/\n0::/\n",
       {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "/sys/fs/cgroup/memory/a/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/unified/memory.max"}},
      {"v1, a container whose mount is its own cgroup",
       "30 25 0:26 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,cpuacct,memory\n",
       "5:cpuacct,memory:/docker/abc\n", {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"no memory hierarchy mounted", v1Cpu, "1:cpu:/\n4:memory:/a\n", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(memoryLimitFiles(c.mountInfo, c.cgroups), c.files) << c.name;
}

}  // namespace
}  // namespace brontavel::serving
