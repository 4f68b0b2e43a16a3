# Sourced by ./run, ./test and bench/run: installs from Debian whatever of `$@` is missing.
installPackages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

buildPackages=(cmake ninja-build g++ libboost1.81-dev libboost-json1.81-dev libcli11-dev libgtest-dev libbenchmark-dev)
# The clients the tests drive the server with, as people use them.
testPackages=(curl wget python3-requests python3-httpx python3-aiohttp nodejs iperf3 iproute2 util-linux vde2 iputils-ping)
# The package, system, container and balancer tests' tools (packaging/build-deb also installs the build
# dependencies itself).
packagingPackages=(dpkg-dev debhelper pandoc lintian systemd strace curl iproute2 python3 haproxy nftables mmdebstrap
                   systemd-container podman runc)
