#!/usr/bin/python3
"""Tables of cases for bench/summarize.py: the figures it derives from raw lines, the tools'
output it parses, and the direction of each verdict."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def figuresFrom(lines):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("system machine 0 clk_tck 100\n")
        f.write("\n".join(lines) + "\n")
    try:
        return summarize.Figures(f.name)
    finally:
        os.unlink(f.name)


def tableFrom(lines, pinMode="off"):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(f"system machine 0 clk_tck 100\nsystem machine 0 pin_mode {pinMode}\n")
        f.write("\n".join(lines) + "\n")
    try:
        run = subprocess.run([sys.executable, os.path.join(HERE, "summarize.py"), "table", f.name, "--rounds", "2"],
                             capture_output=True, text=True, check=True)
        return run.stdout
    finally:
        os.unlink(f.name)


def verdictLine(table, name):
    return next(line for line in table.splitlines() if line.startswith(f"| {name}"))


class DerivedFigures(unittest.TestCase):
    def testCpuPerGigabyte(self):
        cases = [
            # raw lines, load, contender, expected CPU-seconds per GB
            (["D1 brontavel 1 gbps 8", "D1 brontavel 1 wall 5", "D1 brontavel 1 server_ticks 250",
              "D1 brontavel 1 span_ns 5000000000"], "D1", "brontavel", 2.5 / 5.0),  # 8 Gbit/s for 5 s = 5 GB
            (["D1 iperf3 1 bytes 2000000000", "D1 iperf3 1 server_ticks 100", "D1 iperf3 1 span_ns 5000000000"],
             "D1", "iperf3", 0.5),
            (["D1 nginx 1 gbps nan", "D1 nginx 1 wall 5", "D1 nginx 1 server_ticks 100"], "D1", "nginx", None),
        ]
        for lines, load, who, expected in cases:
            with self.subTest(who=who):
                got = figuresFrom(lines).series(load, who, "cpu_s_per_gb").get(1)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def testClientCpuPerGigabyte(self):
        cases = [
            # raw lines, expected client CPU-seconds per GB moved
            (["MCD1 brontavel 1 client_cpu_s 1.5", "MCD1 brontavel 1 bytes 5000000000"], 0.3),
            (["MCD1 iperf3 1 client_cpu_s 2.0", "MCD1 iperf3 1 bytes 4000000000", "MCD1 iperf3 1 gbps 16"], 0.5),
            (["MCD1 brontavel 1 client_cpu_s nan", "MCD1 brontavel 1 bytes nan"], None),  # the client failed
            (["MCD1 brontavel 1 client_cpu_s 1.0", "MCD1 brontavel 1 bytes nan"], None),
            (["MCD1 brontavel 1 client_cpu_s 1.0", "MCD1 brontavel 1 bytes 0"], None),
            (["MCD1 brontavel 1 client_cpu_s 1.0"], None),  # no bytes recorded
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                f = figuresFrom(lines)
                who = lines[0].split()[1]
                got = f.series("MCD1", who, "client_s_per_gb").get(1)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def testServerCpuPerRequest(self):
        # 4.5 cores for 5 s at 300,000 requests/s: 15 microseconds of server CPU per request
        f = figuresFrom(["R64 brontavel 1 server_ticks 2250", "R64 brontavel 1 span_ns 5000000000",
                         "R64 brontavel 1 rps 300000", "R64 nginx 1 rps 250000"])
        self.assertAlmostEqual(f.series("R64", "brontavel", "server_us_per_request")[1], 15.0)
        self.assertEqual(f.series("R64", "nginx", "server_us_per_request"), {})

    def testServerCoresAndIdleMemory(self):
        f = figuresFrom(["D1 brontavel 1 server_ticks 450", "D1 brontavel 1 span_ns 5000000000",
                         "M nginx 2 held 5000", "M nginx 2 rss_before_kib 1000", "M nginx 2 rss_after_kib 3500"])
        self.assertAlmostEqual(f.series("D1", "brontavel", "server_cores")[1], 0.9)
        self.assertAlmostEqual(f.series("M", "nginx", "kib_per_conn")[2], 0.5)

    def testRatiosArePairedRoundByRound(self):
        cases = [
            ({1: 2.0, 2: 3.0}, {1: 1.0, 2: 3.0}, [2.0, 1.0]),
            ({1: 2.0, 3: 4.0}, {1: 4.0, 2: 1.0}, [0.5]),  # only rounds both ran
            ({1: float("nan")}, {1: 1.0}, []),
            ({1: 1.0}, {1: 0.0}, []),
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(summarize.paired(a, b), expected)


class Verdicts(unittest.TestCase):
    def verdictLine(self, table, name):
        return next(line for line in table.splitlines() if line.startswith(f"| {name}"))

    def testCpuPerByteHoldsWhenLowerAndThroughputWhenHigher(self):
        def run(gbB, ticksB, gbI, ticksI):
            lines = []
            for r in (1, 2):
                lines += [f"D1 brontavel {r} gbps {gbB}", f"D1 brontavel {r} wall 5", f"D1 brontavel {r} server_ticks {ticksB}",
                          f"D1 brontavel {r} span_ns 5000000000", f"D1 iperf3 {r} gbps {gbI}",
                          f"D1 iperf3 {r} bytes {int(gbI * 1e9 / 8 * 5)}", f"D1 iperf3 {r} server_ticks {ticksI}",
                          f"D1 iperf3 {r} span_ns 5000000000"]
            return tableFrom(lines)

        cases = [
            # Brontavel faster on the same CPU: both hold; slower on the same CPU: both missed
            ((16, 500, 8, 500), "holds", "holds"),
            ((8, 500, 16, 500), "**missed**", "**missed**"),
            ((8, 250, 8, 500), "holds", "holds"),  # same rate, half the CPU: C1 0.5
        ]
        for args, d1, c1 in cases:
            with self.subTest(args=args):
                table = run(*args)
                self.assertIn(f"| {d1} |", self.verdictLine(table, "D1 ≥"))
                self.assertIn(f"| {c1} |", self.verdictLine(table, "C1 ≤"))


    def testCpuTargets(self):
        """Every CPU target is met at a median ratio at or under it and missed above it."""

        def serverCpu(load, who, r, ticks, gigabytes):
            return [f"{load} {who} {r} server_ticks {ticks}", f"{load} {who} {r} span_ns 5000000000",
                    f"{load} {who} {r} bytes {int(gigabytes * 1e9)}", f"{load} {who} {r} gbps 8"]

        def clientCpu(load, who, r, seconds, gigabytes):
            return [f"{load} {who} {r} client_cpu_s {seconds}", f"{load} {who} {r} bytes {int(gigabytes * 1e9)}"]

        def requests(load, who, r, cores, rps):
            return [f"{load} {who} {r} server_ticks {int(cores * 500)}", f"{load} {who} {r} span_ns 5000000000",
                    f"{load} {who} {r} rps {rps}", f"{load} {who} {r} p99_ms 1"]

        cases = [
            # load, figure maker, contender compared, the verdict's name, Brontavel's figure, the other's,
            # expected word
            ("D1", serverCpu, "iperf3", "C1 ≤ 0.9 × iperf3's sender", 85, 100, "holds"),
            ("D1", serverCpu, "iperf3", "C1 ≤ 0.9 × iperf3's sender", 95, 100, "**missed**"),  # held at 1.0
            ("D8", serverCpu, "iperf3", "D8 server CPU per GB sent ≤ 0.9 × the eight iperf3 senders", 90, 100, "holds"),
            ("D8", serverCpu, "iperf3", "D8 server CPU per GB sent ≤ 0.9 × the eight iperf3 senders", 92, 100, "**missed**"),
            ("U1", serverCpu, "iperf3", "U1 server CPU per GB received ≤ 1.0 × iperf3's receiver", 100, 100, "holds"),
            ("U1", serverCpu, "iperf3", "U1 server CPU per GB received ≤ 1.0 × iperf3's receiver", 110, 100, "**missed**"),
            ("MCD1", clientCpu, "iperf3", "MC download, 1 stream ≤ 0.8 × iperf3's client (-R)", 0.7, 1.0, "holds"),
            ("MCD1", clientCpu, "iperf3", "MC download, 1 stream ≤ 0.8 × iperf3's client (-R)", 0.9, 1.0, "**missed**"),
            ("MCD8", clientCpu, "iperf3", "MC download, 8 streams ≤ 0.8 × the eight iperf3 clients (-R)", 4, 5, "holds"),
            ("MCU1", clientCpu, "iperf3", "MC upload, 1 stream ≤ 0.8 × iperf3's client", 1.0, 1.0, "**missed**"),
            ("R64", requests, "nginx", "R wrk -t4 -c64 server CPU per request ≤ 0.6 × nginx", 3, 5, "holds"),
            ("R256", requests, "nginx", "R wrk -t8 -c256 server CPU per request ≤ 0.6 × nginx", 4, 5, "**missed**"),
        ]
        for load, make, other, name, mine, theirs, word in cases:
            with self.subTest(name=name, mine=mine):
                lines = []
                for r in (1, 2):
                    if make is requests:  # the same requests/s: the CPU per request goes with the cores
                        lines += make(load, "brontavel", r, mine, 100000) + make(load, other, r, theirs, 100000)
                    else:  # the same bytes: the CPU per GB goes with the CPU
                        lines += make(load, "brontavel", r, mine, 5) + make(load, other, r, theirs, 5)
                line = self.verdictLine(tableFrom(lines), name + " |")
                self.assertIn(f"| {word} |", line)
                self.assertIn(f"| {mine / theirs:.2f} (", line)

    def testPinnedRowsHaveTheirOwnVerdicts(self):
        lines = []
        for load, seconds in (("MCU1", 0.5), ("MCU1-pinned", 1.5)):
            for r in (1, 2):
                lines += [f"{load} brontavel {r} client_cpu_s {seconds}", f"{load} brontavel {r} bytes 5000000000",
                          f"{load} iperf3 {r} client_cpu_s 1.0", f"{load} iperf3 {r} bytes 5000000000"]
        table = tableFrom(lines, pinMode="both")
        self.assertIn("| holds |", self.verdictLine(table, "MC upload, 1 stream ≤"))
        self.assertIn("| **missed** |", self.verdictLine(table, "MC upload, 1 stream, pinned ≤"))
        row = self.verdictLine(table, "MC measuring client CPU-seconds per GB, upload, 1 stream, pinned")
        self.assertIn("| 0.300 | 0.200 | – | 1.50 (1.50–1.50) | – | ≤ 0.8 × iperf3 | **missed** |", row)


class FloorRows(unittest.TestCase):
    """The service's CPU over the floors' (and iperf3's senders'), round by round."""

    def floorRow(self, table, label):
        return next(line for line in table.splitlines() if line.startswith(f"| {label}"))

    def bytesRun(self, load, who, r, ticks):
        # 5 GB moved in every run: the CPU per GB goes with the ticks
        return [f"{load} {who} {r} server_ticks {ticks}", f"{load} {who} {r} span_ns 5000000000",
                f"{load} {who} {r} bytes 5000000000", f"{load} {who} {r} gbps 8"]

    def requestRun(self, load, who, r, ticks):
        # 100,000 requests/s for 5 s: the CPU per request goes with the ticks
        return [f"{load} {who} {r} server_ticks {ticks}", f"{load} {who} {r} span_ns 5000000000",
                f"{load} {who} {r} rps 100000", f"{load} {who} {r} p99_ms 1"]

    def testVerdictsAndEveryRound(self):
        cases = [
            # load, yardstick, the row's label, the verdict's name (None: only marked in the row),
            # Brontavel's ticks and the yardstick's in rounds 1 and 2, the expected word and rounds
            ("D8", "floor-sender", "service CPU per GB ÷ floor sender, 8 streams",
             "D8 server CPU per GB sent ≤ 1.05 × the floor sender", (105, 105), (100, 100), "holds", "1.05, 1.05"),
            ("D8", "floor-sender", "service CPU per GB ÷ floor sender, 8 streams",
             "D8 server CPU per GB sent ≤ 1.05 × the floor sender", (106, 106), (100, 100), "**missed**", "1.06, 1.06"),
            ("D1", "floor-sender", "service CPU per GB ÷ floor sender, 1 stream",
             "C1 ≤ 1.05 × the floor sender", (105, 100), (100, 100), "holds", "1.05, 1.00"),
            ("D8", "iperf3", "service CPU per GB ÷ iperf3's senders, 8 streams", None, (157, 85), (100, 100),
             "**missed**", "1.57, 0.85"),  # the median 1.21, with the one bad round in view
            ("R64", "floor-server", "service CPU per request ÷ floor server, wrk -t4 -c64",
             "R wrk -t4 -c64 server CPU per request ≤ 1.15 × the floor server", (575, 575), (500, 500), "holds",
             "1.15, 1.15"),
            ("R256", "floor-server", "service CPU per request ÷ floor server, wrk -t8 -c256",
             "R wrk -t8 -c256 server CPU per request ≤ 1.15 × the floor server", (740, 700), (500, 500),
             "**missed**", "1.48, 1.40"),
        ]
        for load, yardstick, label, name, mine, theirs, word, rounds in cases:
            with self.subTest(label=label, mine=mine):
                make = self.requestRun if load.startswith("R") else self.bytesRun
                lines = []
                for r in (1, 2):
                    lines += make(load, "brontavel", r, mine[r - 1]) + make(load, yardstick, r, theirs[r - 1])
                table = tableFrom(lines)
                row = self.floorRow(table, label)
                self.assertIn(f"| {rounds} |", row)
                self.assertTrue(row.endswith(f"| {word} |"), row)
                if name:
                    self.assertIn(f"| {word} |", verdictLine(table, name + " |"))
                else:  # the peers' rows judge it already, once
                    judged = [line for line in table.splitlines() if line.startswith("| D8 server CPU per GB sent ≤")]
                    self.assertEqual(len(judged), 1, judged)

    def testRoundsWithoutTheFloorAreLeftOut(self):
        lines = self.bytesRun("D8", "brontavel", 1, 110) + self.bytesRun("D8", "brontavel", 2, 130)
        lines += self.bytesRun("D8", "floor-sender", 2, 100)
        lines += ["D8 floor-sender 1 gbps nan"]  # its client failed in round 1
        row = self.floorRow(tableFrom(lines), "service CPU per GB ÷ floor sender, 8 streams")
        self.assertIn("| 1.30 | 1.30 | ≤ 1.05 |", row)

    def testNoFloorTableWithoutTheFloors(self):
        table = tableFrom(self.requestRun("R64", "brontavel", 1, 600) + self.requestRun("R64", "nginx", 1, 500))
        self.assertNotIn("floor", table)

    def testPinnedFloorRowsAreTheirOwn(self):
        lines = []
        for load, ticks in (("D8", 100), ("D8-pinned", 130)):
            for r in (1, 2):
                lines += self.bytesRun(load, "brontavel", r, ticks) + self.bytesRun(load, "floor-sender", r, 100)
        table = tableFrom(lines, pinMode="both")
        self.assertIn("| holds |", verdictLine(table, "D8 server CPU per GB sent ≤ 1.05 × the floor sender"))
        self.assertIn("| **missed** |",
                      verdictLine(table, "D8 server CPU per GB sent, pinned ≤ 1.05 × the floor sender"))


class Parsers(unittest.TestCase):
    def parse(self, command, *files, check=True):
        run = subprocess.run([sys.executable, os.path.join(HERE, "summarize.py"), command, "R64", "nginx", "3", *files],
                             capture_output=True, text=True, check=check)
        if not check:
            return run.returncode
        return dict(line.split()[3:5] for line in run.stdout.splitlines())

    def testMeasureTakesTheLoadedDirectionsTotalBytes(self):
        down = '{"download": {"bitsPerSecond": 20000000000, "totalBytes": 5000000000}, "upload": null}'
        up = '{"download": null, "upload": {"bitsPerSecond": 8000000000, "totalBytes": 3000000000}}'
        cases = [
            # JSON, direction, `time` line, expected figures (None: the parse fails, the run counts as nan)
            (down, "down", "0.30 1.20 2.20\n", {"bytes": "5000000000", "client_cpu_s": "1.500", "client_cores": "0.68",
                                                "wall": "2.200", "gbps": "20.0000"}),
            (up, "up", "real\n0.10 1.65 2.25\n", {"bytes": "3000000000", "client_cpu_s": "1.750", "client_cores": "0.78"}),
            (down, "up", "0.1 0.1 1\n", None),  # no upload result
            ('{"download": null, "upload": null, "error": "connection refused"}', "down", "0 0 1\n", None),
            ("", "down", "0 0 1\n", None),  # no JSON at all
        ]
        for document, direction, timeLine, expected in cases:
            with self.subTest(direction=direction, document=document), tempfile.TemporaryDirectory() as d:
                name, time = os.path.join(d, "json"), os.path.join(d, "time")
                with open(name, "w") as f:
                    f.write(document)
                with open(time, "w") as f:
                    f.write(timeLine)
                if expected is None:
                    self.assertNotEqual(self.parse("measure", direction, name, time, check=False), 0)
                    continue
                got = self.parse("measure", direction, name, time)
                for key, value in expected.items():
                    self.assertEqual(got[key], value, key)

    def testIperfClientsTimedBySide(self):
        cases = [
            # --bytes, expected bytes: the received side with -R (the client receives), the sent one without
            ([], "6000000000"),
            (["--bytes", "sent"], "6100000000"),
        ]
        for option, expected in cases:
            with self.subTest(option=option), tempfile.TemporaryDirectory() as d:
                names, times = [], []
                for i, (received, sent) in enumerate(((2000000000, 2050000000), (4000000000, 4050000000))):
                    names.append(os.path.join(d, f"{i}.json"))
                    with open(names[-1], "w") as f:
                        f.write(f'{{"end": {{"sum_received": {{"bits_per_second": 8e9, "bytes": {received}}}, '
                                f'"sum_sent": {{"bits_per_second": 8e9, "bytes": {sent}}}}}}}')
                    times.append(os.path.join(d, f"{i}.time"))
                    with open(times[-1], "w") as f:
                        f.write("0.50 1.00 2.00\n")
                got = self.parse("iperf", *names, *option, "--times", *times)
                self.assertEqual(got["bytes"], expected)
                self.assertEqual(got["gbps"], "16.0000")
                self.assertEqual(got["client_cpu_s"], "3.000")  # two clients, 1.5 s each
                self.assertEqual(got["client_cores"], "1.50")

    def testWrkLatencyUnits(self):
        cases = [("812.00us", "0.812"), ("3.59ms", "3.590"), ("1.20s", "1200.000")]
        for p99, expected in cases:
            with self.subTest(p99=p99), tempfile.TemporaryDirectory() as d:
                out, time = os.path.join(d, "wrk"), os.path.join(d, "time")
                with open(out, "w") as f:
                    f.write(f"  Latency Distribution\n     50%  100.00us\n     99%  {p99}\n"
                            "  100 requests in 5.00s, 1.00KB read\n"
                            "  Socket errors: connect 0, read 2, write 0, timeout 1\n"
                            "Requests/sec:  12345.67\n")
                with open(time, "w") as f:
                    f.write("1.00 1.50 5.00\n")
                got = self.parse("wrk", out, time)
                self.assertEqual(got["p99_ms"], expected)
                self.assertEqual(got["rps"], "12345.67")
                self.assertEqual(got["socket_errors"], "3")
                self.assertEqual(got["client_cores"], "0.50")

    def testIperfPairsAreSummed(self):
        with tempfile.TemporaryDirectory() as d:
            names = []
            for i, (bps, n) in enumerate(((4e9, 2500000000), (6e9, 3750000000))):
                names.append(os.path.join(d, f"{i}.json"))
                with open(names[-1], "w") as f:
                    f.write(f'{{"end": {{"sum_received": {{"bits_per_second": {bps}, "bytes": {n}}}}}}}')
            got = self.parse("iperf", *names)
        self.assertEqual(got["gbps"], "10.0000")
        self.assertEqual(got["bytes"], "6250000000")


if __name__ == "__main__":
    unittest.main()
