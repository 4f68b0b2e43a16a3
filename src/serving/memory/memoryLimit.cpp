#include "serving/memory/memoryLimit.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

namespace brontavel::serving {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t const end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool contains(std::vector<std::string_view> const& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Where a hierarchy is mounted, and which of its cgroups is that mount's top.
struct Mount {
  std::string_view point;
  std::string_view root;
};

// The cgroup v2 mount, or the v1 one that holds the memory controller. A mountinfo line is
// "ID PARENT DEV ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS".
std::optional<Mount> memoryMount(std::string_view mountInfo, bool v2) {
  for (std::string_view const line : split(mountInfo, '\n')) {
    auto const fields = split(line, ' ');
    auto const dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    std::string_view const type = dash[1];
    if (v2 ? type == "cgroup2" : type == "cgroup" && contains(split(dash[3], ','), "memory")) {
      return Mount{.point = fields[4], .root = fields[3]};
    }
  }
  return std::nullopt;
}

// The files from `cgroup` (a path in the hierarchy) up to the mount's top.
std::vector<std::string> limitFilesUpFrom(Mount const& mount, std::string_view cgroup, char const* fileName) {
  if (mount.root != "/" && cgroup.starts_with(mount.root)) cgroup.remove_prefix(mount.root.size());
  std::string directory = std::string(mount.point) + std::string(cgroup);
  while (directory.size() > mount.point.size() && directory.back() == '/') directory.pop_back();
  std::vector<std::string> files;
  for (;;) {
    files.push_back(directory + '/' + fileName);
    if (directory.size() <= mount.point.size()) return files;
    directory.resize(directory.rfind('/'));
  }
}

// A limit file's number; none for "max" (v2's no limit) or what cannot be read.
std::optional<std::size_t> limitIn(std::string const& file) {
  std::ifstream in{file};
  std::string const text{std::istreambuf_iterator<char>{in}, {}};
  std::size_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::string fileText(char const* path) {
  std::ifstream in{path};
  return {std::istreambuf_iterator<char>{in}, {}};
}

std::size_t physicalMemoryBytes() noexcept {
  long const pages = ::sysconf(_SC_PHYS_PAGES);
  long const pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

}  // namespace

std::vector<std::string> memoryLimitFiles(std::string_view mountInfo, std::string_view cgroups) {
  // A /proc/self/cgroup line is "ID:CONTROLLERS:PATH"; v2's has ID 0 and no controllers. A
  // hybrid system has both, and the memory controller in one of them.
  std::vector<std::string> files;
  for (std::string_view const line : split(cgroups, '\n')) {
    auto const fields = split(line, ':');
    if (fields.size() != 3) continue;
    bool const v2 = fields[0] == "0" && fields[1].empty();
    if (!v2 && !contains(split(fields[1], ','), "memory")) continue;
    if (auto const mount = memoryMount(mountInfo, v2)) {
      auto const up = limitFilesUpFrom(*mount, fields[2], v2 ? "memory.max" : "memory.limit_in_bytes");
      files.insert(files.end(), up.begin(), up.end());
    }
  }
  return files;
}

std::size_t usableMemoryBytes() noexcept {
  try {
    std::size_t usable = physicalMemoryBytes();
    for (auto const& file : memoryLimitFiles(fileText("/proc/self/mountinfo"), fileText("/proc/self/cgroup"))) {
      auto const limit = limitIn(file);
      if (limit && (usable == 0 || *limit < usable)) usable = *limit;
    }
    return usable;
  } catch (...) {
    return physicalMemoryBytes();
  }
}

}  // namespace brontavel::serving
