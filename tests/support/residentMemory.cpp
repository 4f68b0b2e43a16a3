/*
 * Finds the VmRSS line in /proc/self/status and turns its kB figure into bytes: 2048 kB gives
 * 2097152.
 */
#include "support/residentMemory.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace brontavel::testing {

std::size_t residentBytes() {
  std::ifstream status{"/proc/self/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

}  // namespace brontavel::testing
