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


def tableFrom(lines):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("system machine 0 clk_tck 100\nsystem machine 0 pin_mode off\n")
        f.write("\n".join(lines) + "\n")
    try:
        run = subprocess.run([sys.executable, os.path.join(HERE, "summarize.py"), "table", f.name, "--rounds", "2"],
                             capture_output=True, text=True, check=True)
        return run.stdout
    finally:
        os.unlink(f.name)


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


class Parsers(unittest.TestCase):
    def parse(self, command, *files):
        run = subprocess.run([sys.executable, os.path.join(HERE, "summarize.py"), command, "R64", "nginx", "3", *files],
                             capture_output=True, text=True, check=True)
        return dict(line.split()[3:5] for line in run.stdout.splitlines())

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
