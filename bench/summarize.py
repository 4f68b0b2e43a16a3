#!/usr/bin/env python3
"""Turns bench/run's raw figures into the Markdown results table.

Raw lines: LOAD CONTENDER ROUND KEY VALUE. Each ratio is taken round by round (the two
contenders of one round ran back to back), then the median with the min and max is shown.
"""

import argparse
import math
import os
import statistics
import sys
from collections import defaultdict

p = argparse.ArgumentParser()
p.add_argument("raw")
p.add_argument("--date", default="")
p.add_argument("--cores", default="")
p.add_argument("--commit", default="")
p.add_argument("--rounds", default="")
p.add_argument("--quick", default="0")
p.add_argument("--incidents", default="")
args = p.parse_args()

# data[(load, contender, key)][round] = value
data = defaultdict(dict)
with open(args.raw) as f:
    for line in f:
        parts = line.split()
        if len(parts) != 5:
            continue
        load, who, rnd, key, value = parts
        try:
            v = float(value)
        except ValueError:
            v = math.nan
        data[(load, who, key)][int(rnd)] = v


def series(load, who, key):
    return data.get((load, who, key), {})


def finite(values):
    return [v for v in values if not math.isnan(v)]


def median(load, who, key):
    vals = finite(series(load, who, key).values())
    return statistics.median(vals) if vals else None


def paired(a, b, scale_b=1.0):
    """Round-by-round ratios a/b, given two {round: value} maps."""
    out = []
    for r in sorted(set(a) & set(b)):
        if not math.isnan(a[r]) and not math.isnan(b[r]) and b[r] * scale_b != 0:
            out.append(a[r] / (b[r] * scale_b))
    return out


def fmt(v, digits=2):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def fmt_ratio(rs):
    if not rs:
        return "–"
    med = statistics.median(rs)
    if len(rs) == 1:
        return f"{med:.2f}"
    return f"{med:.2f} ({min(rs):.2f}–{max(rs):.2f})"


rows = []
verdicts = []


def verdict(name, ok, detail):
    if ok is None:
        verdicts.append(f"| {name} | not measured | {detail} |")
        return "–"
    word = "holds" if ok else "**missed**"
    verdicts.append(f"| {name} | {word} | {detail} |")
    return word


def throughput_row(load, label, peer_iperf=True, target=None, digits=2):
    if not any(series(load, who, "gbps") for who in ("brontavel", "iperf3", "nginx")):
        return  # not among the selected loads
    b = series(load, "brontavel", "gbps")
    i = series(load, "iperf3", "gbps")
    n = series(load, "nginx", "gbps")
    ri = paired(b, i) if peer_iperf else []
    rn = paired(b, n)
    mark = "–"
    if target is not None:
        ok = statistics.median(ri) >= target if ri else None
        mark = verdict(f"{load} ≥ {target:.2f} × iperf3", ok,
                       f"median ratio {fmt_ratio(ri)}" if ri else "no pair measured")
    rows.append([label, fmt(median(load, "brontavel", "gbps"), digits),
                 fmt(median(load, "iperf3", "gbps"), digits) if peer_iperf else "–",
                 fmt(median(load, "nginx", "gbps"), digits),
                 fmt_ratio(ri), fmt_ratio(rn),
                 f"≥ {target:.2f} × iperf3" if target is not None else "–", mark])


throughput_row("D1", "D1 download, 1 connection, 1 GiB bodies (Gbit/s)", target=0.90)
throughput_row("D8", "D8 download, 8 connections (Gbit/s)", target=0.90)
throughput_row("U1", "U1 upload, 1 connection, 64 MiB bodies (Gbit/s)", target=0.90)
if series("U1", "nginx-discard", "gbps"):
    b = series("U1", "brontavel", "gbps")
    d = series("U1", "nginx-discard", "gbps")
    rows.append(["U1 against nginx `return 200` (answers before the body is read)",
                 fmt(median("U1", "brontavel", "gbps")), "–",
                 fmt(median("U1", "nginx-discard", "gbps")), "–", fmt_ratio(paired(b, d)), "–", "–"])
throughput_row("U8", "U8 upload, 8 connections (Gbit/s)", target=0.90)
if series("UC", "brontavel", "gbps"):
    b = series("UC", "brontavel", "gbps")
    i = series("U1", "iperf3", "gbps")
    n = series("UC", "nginx", "gbps")
    rows.append(["UC chunked upload, 1 connection, 1 MiB chunks (Gbit/s); iperf3 column: U1's",
                 fmt(median("UC", "brontavel", "gbps")), fmt(median("U1", "iperf3", "gbps")),
                 fmt(median("UC", "nginx", "gbps")), fmt_ratio(paired(b, i)), fmt_ratio(paired(b, n)),
                 "–", "–"])

for load, label in (("R64", "wrk -t4 -c64"), ("R256", "wrk -t8 -c256")):
    if not series(load, "brontavel", "rps"):
        continue
    b, n = series(load, "brontavel", "rps"), series(load, "nginx", "rps")
    rr = paired(b, n)
    ok = statistics.median(rr) >= 1.0 if rr else None
    mark = verdict(f"{load} requests/s ≥ 1.0 × nginx", ok, f"median ratio {fmt_ratio(rr)}")
    rows.append([f"R {label}, 1-byte bodies (requests/s)", fmt(median(load, "brontavel", "rps")), "–",
                 fmt(median(load, "nginx", "rps")), "–", fmt_ratio(rr), "≥ 1.0 × nginx", mark])
    b, n = series(load, "brontavel", "p99_ms"), series(load, "nginx", "p99_ms")
    rp = paired(b, n)
    ok = statistics.median(rp) <= 1.0 if rp else None
    mark = verdict(f"{load} p99 no worse than nginx", ok, f"median ratio {fmt_ratio(rp)}")
    rows.append([f"R {label}, p99 latency (ms)", fmt(median(load, "brontavel", "p99_ms"), 3), "–",
                 fmt(median(load, "nginx", "p99_ms"), 3), "–", fmt_ratio(rp), "≤ 1.0 × nginx", mark])

if series("M", "brontavel", "kib_per_conn") or series("M", "nginx", "kib_per_conn"):
    b, n = series("M", "brontavel", "kib_per_conn"), series("M", "nginx", "kib_per_conn")
    mb = median("M", "brontavel", "kib_per_conn")
    rounds = ", ".join(fmt(v) for _, v in sorted(b.items()))
    mark = verdict("M ≤ 4 KiB per idle connection", mb <= 4.0 if mb is not None else None,
                   f"median {fmt(mb)} KiB; rounds: {rounds or 'none'}")
    rows.append(["M resident memory per idle connection, 10,000 held (KiB)", fmt(mb), "–",
                 fmt(median("M", "nginx", "kib_per_conn")), "–", fmt_ratio(paired(b, n)), "≤ 4 KiB", mark])

if series("C", "brontavel", "gbps"):
    b = series("C", "brontavel", "gbps")
    d8 = series("D8", "brontavel", "gbps")
    n = series("C", "nginx", "gbps")
    rc = paired(b, d8)
    if not rc and b and d8:
        rc = [v / statistics.median(finite(d8.values())) for v in finite(b.values())]
    incomplete = sum(finite(series("C", "brontavel", "incomplete").values()))
    bad = sum(finite(series("C", "brontavel", "bad").values()))
    failures = sum(finite(series("C", "brontavel", "connect_failures").values()))
    ok = (statistics.median(rc) >= 0.8) if rc else None
    mark = verdict("C ≥ 0.8 × D8", ok, f"median C/D8 {fmt_ratio(rc)}")
    rows.append(["C 5,000 connections × 1 MiB bodies (Gbit/s); ratio column: C / Brontavel's D8",
                 fmt(median("C", "brontavel", "gbps")), "–", fmt(median("C", "nginx", "gbps")),
                 fmt_ratio(rc), fmt_ratio(paired(b, n)), "≥ 0.8 × D8", mark])
    mark = verdict("C zero incomplete responses", incomplete == 0 and bad == 0,
                   f"{incomplete:.0f} incomplete, {bad:.0f} bad, {failures:.0f} connect failures")
    if series("C", "brontavel", "peak_rss_mib"):
        rows.append(["C peak resident memory of the server during the load (MiB, VmHWM)",
                     fmt(median("C", "brontavel", "peak_rss_mib"), 0), "–",
                     fmt(median("C", "nginx", "peak_rss_mib"), 0), "–",
                     fmt_ratio(paired(series("C", "brontavel", "peak_rss_mib"), series("C", "nginx", "peak_rss_mib"))),
                     "–", "–"])
    rows.append(["C incomplete + bad responses (all rounds)", f"{incomplete + bad:.0f}", "–",
                 f"{sum(finite(series('C', 'nginx', 'incomplete').values())) + sum(finite(series('C', 'nginx', 'bad').values())):.0f}",
                 "–", "–", "0", mark])

if series("G", "brontavel", "fill_gbs"):
    fill = series("G", "brontavel", "fill_gbs")
    mem = series("G", "brontavel", "memset_gbs")
    d1 = series("D1", "brontavel", "gbps")
    rg = paired(fill, d1, 1 / 8)
    if not rg and d1:
        rg = [v / (statistics.median(finite(d1.values())) / 8) for v in finite(fill.values())]
    ok = statistics.median(rg) >= 10 if rg else None
    mark = verdict("G ≥ 10 × D1 byte rate", ok, f"median fill / D1 {fmt_ratio(rg)}")
    rows.append(["G generator fill of 64 KiB (GB/s); ratio column: fill / D1 byte rate",
                 fmt(median("G", "brontavel", "fill_gbs")), "–", "–", fmt_ratio(rg), "–", "≥ 10 × D1", mark])
    rows.append(["G memset of 64 KiB (GB/s), the memory yardstick", fmt(median("G", "brontavel", "memset_gbs")),
                 "–", "–", fmt_ratio(paired(fill, mem)) + " fill/memset", "–", "–", "–"])

out = []
out.append("## Benchmark results")
out.append("")
quick = " (--quick: short runs, one round)" if args.quick == "1" else ""
out.append(f"Measured {args.date} on {args.cores} cores, commit {args.commit}, {args.rounds} round(s){quick}, "
           "by `bench/run`. A shared VM: read the ratios, not the absolute figures. "
           "Contender figures are medians over rounds; each ratio is taken within a round "
           "(the contenders ran back to back) and shown as median (min–max).")
raw_loads = []
with open(args.raw) as f:
    for line in f:
        parts = line.split()
        if len(parts) == 5 and parts[0] == "system" and parts[3] == "loadavg":
            raw_loads.append(float(parts[4]))
if raw_loads:
    out.append("")
    out.append(f"1-minute load average around the measurements: {min(raw_loads):.1f} to {max(raw_loads):.1f} "
               f"(median {statistics.median(raw_loads):.1f}) on {args.cores} cores; the contenders' own threads count in it.")
out.append("")
out.append("| metric | Brontavel | iperf3 | nginx | ratio to iperf3 | ratio to nginx | target | verdict |")
out.append("| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |")
for r in rows:
    out.append("| " + " | ".join(r) + " |")
out.append("")
out.append("| target | verdict | figures |")
out.append("| --- | --- | --- |")
out.extend(verdicts)
out.append("")

# Sanity: failures seen by the clients, and who was busy (cores = CPU seconds / wall seconds).
out.append("Client and server CPU (cores busy, median over rounds) and client-seen failures:")
out.append("")
out.append("| load | contender | client cores | server cores | bad | incomplete | connect failures | other |")
out.append("| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |")
loads = sorted({(l, w) for (l, w, k) in data if k in ("client_cores", "server_cores")},
               key=lambda x: (["D1", "D8", "U1", "U8", "UC", "R64", "R256", "C"].index(x[0])
                              if x[0] in ["D1", "D8", "U1", "U8", "UC", "R64", "R256", "C"] else 99, x[1]))
for load, who in loads:
    other = []
    for key in ("non2xx", "socket_errors", "early", "reconnects"):
        s = finite(series(load, who, key).values())
        if s and sum(s) > 0:
            other.append(f"{key} {sum(s):.0f}")
    out.append(f"| {load} | {who} | {fmt(median(load, who, 'client_cores'))} | {fmt(median(load, who, 'server_cores'))} | "
               f"{sum(finite(series(load, who, 'bad').values())):.0f} | "
               f"{sum(finite(series(load, who, 'incomplete').values())):.0f} | "
               f"{sum(finite(series(load, who, 'connect_failures').values())):.0f} | {', '.join(other) or '–'} |")
for who in ("brontavel", "nginx"):
    closed = sum(finite(series("M", who, "closed_by_server").values()))
    failed = sum(finite(series("M", who, "failed").values()))
    if series("M", who, "held"):
        out.append(f"| M | {who} | – | – | – | – | {failed:.0f} | {closed:.0f} idle connections closed by the server |")
out.append("")
if args.incidents and os.path.exists(args.incidents):
    with open(args.incidents) as f:
        for line in f:
            out.append(f"Incident: {line.strip()}")
    out.append("")

print("\n".join(out))
missed = [v for v in verdicts if "**missed**" in v]
sys.exit(0)
