/*
 * Detaches the process from the host's network and turns on loopback in the new namespace.
 * enterOwnNetworkNamespace() tries the network namespace alone, falls back to enterUserNamespace()
 * on EPERM, and ends with bringLoopbackUp(). Each step returns an empty string on success, else
 * the text of what failed.
 */
#include "support/ownNetwork.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace brontavel::testing {
namespace {

std::string lastError(char const* step) { return std::string{step} + ": " + std::generic_category().message(errno); }

bool writeFile(char const* path, std::string const& text) {
  std::ofstream file{path};
  file << text;
  // The kernel judges the text when it is written, so flush before looking at the stream's state.
  file.flush();
  return static_cast<bool>(file);
}

// Without the privilege for a network namespace, a user namespace grants it: this user is
// mapped to root inside it, for this process only.
std::string enterUserNamespace() {
  // Read before unshare(): until the maps are written, the new namespace reports the overflow ids
  // instead.
  uid_t const uid = ::geteuid();
  gid_t const gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return lastError("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  // An unprivileged process may write gid_map only after setgroups is denied.
  if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "could not map this user into its own user namespace";
  }
  return {};
}

std::string bringLoopbackUp() {
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lastError("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool const up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  // The message is built before close(), which could change errno.
  std::string failure = up ? std::string{} : lastError("bring lo up");
  ::close(fd);
  return failure;
}

}  // namespace

std::string enterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return lastError("unshare(CLONE_NEWNET)");
    if (auto failure = enterUserNamespace(); !failure.empty()) return failure;
  }
  return bringLoopbackUp();
}

}  // namespace brontavel::testing
