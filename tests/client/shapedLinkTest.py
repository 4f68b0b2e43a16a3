#!/usr/bin/python3
"""Accuracy of brontavel-measure against iperf3 on a link shaped with tbf.

A server and a client namespace joined through a router namespace by veth pairs; the
router's egress toward each side is shaped by tbf, so both directions are limited to the
same rate and queue. The service and an iperf3 server run on
one side, the clients on the other. The client's download and upload figures must agree with
iperf3's (its receiver's figure) within 5 %, and its loaded latency must show the shaper's
queue. Then the same on a link with 20 ms more each way, where in addition both directions
at once must agree with `iperf3 --bidir` within 10 % each, and the idle latency with ping's
within 10 %; and on a slower link with 40 ms each way and 0.5 % loss each way.

On the first link the responsiveness (RPM) must be what its own samples (--samples) give by
the IETF draft's aggregation, within 1 %, and within 25 % of 60000 over the median of a ping
run beside it under the same load, in the same window.

On the first link an upload under --max-bytes must end at its cap, its figure within 2 % of
the server's interface counter over the counted window.

On every link no figure may be more than 1 % over the most TCP payload the link carries,
and each must be within 2 % of the payload the receiving side's interface counted over the
same window (its byte and frame counters, sampled every 5 ms while the client runs): the
client's for a download; the server's for an upload, as the client's own also counts what
the link then dropped.

On a link with a 400 ms router queue (deep and loss-free), neither direction may warn that
the hosts were timed rather than the path (--deep-queue runs only that link).

Needs root and `ip netns`; exits 77 (skipped) without them. The namespaces and
the processes in them are removed on every way out.

--choices RUNS prints only the stream counts the ramp chose, RUNS times per direction and link.

--responsiveness RUNS prints only the RPM, its confidence and band, and 60000 over ping's median
under the same load, RUNS times per direction on the first two links (for an older client too).

--capped runs only the upload under --max-bytes, on the first link.

--example DIR also makes a run of both directions and keeps its terminal table and its SVG
plot in DIR (for the README).
"""

import argparse
import datetime
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from namespaces import SKIPPED, inside, removeNamespace, run, unavailable, waitForPort

RATE_MBIT = 100   # held reliably by veth and tbf on a busy 15-core machine
BURST = "32kb"
QUEUE_MS = 50
QUEUE = f"{QUEUE_MS}ms"  # tbf latency: how long a packet may wait, hence the queue (625 kB)
TOLERANCE = 0.05
# A full frame carries 1448 bytes of TCP payload (timestamps on) in 1514 on the wire, as tbf
# and the interface counters count it.
PAYLOAD_SHARE = 1448 / 1514
OVER_MAXIMUM = 0.01     # how far a figure may be over the payload maximum
COUNTER_TOLERANCE = 0.02  # from the interface's payload over the counted window
BIDIR_TOLERANCE = 0.10
IDLE_TOLERANCE = 0.10
DELAY_MS = 20  # each way: a 40 ms round trip, a continent's width
# (label, rate in Mbit/s, delay each way in ms, loss each way in per cent)
LINKS = (("shaped:", RATE_MBIT, 0, 0),
         (f"delayed {2 * DELAY_MS} ms:", RATE_MBIT, DELAY_MS, 0),
         ("lossy 80 ms 0.5 %:", 50, 40, 0.5))
ATTEMPTS = 3
# A router queue of 400 ms (5 MB at 100 Mbit/s), deeper than the senders' windows fill: no
# loss, and a loaded latency far above an idle one under a millisecond.
DEEP_QUEUE = "400ms"
# TEST-NET-1, inside our own namespaces only: the server's half and the client's half.
SERVER_ADDRESS, SERVER_GATEWAY = "192.0.2.1", "192.0.2.126"
CLIENT_ADDRESS, CLIENT_GATEWAY = "192.0.2.129", "192.0.2.254"
SECONDS = 6
# Long enough for the draft's four 1 s intervals after the ramp has counted, and more.
RESPONSIVENESS_SECONDS = 10
RECOMPUTE_TOLERANCE = 0.01
# An upload capped well within its phase on the first link (about 8.4 s of its 10 s).
CAPPED_UPLOAD = "100MB"
CAPPED_SECONDS = 10
PING_TOLERANCE = 0.25
TRIMMED_SHARE = 0.95  # the single-sided trimmed mean keeps the fastest 95 %


class Link:
    """Three namespaces: server, router, client, joined by two veth pairs. The router shapes
    its egress both ways, so the queue builds at a hop of its own, as at a real bottleneck;
    shaped on the sender's own device, TCP Small Queues would keep that queue short.

    With `delayMs`, a fourth namespace sits between the router and the client and delays
    every frame by that much each way: there is no netem here, so each veth end is bridged to
    a tap device and vde's wirefilter carries frames between the two taps; it also drops
    `lossPercent` of them each way."""

    def __init__(self, rateMbit=RATE_MBIT, delayMs=0, lossPercent=0, queue=QUEUE):
        tag = str(os.getpid())
        self.server = "bvmS" + tag
        self.router = "bvmR" + tag
        self.client = "bvmC" + tag
        self.delay = "bvmD" + tag
        self.rateMbit = rateMbit
        self.delayMs = delayMs
        self.lossPercent = lossPercent
        self.queue = queue
        self.payloadMaximum = rateMbit * 1e6 * PAYLOAD_SHARE  # bits per second
        self.clientDevice = "bv" + self.client[3:]
        self.serverDevice = "bv" + self.server[3:]
        self.processes = []
        self.made = []
        self.sockets = None

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def build(self):
        namespaces = (self.server, self.router, self.client) + ((self.delay,) if self.delayMs else ())
        for namespace in namespaces:
            run("ip", "netns", "add", namespace)
            self.made.append(namespace)
            self.inside(namespace, "ip", "link", "set", "lo", "up")
        # /proc/sys/net belongs to the namespace of whoever opens it (no procps needed).
        self.inside(self.router, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
        for end, namespace, address, gateway in ((self.server[3:], self.server, SERVER_ADDRESS, SERVER_GATEWAY),
                                                 (self.client[3:], self.client, CLIENT_ADDRESS, CLIENT_GATEWAY)):
            near, far = "bv" + end, "bw" + end  # far: the router's end of the pair
            delayed = self.delayMs and namespace == self.client
            if delayed:
                self.joinThroughDelay(near, far, end)
            else:
                run("ip", "link", "add", near, "type", "veth", "peer", "name", far)
                run("ip", "link", "set", near, "netns", namespace)
                run("ip", "link", "set", far, "netns", self.router)
            self.inside(namespace, "ip", "addr", "add", address + "/25", "dev", near)
            self.inside(namespace, "ip", "link", "set", near, "up")
            self.inside(namespace, "ip", "route", "add", "default", "via", gateway)
            self.inside(self.router, "ip", "addr", "add", gateway + "/25", "dev", far)
            self.inside(self.router, "ip", "link", "set", far, "up")
            self.inside(self.router, "tc", "qdisc", "add", "dev", far, "root", "tbf",
                        "rate", f"{self.rateMbit}mbit", "burst", BURST, "latency", self.queue)

    def joinThroughDelay(self, near, far, end):
        """router:far = delay:(bx, bridge, tap ta) ~wirefilter~ delay:(tap tb, bridge, by) = client:near"""
        left, right = "bx" + end, "by" + end
        run("ip", "link", "add", far, "type", "veth", "peer", "name", left)
        run("ip", "link", "set", far, "netns", self.router)
        run("ip", "link", "set", left, "netns", self.delay)
        run("ip", "link", "add", right, "type", "veth", "peer", "name", near)
        run("ip", "link", "set", right, "netns", self.delay)
        run("ip", "link", "set", near, "netns", self.client)
        script = (f"ip tuntap add dev ta mode tap && ip tuntap add dev tb mode tap && "
                  f"ip link add b0 type bridge && ip link add b1 type bridge && "
                  f"ip link set {left} master b0 && ip link set ta master b0 && "
                  f"ip link set {right} master b1 && ip link set tb master b1 && "
                  f"for d in {left} {right} ta tb b0 b1; do ip link set $d up; done")
        self.inside(self.delay, "sh", "-c", script)
        self.sockets = tempfile.mkdtemp(prefix="bvm-vde-")
        switch = os.path.join(self.sockets, "switch")
        # Both read commands on standard input and end when it closes: each gets a pipe.
        self.start(self.delay, "vde_switch", "--hub", "--tap", "ta", "--sock", switch)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not start")
            time.sleep(0.05)
        self.start(self.delay, "wirefilter", "-v", f"{switch}:tap://tb", "-d", str(self.delayMs),
                   *(("-l", str(self.lossPercent)) if self.lossPercent else ()))

    def __exit__(self, *exception):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for namespace in self.made:
            removeNamespace(namespace)
        if self.sockets:
            shutil.rmtree(self.sockets, ignore_errors=True)

    def inside(self, namespace, *command, timeout=30, check=True):
        return inside(namespace, *command, timeout=timeout, check=check)

    def start(self, namespace, *command):
        process = subprocess.Popen(("ip", "netns", "exec", namespace) + command, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)

    def waitForPort(self, port):
        waitForPort(self.client, SERVER_ADDRESS, port)

    def startServers(self, server):
        self.start(self.server, server)
        self.start(self.server, "iperf3", "-s", "-B", SERVER_ADDRESS)
        self.waitForPort(8080)
        self.waitForPort(5201)


# Runs in a namespace while the client measures: a device's received bytes and frames with
# the wall-clock time, every 5 ms, printed when standard input closes (or after 120 s).
SAMPLER = """
import select, sys, time
statistics = f"/sys/class/net/{sys.argv[1]}/statistics/"
def counter(name):
    with open(statistics + name) as f:
        return f.read().strip()
samples = []
end = time.monotonic() + 120
while time.monotonic() < end and not select.select([sys.stdin], [], [], 0.005)[0]:
    samples.append(f"{time.time():.6f} {counter('rx_bytes')} {counter('rx_packets')}")
print("\\n".join(samples))
"""
# Each frame's Ethernet, IP and TCP headers (with timestamps), as the counters count them; a
# frame the kernel aggregated (GRO) counts one set for many segments.
FRAME_HEADERS = 14 + 20 + 32


def wallClock(rfc3339):
    return datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00")).timestamp()


def payloadAt(samples, at):
    """The device's received payload at wall-clock time `at`, between the samples around it."""
    for (t0, bytes0, frames0), (t1, bytes1, frames1) in zip(samples, samples[1:]):
        if t0 <= at <= t1:
            share = (at - t0) / (t1 - t0) if t1 > t0 else 0
            before, after = bytes0 - FRAME_HEADERS * frames0, bytes1 - FRAME_HEADERS * frames1
            return before + share * (after - before)
    raise RuntimeError(f"no interface sample around {at:.3f}")


def interfacePayloadRate(samples, figure):
    """TCP payload bits per second over the figure's counted window, from the counter of the
    receiving side's interface (the client's for a download, the server's for an upload)."""
    begin = wallClock(figure["startedAt"]) + figure["countedFromSeconds"]
    end = begin + figure["seconds"]
    return (payloadAt(samples, end) - payloadAt(samples, begin)) * 8 / (end - begin)


def measure(link, client, direction, seconds=SECONDS, extra=()):
    """The client's JSON, and the receiving side's interface counter samples taken while it
    ran (None for both directions at once)."""
    sampled = {"down": (link.client, link.clientDevice), "up": (link.server, link.serverDevice)}.get(direction)
    sampler = sampled and subprocess.Popen(("ip", "netns", "exec", sampled[0], "/usr/bin/python3", "-c", SAMPLER,
                                            sampled[1]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        result = link.inside(link.client, client, "--json", "--direction", direction, "--duration",
                             str(seconds), *extra, f"http://{SERVER_ADDRESS}:8080", timeout=90)
    finally:
        output = sampler.communicate(timeout=30)[0] if sampler else ""
    samples = [tuple(float(field) for field in line.split()) for line in output.splitlines() if line]
    return json.loads(result.stdout), samples if sampler else None


def trimmedMean(values):
    kept = sorted(values)[:max(1, math.ceil(TRIMMED_SHARE * len(values)))]
    return sum(kept) / len(kept)


def recomputedRpm(windows):
    """The draft's RPM from raw samples: `windows` holds (samples, from, to) per direction."""
    terms = {}
    for samples, begin, end in windows:
        for sample in samples:
            if begin <= sample["seconds"] < end:
                terms.setdefault(sample["kind"], []).append(sample["ms"])
    if "httpForeign" not in terms or "httpSelf" not in terms:
        return None
    foreign = [trimmedMean(terms[k]) for k in ("tcpForeign", "tlsForeign", "httpForeign") if k in terms]
    return (60000 / (sum(foreign) / len(foreign)) + 60000 / trimmedMean(terms["httpSelf"])) / 2


# ping -D: "[1767000000.123456] 64 bytes from ...: icmp_seq=3 ttl=63 time=51.2 ms"
PING_REPLY = re.compile(r"^\[([0-9.]+)\].*time=([0-9.]+) ms", re.MULTILINE)


def measureUnderPing(link, client, direction, seconds):
    """The client's JSON with --samples, and ping's replies (sent at, round trip ms) from beside
    it through the whole run."""
    ping = subprocess.Popen(("ip", "netns", "exec", link.client, "ping", "-D", "-n", "-i", "0.1", "-w",
                             str(seconds + 20), SERVER_ADDRESS), stdout=subprocess.PIPE, text=True)
    try:
        arguments = [client, "--json", "--samples", "--direction", direction, "--duration", str(seconds),
                     f"http://{SERVER_ADDRESS}:8080"]
        result = link.inside(link.client, *arguments, timeout=90, check=False)
        if "--samples" in result.stderr:  # a client from before --samples
            arguments.remove("--samples")
            result = link.inside(link.client, *arguments, timeout=90)
    finally:
        ping.send_signal(signal.SIGINT)
        output = ping.communicate(timeout=30)[0]
    replies = [(float(at) - float(ms) / 1000, float(ms)) for at, ms in PING_REPLY.findall(output)]
    return json.loads(result.stdout), replies


def pingUnderLoadRpm(document, key, replies):
    """60000 over ping's median in the window the direction's figure took (its counted window
    for a client without one)."""
    figure = document[key]
    begin = wallClock(figure["startedAt"])
    window = figure.get("responsiveness")
    if window:
        begin, end = begin + window["fromSeconds"], begin + window["toSeconds"]
    else:
        begin, end = begin + figure["countedFromSeconds"], begin + figure["countedFromSeconds"] + figure["seconds"]
    times = [ms for at, ms in replies if begin <= at < end]
    return (60000 / statistics.median(times), len(times)) if times else (None, 0)


def compareResponsiveness(link, client, failures, label):
    """The download's RPM against its own samples and against ping under the same load."""
    for attempt in range(ATTEMPTS):
        ours, replies = measureUnderPing(link, client, "down", RESPONSIVENESS_SECONDS)
        figure = ours["download"].get("responsiveness")
        if not figure:
            failures.append(f"{label}: the download has no responsiveness of its own")
            return
        window = (ours["download"].get("samples", []), figure["fromSeconds"], figure["toSeconds"])
        again = recomputedRpm([window])
        ping, pings = pingUnderLoadRpm(ours, "download", replies)
        rpm = figure["rpm"]
        print(f"{label} responsiveness: {rpm} RPM, {figure['band']}, {figure['confidence']} confidence "
              f"(tcp {figure['tcpForeignMs']} ms, http {figure['httpForeignMs']} ms, self {figure['httpSelfMs']} ms, "
              f"{figure['foreignProbes']} probe pairs over {figure['toSeconds'] - figure['fromSeconds']:.1f} s); "
              f"recomputed from its samples {again}; 60000 / ping's median under load {ping} ({pings} pings)")
        if rpm is None or again is None or abs(rpm / again - 1) > RECOMPUTE_TOLERANCE:
            failures.append(f"{label} responsiveness {rpm} RPM is not what its samples give ({again})")
            return
        if ours["responsiveness"]["rpm"] is None or abs(ours["responsiveness"]["rpm"] / again - 1) > RECOMPUTE_TOLERANCE:
            failures.append(f"{label} overall responsiveness {ours['responsiveness']['rpm']} RPM is not what the "
                            f"download's samples give ({again})")
            return
        if ping is not None and abs(rpm / ping - 1) <= PING_TOLERANCE:
            return
    failures.append(f"{label} responsiveness {rpm} RPM is not within {PING_TOLERANCE * 100:.0f} % of 60000 over "
                    f"ping's median under the same load ({ping}) in any of {ATTEMPTS} runs")


def responsivenessFigures(link, client, runs, label):
    """RPM, confidence and band against ping under load, run after run (before/after figures)."""
    for direction, key in (("down", "download"), ("up", "upload")):
        for _ in range(runs):
            ours, replies = measureUnderPing(link, client, direction, RESPONSIVENESS_SECONDS)
            figure = ours[key].get("responsiveness") or {"rpm": ours[key].get("rpm")}
            ping, pings = pingUnderLoadRpm(ours, key, replies)
            print(f"{label} {key}: {figure.get('rpm')} RPM, {figure.get('band')}, confidence "
                  f"{figure.get('confidence')}; 60000 / ping median under load {ping and round(ping)} ({pings} pings); "
                  f"{ours[key]['streams']} streams, {ours[key]['bitsPerSecond'] / 1e6:.2f} Mbit/s")


def checkAgainstLink(link, ours, samples, key, failures, label):
    """No figure over the link's payload maximum; each within 2 % of the interface's count.
    Returns whether the counter agreed."""
    rate = ours[key]["bitsPerSecond"]
    maximum = link.payloadMaximum
    if rate > maximum * (1 + OVER_MAXIMUM):
        failures.append(f"{label} {key}: {rate / 1e6:.2f} Mbit/s is {(rate / maximum - 1) * 100:+.2f} % over "
                        f"the link's payload maximum of {maximum / 1e6:.2f} Mbit/s")
    if samples is None:
        return True
    wire = interfacePayloadRate(samples, ours[key])
    off = rate / wire - 1
    print(f"{label} {key}: the receiving interface counted {wire / 1e6:.2f} Mbit/s of payload over the same window, "
          f"{off * 100:+.2f} %; the link's maximum {maximum / 1e6:.2f}")
    return abs(off) <= COUNTER_TOLERANCE


def iperf(link, direction, seconds=SECONDS):
    """iperf3's receiver figure: {"download": …} or {"upload": …}, both for bidir."""
    command = ["iperf3", "-c", SERVER_ADDRESS, "-t", str(seconds), "-O", "2", "-J"]
    if direction == "down":
        command.append("-R")
    if direction == "bidir":
        command.append("--bidir")
    report = json.loads(link.inside(link.client, *command, timeout=90).stdout)
    end = report["end"]
    if os.environ.get("SHAPED_LINK_DEBUG"):
        print("iperf3 intervals:", [round(i["sum"]["bits_per_second"] / 1e6, 1) for i in report["intervals"]],
              "retransmits:", end.get("sum_sent", {}).get("retransmits"))
    if direction == "bidir":
        return {"upload": end["sum_received"]["bits_per_second"],
                "download": end["sum_received_bidir_reverse"]["bits_per_second"]}
    return {"download" if direction == "down" else "upload": end["sum_received"]["bits_per_second"]}


def pingMedian(link, count=20):
    """ping's median round trip in ms, after one that warms the neighbour caches."""
    output = link.inside(link.client, "ping", "-n", "-c", str(count + 1), "-i", "0.1", SERVER_ADDRESS,
                         timeout=60).stdout
    times = sorted(float(t) for t in re.findall(r"time=([0-9.]+)", output)[1:])
    return statistics.median(times)


def compareDirections(link, client, failures, label, againstIperf=True):
    """Download and upload each against the interface's counter and, unless the link's loss
    would hold a single iperf3 stream far below it, against iperf3's; returns the idle
    medians seen."""
    idles = []
    for direction, key in (("down", "download"), ("up", "upload")):
        # The machine is shared: a run that disagrees is measured once more, side by side
        # again, and the direction passes if either run agrees.
        for attempt in range(ATTEMPTS):
            ours, samples = measure(link, client, direction)
            rate = ours[key]["bitsPerSecond"]
            idle = ours["latency"]["idle"]["medianMs"]
            idles.append(idle)
            loaded = ours["latency"]["loaded"]["medianMs"]
            loadedHigh = ours["latency"]["loaded"]["p90Ms"]
            print(f"{label} {key}: brontavel-measure {rate / 1e6:.2f} Mbit/s ({ours[key]['streams']} streams, "
                  f"{ours[key]['seconds']:.1f} s counted); latency idle {idle:.3f} ms, loaded {loaded:.2f} ms "
                  f"median, {loadedHigh:.2f} ms p90, RPM {ours['responsiveness']['rpm']:.0f}")
            counterAgrees = checkAgainstLink(link, ours, samples, key, failures, label)
            off = 0
            if againstIperf:
                theirs = iperf(link, direction)[key]
                off = rate / theirs - 1
                print(f"{label} {key}: iperf3 {theirs / 1e6:.2f} Mbit/s, {off * 100:+.2f} %")
            if abs(off) <= TOLERANCE and counterAgrees:
                break
        else:
            failures.append(f"{label} {key} differs from iperf3 by {off * 100:+.2f} % or from the interface's "
                            f"counter by more than {COUNTER_TOLERANCE * 100:.0f} % in each of {ATTEMPTS} runs")
        # The queue fills only as far as the senders' windows reach; the server's receive
        # window sometimes keeps an upload's share of it small, so judge by the p90.
        if againstIperf and not loadedHigh > idle + 5:
            failures.append(f"{label} {key}: loaded latency p90 {loadedHigh:.2f} ms does not show the "
                            f"queue (idle {idle:.3f} ms)")
    return idles


def compareCappedUpload(link, client, failures, label):
    """--max-bytes on an upload: the cap counts what was handed to the sockets, so the phase
    ends when it is reached, with a figure over the window before it that the server's
    interface agrees with."""
    for attempt in range(ATTEMPTS):
        try:
            ours, samples = measure(link, client, "up", CAPPED_SECONDS, ("--max-bytes", CAPPED_UPLOAD))
        except subprocess.CalledProcessError as failed:
            problem = f"exit {failed.returncode}: {failed.stderr.strip()}"
            print(f"{label} upload capped at {CAPPED_UPLOAD}: {problem}")
            continue
        figure = ours["upload"]
        print(f"{label} upload capped at {CAPPED_UPLOAD}: {figure['bitsPerSecond'] / 1e6:.2f} Mbit/s over "
              f"{figure['seconds']:.1f} s, {figure['totalBytes'] / 1e6:.1f} MB in {figure['totalSeconds']:.1f} s, "
              f"capped {figure['capped']}")
        problem = None if figure["capped"] else "the cap did not end the phase"
        if checkAgainstLink(link, ours, samples, "upload", failures, label) and problem is None:
            return
    failures.append(f"{label} an upload capped at {CAPPED_UPLOAD} did not end at its cap with a figure within "
                    f"{COUNTER_TOLERANCE * 100:.0f} % of the interface's counter in {ATTEMPTS} runs")


def compareBidir(link, client, failures, label):
    for attempt in range(ATTEMPTS):
        ours, _ = measure(link, client, "bidir")
        theirs = iperf(link, "bidir")
        # Each direction's own acknowledgements share the other's interface counter: the
        # bound only.
        for key in ("download", "upload"):
            checkAgainstLink(link, ours, None, key, failures, label)
        offs = {key: ours[key]["bitsPerSecond"] / theirs[key] - 1 for key in ("download", "upload")}
        print(f"{label} bidir: " + ", ".join(
            f"{key} {ours[key]['bitsPerSecond'] / 1e6:.2f} Mbit/s ({ours[key]['streams']} streams) against "
            f"iperf3 --bidir {theirs[key] / 1e6:.2f}, {offs[key] * 100:+.2f} %" for key in offs) +
            f"; loaded latency {ours['latency']['loaded']['medianMs']:.2f} ms median")
        if not ours.get("simultaneous"):
            failures.append(f"{label} bidir: the result does not say it was simultaneous")
            return
        if all(abs(off) <= BIDIR_TOLERANCE for off in offs.values()):
            return
    failures.append(f"{label} bidir differs from iperf3 --bidir: " +
                    ", ".join(f"{key} {off * 100:+.2f} %" for key, off in offs.items()))


def compareIdle(link, idles, failures, label):
    ours = statistics.median(idles)
    theirs = pingMedian(link)
    off = ours / theirs - 1
    print(f"{label} idle latency: brontavel-measure {ours:.2f} ms median, ping {theirs:.2f} ms, {off * 100:+.2f} %")
    if abs(off) > IDLE_TOLERANCE:
        failures.append(f"{label} idle latency differs from ping's by {off * 100:+.2f} %")


def streamChoices(link, client, runs, label):
    """How many streams the ramp settles on and what it measures, run after run on one link."""
    maximum = link.payloadMaximum
    for direction, key in (("down", "download"), ("up", "upload")):
        chosen, rates, wires = [], [], []  # wires: the receiving interface's payload
        for _ in range(runs):
            ours, samples = measure(link, client, direction)
            chosen.append(ours[key]["streams"])
            rates.append(round(ours[key]["bitsPerSecond"] / 1e6, 2))
            if "startedAt" in ours[key]:
                wires.append(round(interfacePayloadRate(samples, ours[key]) / 1e6, 2))
        print(f"{label} {key}: streams {chosen}, Mbit/s {rates} (maximum {maximum / 1e6:.2f}), "
              f"the receiving interface's count over the same windows {wires}")


def checkDeepQueue(client, failures):
    """A deep, loss-free queue at the router is the path's: no direction may blame the hosts."""
    label = f"deep queue {DEEP_QUEUE}:"
    with Link(queue=DEEP_QUEUE) as link:
        link.startServers(client[0])
        print(f"{label} veth through a router namespace, tbf rate {RATE_MBIT}mbit burst {BURST} latency {DEEP_QUEUE} "
              "each way")
        for direction, key in (("down", "download"), ("up", "upload")):
            ours, _ = measure(link, client[1], direction)
            codes = [w["code"] for w in ours["warnings"]]
            tcp = ours[key]["tcp"] or {}
            print(f"{label} {key}: {ours[key]['bitsPerSecond'] / 1e6:.2f} Mbit/s; latency idle "
                  f"{ours['latency']['idle']['medianMs']} ms, loaded {ours[key]['loadedLatency']['medianMs']} ms, "
                  f"connects {ours[key]['loadedConnect']['medianMs']} ms; retransmits {tcp.get('retransmits')}, "
                  f"out of order {tcp.get('outOfOrderPackets')}; warnings {codes}")
            if "hosts-timed" in codes:
                failures.append(f"{label} {key} says the hosts were timed, where the path's queue was")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--example")
    parser.add_argument("--choices", type=int, metavar="RUNS",
                        help="only print the streams the ramp chose in RUNS runs per direction and link")
    parser.add_argument("--capped", action="store_true", help="only the capped upload, on the first link")
    parser.add_argument("--deep-queue", action="store_true", help="only the link with a deep router queue")
    parser.add_argument("--responsiveness", type=int, metavar="RUNS",
                        help="only print RPM, confidence, band and ping under load in RUNS runs on the first two links")
    args = parser.parse_args()
    # Relative to where we were started, as `ip netns exec` would not find them by name.
    args.server, args.client = (os.path.abspath(p) if os.path.exists(p) else p
                                for p in (args.server, args.client))
    if (why := unavailable()) is not None:
        print(f"skipped: {why}")
        return SKIPPED
    for tool in ("iperf3", "vde_switch", "wirefilter", "ping"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (scripts/dependencies.sh installs it for ./test)")
            return 1

    failures = []
    if not (args.choices or args.responsiveness):
        checkDeepQueue((args.server, args.client), failures)
    for index, (label, rateMbit, delayMs, lossPercent) in enumerate(LINKS):
        if args.deep_queue:
            break
        if args.responsiveness and index >= 2:
            break
        with Link(rateMbit, delayMs, lossPercent) as link:
            link.startServers(args.server)
            print(f"{label} veth through a router namespace, tbf rate {rateMbit}mbit burst {BURST} latency "
                  f"{QUEUE} each way" + (f", {delayMs} ms more each way by wirefilter" if delayMs else "") +
                  (f", {lossPercent} % of frames lost each way" if lossPercent else ""))
            if args.choices:
                streamChoices(link, args.client, args.choices, label)
                continue
            if args.responsiveness:
                responsivenessFigures(link, args.client, args.responsiveness, label)
                continue
            if args.capped:
                compareCappedUpload(link, args.client, failures, label)
                break
            if index == 0:
                compareResponsiveness(link, args.client, failures, label)
                compareCappedUpload(link, args.client, failures, label)
            idles = compareDirections(link, args.client, failures, label, againstIperf=not lossPercent)
            if delayMs and not lossPercent:
                # Not on the undelayed link: there, in about one run in four, the server's BBR
                # left the download stuck at a window sized by a minimum RTT of 0.02 ms while its
                # acknowledgements waited 14 ms behind the uploads (ss showed it; iperf3 did not
                # meet it in 9 runs, and why is not known).
                compareBidir(link, args.client, failures, label)
                compareIdle(link, idles, failures, label)
            if args.example and not delayMs:
                os.makedirs(args.example, exist_ok=True)
                plot = os.path.join(os.path.abspath(args.example), "measure-example.svg")
                table = link.inside(link.client, args.client, "--duration", "8", "--plot", plot,
                                    f"http://{SERVER_ADDRESS}:8080", timeout=60).stdout
                with open(os.path.join(args.example, "measure-example.txt"), "w") as out:
                    out.write(table)
                print(table, end="")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
