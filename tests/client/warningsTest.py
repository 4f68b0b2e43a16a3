#!/usr/bin/python3
"""brontavel-measure's warnings appear when their cause is made, and not otherwise. In a
network namespace of its own, on its loopback, one row each:

- the client under a CPU quota of its own cgroup: client-cpu, when the cgroup's own count shows
  the quota held it back through the download (a server slowed by a busy machine can leave a
  client's quota unspent, and rightly no warning: such a run is made again, three times at most);
- the server under a quota of its own, on one CPU (the hosts, not the path, are timed): hosts-timed,
  and no client-cpu;
- the same with 1 % of packets dropped, so the path may be what is timed: neither.

The link-speed rule is tested on its own (clientUnitTests), as no virtual device here
reports a speed below what its path carries. Needs root, `ip netns`, `iptables`, `nsenter` and a cgroup
hierarchy with the cpu controller; exits 77 (skipped) without them. The namespace, the
cgroups and the processes go, whatever happens.

    warningsTest.py --server PATH --client PATH
"""

import argparse
import json
import os
import subprocess
import sys
import time

from namespaces import SKIPPED, makeNamespace, removeNamespace, run, unavailable, waitForPort

QUOTA = 0.05  # the server's, in CPUs: far below what a loopback transfer takes, so it is spent in every period
# The client's: so little that even a server slowed by a busy machine sends more than the client
# may copy, and it is throttled in every period of the download.
CLIENT_QUOTA = 0.02
PERIOD_US = 100000
SECONDS = "3"
CLIENT_TRIES = 3


def cpu_hierarchy():
    """(mount point, is v2) of a cgroup hierarchy that controls the CPU, or None."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            dash = fields.index("-")
            kind, options, point = fields[dash + 1], fields[dash + 3], fields[4]
            if kind == "cgroup" and "cpu" in options.split(","):
                return point, False
            if kind == "cgroup2" and os.path.exists(f"{point}/cgroup.controllers"):
                with open(f"{point}/cgroup.controllers") as controllers:
                    if "cpu" in controllers.read().split():
                        return point, True
    return None


class Quota:
    """A cgroup of the test's own whose members may use QUOTA CPUs."""

    def __init__(self, hierarchy, tag, cpus):
        point, self.v2 = hierarchy
        self.path = f"{point}/bvmW{os.getpid()}{tag}"
        if self.v2:
            with open(f"{point}/cgroup.subtree_control", "w") as control:
                control.write("+cpu")
        os.mkdir(self.path)
        if self.v2:
            self.write("cpu.max", f"{int(cpus * PERIOD_US)} {PERIOD_US}")
        else:
            self.write("cpu.cfs_period_us", str(PERIOD_US))
            self.write("cpu.cfs_quota_us", str(int(cpus * PERIOD_US)))

    def write(self, name, value):
        with open(f"{self.path}/{name}", "w") as file:
            file.write(value)

    def throttledPeriods(self):
        """How many periods its members were stopped in, having spent the quota (v1 and v2 alike)."""
        with open(f"{self.path}/cpu.stat") as stat:
            return int(dict(line.split() for line in stat if line.strip())["nr_throttled"])

    def join(self):
        """For preexec_fn: the child joins before it runs anything."""
        self.write("cgroup.procs", str(os.getpid()))

    def remove(self):
        for _ in range(50):  # its last member may still be leaving
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure(namespace, server, client, direction, server_group=None, client_group=None):
    """The warnings' codes of one run, its JSON and the CSV line's warnings field."""
    def confine():
        # On one CPU, so loopback carries its segments in order: out of order is then a loss.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        server_group.join()

    process = subprocess.Popen(["ip", "netns", "exec", namespace, server], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=confine if server_group else None)
    try:
        waitForPort(namespace, "127.0.0.1", 8080)
        # nsenter, not `ip netns exec`, whose fresh /sys has no cgroup mounts for the client to read.
        done = subprocess.run(["nsenter", f"--net=/run/netns/{namespace}", client, "--json", "--direction", direction,
                               "--duration", SECONDS, "http://127.0.0.1:8080"], capture_output=True, text=True,
                              timeout=60, preexec_fn=client_group.join if client_group else None)
    finally:
        stop(process)
    if done.returncode != 0:
        raise RuntimeError(f"exit {done.returncode}: {done.stderr.strip()}")
    document = json.loads(done.stdout)
    return {w["code"] for w in document["warnings"]}, document


def row(namespace, server, client, label, direction, server_group, client_group, lost):
    """The warnings' codes of one row's run; for a client under a quota, of a run in which the
    quota held it back, or None if none did."""
    drop = ["INPUT", "-i", "lo", "-m", "statistic", "--mode", "random", "--probability", str(lost), "-j", "DROP"]
    for _ in range(CLIENT_TRIES if client_group else 1):
        throttledBefore = client_group.throttledPeriods() if client_group else 0
        if lost:
            run("ip", "netns", "exec", namespace, "iptables", "-A", *drop)
        try:
            codes, document = measure(namespace, server, client, direction, server_group, client_group)
        finally:
            if lost:
                run("ip", "netns", "exec", namespace, "iptables", "-D", *drop, check=False)
        d = document["download" if direction == "down" else "upload"]
        print(f"{label}: {sorted(codes)}; {d['bitsPerSecond'] / 1e6:.0f} Mbit/s, "
              f"idle {document['latency']['idle']['medianMs']} ms, loaded {d['loadedLatency']['medianMs']} ms, "
              f"tcp {d['tcp']}")
        for w in document["warnings"]:
            print(f"  {w['code']}: {w['message']}")
        if not client_group:
            return codes
        throttled = client_group.throttledPeriods() - throttledBefore
        periods = d["totalSeconds"] * 1e6 / PERIOD_US
        print(f"  the quota throttled the client in {throttled} periods of the download's {periods:.0f}")
        # Held back: throttled in as many periods as the download had. A few of them may fall
        # before it (the start, the idle latency), but a quota that a slow server left unspent
        # shows as a handful.
        if throttled >= periods:
            return codes
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    server, client = os.path.abspath(args.server), os.path.abspath(args.client)
    if (why := unavailable("iptables", "nsenter")) is not None:
        print(f"skipped: {why}")
        return SKIPPED
    hierarchy = cpu_hierarchy()
    if hierarchy is None:
        print("skipped: no cgroup hierarchy controls the CPU")
        return SKIPPED

    namespace = f"bvmW{os.getpid()}"
    quota = clientQuota = None
    problems = []
    try:
        try:
            quota = Quota(hierarchy, "q", QUOTA)
            clientQuota = Quota(hierarchy, "c", CLIENT_QUOTA)
        except OSError as error:
            print(f"skipped: cannot make a cgroup with a CPU quota ({error})")
            return SKIPPED
        makeNamespace(namespace)
        # (row, direction, the server's cgroup, the client's, a share of packets dropped on
        # loopback, codes that must appear, codes that must not)
        rows = [("client under a CPU quota", "down", None, clientQuota, 0, {"client-cpu"}, set()),
                ("server under a CPU quota", "down", quota, None, 0, {"hosts-timed"}, {"client-cpu"}),
                # Loss: the loaded latency may be a queue on the path.
                ("server under a CPU quota, 1 % lost", "down", quota, None, 0.01, set(), {"hosts-timed", "client-cpu"})]
        for label, direction, server_group, client_group, lost, wanted, unwanted in rows:
            codes = row(namespace, server, client, label, direction, server_group, client_group, lost)
            if codes is None:
                problems.append(f"{label}: the quota never held the client back in {CLIENT_TRIES} runs")
                continue
            if wanted - codes:
                problems.append(f"{label}: no {sorted(wanted - codes)}")
            if unwanted & codes:
                problems.append(f"{label}: {sorted(unwanted & codes)}, which its cause does not call for")
    except (RuntimeError, subprocess.SubprocessError) as error:
        problems.append(str(error))
    finally:
        removeNamespace(namespace)
        for group in (quota, clientQuota):
            if group is not None:
                group.remove()
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
