#!/usr/bin/env python3
"""Parsing and arithmetic for bench/run.

bench/run only runs things and records raw figures, one per line: LOAD CONTENDER ROUND KEY VALUE.
The subcommands here turn a tool's output into such lines, and the raw file into the results:

  summarize.py iperf LOAD CONTENDER ROUND JSON... [--bytes sent] [--times TIME...]
                                                    iperf3 -J output of the pairs run at once,
                                                    and `time` of each client (the MC load)
  summarize.py measure LOAD CONTENDER ROUND DIRECTION JSON TIME
                                                    brontavel-measure --json, and `time` of it
  summarize.py wrk LOAD CONTENDER ROUND OUT TIME    wrk --latency output, and `time` of it
  summarize.py gbench LOAD CONTENDER ROUND JSON     Google Benchmark JSON of generatorBenchmark
  summarize.py table RAW [--date ... ]              the Markdown tables

Each ratio is taken round by round (the contenders of one round ran back to back), and shown
as the median with the min and max.
"""

import argparse
import json
import math
import os
import re
import statistics
import sys
from collections import defaultdict


def emit(load, who, rnd, key, value):
    print(load, who, rnd, key, value)


def readTime(name):
    """user, system and real seconds from bash's `time` with TIMEFORMAT='%U %S %R' (its last line)."""
    user, system, real = (float(x) for x in open(name).read().split()[-3:])
    return user, system, real


def emitClientCpu(args, times):
    """The clients' own CPU (summed over clients run at once) and the cores they kept busy."""
    emit(args.load, args.who, args.round, "client_cpu_s", f"{sum(u + s for u, s, _ in times):.3f}")
    cores = [(u + s) / r for u, s, r in times if r > 0]
    emit(args.load, args.who, args.round, "client_cores", f"{sum(cores):.2f}" if len(cores) == len(times) else "nan")


def parseIperf(args):
    received = 0.0
    movedBytes = 0
    side = "sum_sent" if args.bytes == "sent" else "sum_received"
    for name in args.files:
        with open(name) as f:
            end = json.load(f)["end"]
        received += end["sum_received"]["bits_per_second"]
        movedBytes += end[side]["bytes"]
    times = [readTime(name) for name in args.times or []]
    emit(args.load, args.who, args.round, "gbps", f"{received / 1e9:.4f}")
    emit(args.load, args.who, args.round, "bytes", movedBytes)
    if times:
        emitClientCpu(args, times)


def parseMeasure(args):
    """brontavel-measure --json: the body bytes of the loaded direction over the whole run."""
    with open(args.json) as f:
        document = json.load(f)
    if document.get("error"):
        raise SystemExit(f"brontavel-measure reported an error: {document['error']}")
    result = document["download" if args.direction == "down" else "upload"]
    if not result:
        raise SystemExit(f"brontavel-measure's JSON has no {args.direction} result")
    user, system, real = readTime(args.time)
    emit(args.load, args.who, args.round, "bytes", int(result["totalBytes"]))
    emit(args.load, args.who, args.round, "gbps", f"{result['bitsPerSecond'] / 1e9:.4f}")
    emit(args.load, args.who, args.round, "wall", f"{real:.3f}")
    emitClientCpu(args, [(user, system, real)])


def parseWrk(args):
    text = open(args.out).read()
    user, system, real = readTime(args.time)

    def ms(value, unit):
        return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[unit]

    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    out = lambda key, value: emit(args.load, args.who, args.round, key, value)
    out("rps", rps.group(1) if rps else "nan")
    out("p99_ms", f"{ms(*p99.groups()):.3f}" if p99 else "nan")
    out("non2xx", non2xx.group(1) if non2xx else 0)
    out("socket_errors", sum(int(x) for x in errors.groups()) if errors else 0)
    out("client_cores", f"{(user + system) / real:.2f}" if real > 0 else "nan")


def parseGbench(args):
    names = {"generatorFill64KiB": "fill_gbs", "memset64KiB": "memset_gbs"}
    for b in json.load(open(args.json))["benchmarks"]:
        key = names.get(b["name"])
        if key:
            emit(args.load, args.who, args.round, key, f"{b['bytes_per_second'] / 1e9:.3f}")


# --- the table -----------------------------------------------------------------------------------

class Figures:
    """data[(load, contender, key)][round] = value, plus the figures derived from raw ones."""

    def __init__(self, raw):
        self.data = defaultdict(dict)
        self.system = defaultdict(list)
        with open(raw) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 5:
                    continue
                load, who, rnd, key, value = parts
                if load == "system":
                    self.system[key].append(value)
                    continue
                try:
                    v = float(value)
                except ValueError:
                    v = math.nan
                self.data[(load, who, key)][int(rnd)] = v
        self.hz = float(self.system["clk_tck"][0]) if self.system["clk_tck"] else 100.0
        self.derive()

    def derive(self):
        for (load, who, key) in list(self.data):
            if key != "server_ticks":
                continue
            ticks = self.data[(load, who, "server_ticks")]
            span = self.data.get((load, who, "span_ns"), {})
            gbps = self.data.get((load, who, "gbps"), {})
            wall = self.data.get((load, who, "wall"), {})
            sent = self.data.get((load, who, "bytes"), {})
            for r, t in ticks.items():
                seconds = t / self.hz
                if span.get(r):
                    self.data[(load, who, "server_cores")][r] = seconds / (span[r] / 1e9)
                # bytes moved: iperf3 reports them; benchClient's rate times its own wall time
                moved = sent.get(r)
                if moved is None and r in gbps and r in wall:
                    moved = gbps[r] * 1e9 / 8 * wall[r]
                if moved and not math.isnan(moved) and moved > 0:
                    self.data[(load, who, "cpu_s_per_gb")][r] = seconds / (moved / 1e9)
        # The client's own CPU per GB it moved (MC: brontavel-measure and iperf3's client)
        for (load, who, key) in list(self.data):
            if key != "client_cpu_s":
                continue
            moved = self.data.get((load, who, "bytes"), {})
            for r, seconds in self.data[(load, who, key)].items():
                b = moved.get(r)
                if b and not math.isnan(b) and b > 0 and not math.isnan(seconds):
                    self.data[(load, who, "client_s_per_gb")][r] = seconds / (b / 1e9)
        # Server CPU per request, for the request loads: requests/s measures the client too
        # when the client or the machine runs out of cores.
        for (load, who, key) in list(self.data):
            if key != "rps":
                continue
            cores = self.data.get((load, who, "server_cores"), {})
            for r, rps in self.data[(load, who, "rps")].items():
                if r in cores and rps and not math.isnan(rps):
                    self.data[(load, who, "server_us_per_request")][r] = cores[r] / rps * 1e6
        for who in {w for (l, w, k) in self.data if l == "M"}:
            before = self.data.get(("M", who, "rss_before_kib"), {})
            after = self.data.get(("M", who, "rss_after_kib"), {})
            held = self.data.get(("M", who, "held"), {})
            for r in held:
                if r in before and r in after and held[r] and not math.isnan(held[r]):
                    self.data[("M", who, "kib_per_conn")][r] = (after[r] - before[r]) / held[r]
        for (load, who, key) in list(self.data):
            if key == "peak_rss_kib":
                self.data[(load, who, "peak_rss_mib")] = {r: v / 1024 for r, v in self.data[(load, who, key)].items()}

    def series(self, load, who, key):
        return self.data.get((load, who, key), {})

    def median(self, load, who, key):
        vals = finite(self.series(load, who, key).values())
        return statistics.median(vals) if vals else None

    def total(self, load, who, key):
        return sum(finite(self.series(load, who, key).values()))


def finite(values):
    return [v for v in values if not math.isnan(v)]


def paired(a, b, scaleB=1.0):
    """Round-by-round ratios a/b, given two {round: value} maps."""
    out = []
    for r in sorted(set(a) & set(b)):
        if not math.isnan(a[r]) and not math.isnan(b[r]) and b[r] * scaleB != 0:
            out.append(a[r] / (b[r] * scaleB))
    return out


def fmt(v, digits=2):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def fmtRatio(rs):
    if not rs:
        return "–"
    med = statistics.median(rs)
    if len(rs) == 1:
        return f"{med:.2f}"
    return f"{med:.2f} ({min(rs):.2f}–{max(rs):.2f})"


class Table:
    def __init__(self, figures):
        self.f = figures
        self.rows = []
        self.verdicts = []

    def verdict(self, name, ratios, target, atLeast):
        """Records a verdict on the median of the pair-by-pair ratios; returns the word for the row."""
        if not ratios:
            self.verdicts.append(f"| {name} | not measured | – |")
            return "–"
        med = statistics.median(ratios)
        ok = med >= target if atLeast else med <= target
        word = "holds" if ok else "**missed**"
        self.verdicts.append(f"| {name} | {word} | {fmtRatio(ratios)} over {len(ratios)} round(s) |")
        return word

    def row(self, label, b, i, n, ri, rn, target="–", mark="–", digits=2):
        self.rows.append([label, fmt(b, digits), fmt(i, digits), fmt(n, digits), fmtRatio(ri), fmtRatio(rn), target, mark])

    def throughput(self, load, label, target=None, name=None):
        f = self.f
        if not any(f.series(load, who, "gbps") for who in ("brontavel", "iperf3", "nginx")):
            return  # not among the selected loads
        b, i, n = (f.series(load, who, "gbps") for who in ("brontavel", "iperf3", "nginx"))
        ri, rn = paired(b, i), paired(b, n)
        mark, targetText = "–", "–"
        if target is not None:
            targetText = f"≥ {target:.1f} × iperf3"
            mark = self.verdict(f"{name or load} ≥ {target:.1f} × iperf3", ri, target, True)
        self.row(label, f.median(load, "brontavel", "gbps"), f.median(load, "iperf3", "gbps"),
                 f.median(load, "nginx", "gbps"), ri, rn, targetText, mark)

    def cpuPerByte(self, load, name, label, target=None, against="iperf3's sender", key="cpu_s_per_gb"):
        """CPU-seconds per GB (the server's, or with key client_s_per_gb the client's), Brontavel over
        iperf3 round by round; a target is met when the median ratio is at most it."""
        f = self.f
        b, i, n = (f.series(load, who, key) for who in ("brontavel", "iperf3", "nginx"))
        if not b and not i:
            return
        ri, rn = paired(b, i), paired(b, n)
        mark, targetText = "–", "–"
        if target is not None:
            targetText = f"≤ {target:.1f} × iperf3"
            mark = self.verdict(f"{name} ≤ {target:.1f} × {against}", ri, target, False)
        self.row(label, f.median(load, "brontavel", key), f.median(load, "iperf3", key),
                 f.median(load, "nginx", key), ri, rn, targetText, mark, digits=3)

    def requests(self, load, label, suffix):
        f = self.f
        if not f.series(load, "brontavel", "rps"):
            return
        b, n = f.series(load, "brontavel", "rps"), f.series(load, "nginx", "rps")
        rr = paired(b, n)
        mark = self.verdict(f"R {label}{suffix} requests/s ≥ 1.3 × nginx", rr, 1.3, True)
        self.row(f"R {label}{suffix}, 1-byte bodies (requests/s)", f.median(load, "brontavel", "rps"), None,
                 f.median(load, "nginx", "rps"), [], rr, "≥ 1.3 × nginx", mark)
        b, n = f.series(load, "brontavel", "server_us_per_request"), f.series(load, "nginx", "server_us_per_request")
        if b or n:
            ru = paired(b, n)
            mark = self.verdict(f"R {label}{suffix} server CPU per request ≤ 0.6 × nginx", ru, 0.6, False)
            self.row(f"R {label}{suffix}, server CPU per request (µs)", f.median(load, "brontavel", "server_us_per_request"),
                     None, f.median(load, "nginx", "server_us_per_request"), [], ru, "≤ 0.6 × nginx", mark, digits=1)
        b, n = f.series(load, "brontavel", "p99_ms"), f.series(load, "nginx", "p99_ms")
        rp = paired(b, n)
        # Few connections leave a server no batching to hide a slow turn behind: there the
        # tail must be clearly shorter than nginx's; under 256 no longer.
        p99Target = 0.9 if load.startswith("R64") else 1.0
        mark = self.verdict(f"P {label}{suffix} p99 ≤ {p99Target:.1f} × nginx", rp, p99Target, False)
        self.row(f"P {label}{suffix}, p99 latency (ms)", f.median(load, "brontavel", "p99_ms"), None,
                 f.median(load, "nginx", "p99_ms"), [], rp, f"≤ {p99Target:.1f} × nginx", mark, digits=3)


class FloorTable:
    """The service against the floors (bench/README.md, "The floors"): each ratio the median of
    the round-by-round ones, every round's ratio shown, since a target holds on the median."""

    def __init__(self, table):
        self.t = table
        self.rows = []

    def ratio(self, load, key, yardstick, label, target, name=None, digits=3):
        """Brontavel's `key` over the yardstick's, round by round. With a name the verdict joins
        the verdict table; without one it is only marked here (the peers' rows list it already)."""
        f = self.t.f
        b, y = f.series(load, "brontavel", key), f.series(load, yardstick, key)
        if not y:
            return  # the load, or this yardstick, did not run
        rs = paired(b, y)
        if name:
            mark = self.t.verdict(f"{name} ≤ {target:.2f} × the {yardstick.replace('-', ' ')}", rs, target, False)
        else:
            mark = "–" if not rs else ("holds" if statistics.median(rs) <= target else "**missed**")
        rounds = ", ".join(f"{v:.2f}" for v in rs) or "–"
        self.rows.append([label, fmt(f.median(load, "brontavel", key), digits), fmt(f.median(load, yardstick, key), digits),
                          fmtRatio(rs), rounds, f"≤ {target:.2f}", mark])

    def lines(self):
        if not self.rows:
            return []
        return ["", "The service against the floors (Brontavel's figure ÷ the yardstick's, round by round):", "",
                "| ratio | Brontavel | yardstick | ratio, median (min–max) | every round | target | verdict |",
                "| --- | ---: | ---: | ---: | --- | --- | --- |"] + ["| " + " | ".join(r) + " |" for r in self.rows]


def buildTable(args):
    f = Figures(args.raw)
    t = Table(f)
    pinMode = f.system["pin_mode"][0] if f.system["pin_mode"] else "off"
    # with --pin on every load ran pinned under its plain name
    plainNote = ", pinned" if pinMode == "on" else ""

    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        t.throughput("D1" + suffix, f"D1 download, 1 connection, 1 GiB bodies{note} (Gbit/s)", 1.0, "D1" + note)
        t.cpuPerByte("D1" + suffix, "C1" + note, f"C1 server CPU-seconds per GB sent in D1{note}", 0.9)
    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        # both D8 verdicts are kept; with --pin both the pinned one is the target that counts
        counts = " (the pinned one counts)" if pinMode == "both" and not suffix else ""
        t.throughput("D8" + suffix, f"D8 download, 8 connections{note} (Gbit/s)", 1.0, "D8" + note + counts)
        t.cpuPerByte("D8" + suffix, "D8 server CPU per GB sent" + note, f"server CPU-seconds per GB sent in D8{note}", 0.9,
                     "the eight iperf3 senders")
    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        u1 = "U1" + suffix
        t.throughput(u1, f"U1 upload, 1 connection, 64 MiB bodies{note} (Gbit/s)", 1.0, "U1" + note)
        t.cpuPerByte(u1, "U1 server CPU per GB received" + note, f"server CPU-seconds per GB received in U1{note}", 1.0,
                     "iperf3's receiver")
        if f.series(u1, "nginx-discard", "gbps"):
            b, d = f.series(u1, "brontavel", "gbps"), f.series(u1, "nginx-discard", "gbps")
            t.row(f"U1 against nginx `return 200`{note} (answers before the body is read)", f.median(u1, "brontavel", "gbps"),
                  None, f.median(u1, "nginx-discard", "gbps"), [], paired(b, d))
    t.throughput("U8", f"U8 upload, 8 connections{plainNote} (Gbit/s)")
    if f.series("UC", "brontavel", "gbps"):
        b, i, n = f.series("UC", "brontavel", "gbps"), f.series("U1", "iperf3", "gbps"), f.series("UC", "nginx", "gbps")
        t.row("UC chunked upload, 1 connection, 1 MiB chunks (Gbit/s); iperf3 column: U1's",
              f.median("UC", "brontavel", "gbps"), f.median("U1", "iperf3", "gbps"), f.median("UC", "nginx", "gbps"),
              paired(b, i), paired(b, n))
    for suffix in ("", "-pinned"):
        t.requests("R64" + suffix, "wrk -t4 -c64", suffix and ", pinned" or plainNote)
        t.requests("R256" + suffix, "wrk -t8 -c256", suffix and ", pinned" or plainNote)

    if f.series("M", "brontavel", "kib_per_conn") or f.series("M", "nginx", "kib_per_conn"):
        b, n = f.series("M", "brontavel", "kib_per_conn"), f.series("M", "nginx", "kib_per_conn")
        held = f.median("M", "brontavel", "held") or f.median("M", "nginx", "held") or 0
        rm = paired(b, n)
        mark = t.verdict("M ≤ 0.85 × nginx per idle connection", rm, 0.85, False)
        t.row(f"M resident memory per idle connection, {held:,.0f} held (KiB)", f.median("M", "brontavel", "kib_per_conn"),
              None, f.median("M", "nginx", "kib_per_conn"), [], rm, "≤ 0.85 × nginx", mark)

    if f.series("C", "brontavel", "gbps"):
        b, n = f.series("C", "brontavel", "gbps"), f.series("C", "nginx", "gbps")
        d8 = f.series("D8", "brontavel", "gbps")
        rc = paired(b, d8)
        if not rc and b and finite(d8.values()):
            rc = [v / statistics.median(finite(d8.values())) for v in finite(b.values())]
        incomplete, bad = f.total("C", "brontavel", "incomplete"), f.total("C", "brontavel", "bad")
        failures = f.total("C", "brontavel", "connect_failures")
        mark = t.verdict("C ≥ 0.8 × Brontavel's D8", rc, 0.8, True)
        t.row("C 5,000 connections × 1 MiB bodies (Gbit/s); iperf3 column: C / Brontavel's D8",
              f.median("C", "brontavel", "gbps"), None, f.median("C", "nginx", "gbps"), rc, paired(b, n), "≥ 0.8 × D8", mark)
        word = "holds" if incomplete == 0 and bad == 0 else "**missed**"
        t.verdicts.append(f"| C zero incomplete or bad responses | {word} | {incomplete:.0f} incomplete, {bad:.0f} bad, "
                          f"{failures:.0f} connect failures |")
        if f.series("C", "brontavel", "peak_rss_mib"):
            t.row("C peak resident memory of the server during the load (MiB, VmHWM)",
                  f.median("C", "brontavel", "peak_rss_mib"), None, f.median("C", "nginx", "peak_rss_mib"), [],
                  paired(f.series("C", "brontavel", "peak_rss_mib"), f.series("C", "nginx", "peak_rss_mib")), digits=0)

    if f.series("G", "brontavel", "fill_gbs"):
        fill, mem = f.series("G", "brontavel", "fill_gbs"), f.series("G", "brontavel", "memset_gbs")
        d1 = f.series("D1", "brontavel", "gbps")
        rg = paired(fill, d1, 1 / 8)
        if not rg and finite(d1.values()):
            rg = [v / (statistics.median(finite(d1.values())) / 8) for v in finite(fill.values())]
        mark = t.verdict("G generator fill ≥ 10 × D1 byte rate", rg, 10, True)
        t.row("G generator fill of 64 KiB (GB/s); iperf3 column: fill / D1 byte rate", f.median("G", "brontavel", "fill_gbs"),
              None, None, rg, [], "≥ 10 × D1", mark)
        t.row("G memset of 64 KiB (GB/s), the memory yardstick; iperf3 column: fill / memset",
              f.median("G", "brontavel", "memset_gbs"), None, None, paired(fill, mem), [])

    # MC: the measuring client's own CPU per GB it moved; Brontavel column brontavel-measure,
    # iperf3 column iperf3's client (eight clients summed for 8 streams)
    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        for load, what, against in (("MCD1", "download, 1 stream", "iperf3's client (-R)"),
                                    ("MCD8", "download, 8 streams", "the eight iperf3 clients (-R)"),
                                    ("MCU1", "upload, 1 stream", "iperf3's client")):
            t.cpuPerByte(load + suffix, f"MC {what}{note}",
                         f"MC measuring client CPU-seconds per GB, {what}{note}: brontavel-measure / iperf3 -c", 0.8,
                         against, key="client_s_per_gb")

    floors = FloorTable(t)
    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        floors.ratio("D8" + suffix, "cpu_s_per_gb", "floor-sender",
                     f"service CPU per GB ÷ floor sender, 8 streams{note} (CPU-s per GB)", 1.05, "D8 server CPU per GB sent" + note)
        floors.ratio("D1" + suffix, "cpu_s_per_gb", "floor-sender",
                     f"service CPU per GB ÷ floor sender, 1 stream{note} (CPU-s per GB)", 1.05, "C1" + note)
        floors.ratio("D8" + suffix, "cpu_s_per_gb", "iperf3",
                     f"service CPU per GB ÷ iperf3's senders, 8 streams{note} (CPU-s per GB)", 0.90)
    for suffix, note in (("", plainNote), ("-pinned", ", pinned")):
        for load, label in (("R64", "wrk -t4 -c64"), ("R256", "wrk -t8 -c256")):
            floors.ratio(load + suffix, "server_us_per_request", "floor-server",
                         f"service CPU per request ÷ floor server, {label}{note} (µs)", 1.15,
                         f"R {label}{note} server CPU per request", digits=1)

    out = ["## Benchmark results", ""]
    quick = " (--quick: short runs, one round)" if args.quick == "1" else ""
    pinText = {"off": "nothing pinned",
               "on": f"every load pinned: servers on cores {args.pinned_cores}, clients on {args.client_cores}",
               "both": f"rows marked pinned: servers (the service, the iperf3 server, nginx) on cores "
                       f"{args.pinned_cores}, load clients on {args.client_cores}; the others unpinned"}[pinMode]
    out.append(f"Measured {args.date} on {args.cores} cores, commit {args.commit}, {args.rounds} interleaved round(s)"
               f"{quick}, by `bench/run`; {pinText}. A shared VM: read the ratios, not the absolute figures. "
               "Contender figures are medians over rounds; each ratio is taken within a round "
               "(the contenders ran back to back) and shown as median (min–max).")
    loads = [float(v) for v in f.system["loadavg"]]
    if loads:
        out += ["", f"1-minute load average around the measurements: {min(loads):.1f} to {max(loads):.1f} "
                    f"(median {statistics.median(loads):.1f}) on {args.cores} cores; the contenders' own threads count in it."]
    out += ["", "| metric | Brontavel | iperf3 | nginx | ratio to iperf3 | ratio to nginx | target | verdict |",
            "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |"]
    out += ["| " + " | ".join(r) + " |" for r in t.rows]
    out += floors.lines()
    out += ["", "| target | verdict | ratio, median (min–max) |", "| --- | --- | --- |"]
    out += t.verdicts
    out += ["", "Client and server CPU (cores busy, median over rounds) and client-seen failures:", "",
            "| load | contender | client cores | server cores | bad | incomplete | connect failures | other |",
            "| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |"]
    order = ["D1", "D1-pinned", "D8", "D8-pinned", "U1", "U1-pinned", "U8", "UC", "R64", "R64-pinned", "R256", "R256-pinned",
             "C", "MCD1", "MCD1-pinned", "MCD8", "MCD8-pinned", "MCU1", "MCU1-pinned"]
    pairs = sorted({(l, w) for (l, w, k) in f.data if k in ("client_cores", "server_cores")},
                   key=lambda x: (order.index(x[0]) if x[0] in order else 99, x[1]))
    for load, who in pairs:
        other = [f"{key} {f.total(load, who, key):.0f}" for key in ("non2xx", "socket_errors", "early", "reconnects")
                 if f.total(load, who, key) > 0]
        out.append(f"| {load} | {who} | {fmt(f.median(load, who, 'client_cores'))} | {fmt(f.median(load, who, 'server_cores'))} | "
                   f"{f.total(load, who, 'bad'):.0f} | {f.total(load, who, 'incomplete'):.0f} | "
                   f"{f.total(load, who, 'connect_failures'):.0f} | {', '.join(other) or '–'} |")
    for who in ("brontavel", "nginx"):
        if f.series("M", who, "held"):
            out.append(f"| M | {who} | – | – | – | – | {f.total('M', who, 'failed'):.0f} | "
                       f"{f.total('M', who, 'closed_by_server'):.0f} idle connections closed by the server |")
    out.append("")
    if args.incidents and os.path.exists(args.incidents):
        with open(args.incidents) as inc:
            out += [f"Incident: {line.strip()}" for line in inc]
        out.append("")
    print("\n".join(out))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    for name, fn in (("iperf", parseIperf), ("measure", parseMeasure), ("wrk", parseWrk), ("gbench", parseGbench)):
        s = sub.add_parser(name)
        s.set_defaults(fn=fn)
        s.add_argument("load")
        s.add_argument("who")
        s.add_argument("round")
        if name == "iperf":
            s.add_argument("files", nargs="+")
            s.add_argument("--bytes", choices=("received", "sent"), default="received")
            s.add_argument("--times", nargs="+")
        elif name == "measure":
            s.add_argument("direction", choices=("down", "up"))
            s.add_argument("json")
            s.add_argument("time")
        elif name == "wrk":
            s.add_argument("out")
            s.add_argument("time")
        else:
            s.add_argument("json")
    s = sub.add_parser("table")
    s.set_defaults(fn=buildTable)
    s.add_argument("raw")
    for opt, default in (("--date", ""), ("--cores", ""), ("--commit", ""), ("--rounds", ""), ("--quick", "0"),
                         ("--incidents", ""), ("--pinned-cores", ""), ("--client-cores", "")):
        s.add_argument(opt, default=default)
    args = p.parse_args()
    args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
