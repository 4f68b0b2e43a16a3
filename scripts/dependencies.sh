# Sourced by ./run, ./test, tests/fuzz/run, bench/run and packaging/build-deb: installs from Debian whatever of `$@` is missing.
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

# Boost's version is stated once, in the root CMakeLists.txt.
boostVersion=$(sed -n 's/^set(BRONTAVEL_BOOST_VERSION \([0-9.]*\))$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")
[ -n "$boostVersion" ] || { echo "dependencies.sh: no BRONTAVEL_BOOST_VERSION in CMakeLists.txt" >&2; return 1; }
# python3: the configure step finds it for bench/'s tests, and a minimal Debian has none.
buildPackages=(cmake ninja-build g++ "libboost$boostVersion-dev" "libboost-json$boostVersion-dev" libcli11-dev libfmt-dev libsqlite3-dev libgtest-dev
               libbenchmark-dev libssl-dev python3)
# The clients the tests drive the server with, as people use them.
testPackages=(curl wget sqlite3 prometheus python3-requests python3-httpx python3-aiohttp nodejs iperf3 iproute2 util-linux vde2 iputils-ping)
# The package, fresh root, system, container, balancer and TLS front tests' tools (packaging/build-deb also
# installs the build dependencies itself); catatonit: the pause process of podman's pods (kube play).
packagingPackages=(dpkg-dev debhelper pandoc lintian systemd strace curl iproute2 python3 haproxy openssl nftables mmdebstrap
                   systemd-container podman runc slirp4netns catatonit)
# tests/fuzz/run's toolchain (libFuzzer ships in libclang-rt-14-dev) and scripts/tidy's.
fuzzPackages=(clang libclang-rt-14-dev)
tidyPackages=(clang-tidy)
