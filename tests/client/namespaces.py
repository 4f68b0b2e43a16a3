"""What the client's namespace tests share: running commands, inside a network namespace or
not, skipping where namespaces cannot be made, making and removing a namespace, and waiting
for a port to listen."""

import os
import shutil
import signal
import subprocess
import sys
import time

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these tests


def run(*command, timeout=30, check=True):
    return subprocess.run(command, check=check, timeout=timeout, capture_output=True, text=True)


def inside(namespace, *command, timeout=30, check=True):
    return run("ip", "netns", "exec", namespace, *command, timeout=timeout, check=check)


def unavailable(*tools):
    """Why these tests cannot run here (not root, no `ip netns`, a tool missing), or None.
    Also makes a time-out's SIGTERM from ctest leave through the clean-up."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if shutil.which("ip") is None or run("ip", "netns", "list", check=False).returncode != 0:
        return "ip netns is unavailable"
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is unavailable"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return None


def makeNamespace(name):
    """A network namespace with its loopback up; the caller removes it on every way out."""
    run("ip", "netns", "add", name)
    inside(name, "ip", "link", "set", "lo", "up")


def removeNamespace(name):
    run("ip", "netns", "del", name, check=False)


def waitForPort(namespace, address, port, seconds=10):
    """Until something in `namespace` accepts on address:port; RuntimeError after `seconds`."""
    probe = ("import socket,sys\n"
             "try: socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)\n"
             "except OSError: sys.exit(1)\n")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if inside(namespace, "/usr/bin/python3", "-c", probe, address, str(port), check=False).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {address}:{port} in {namespace}")
