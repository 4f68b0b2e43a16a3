#!/usr/bin/python3
"""The two floors bench/run divides the service's CPU by, over real loopback sockets: the sender
answers benchClient's downloads with exactly the bytes asked for, fresh, keep-alive; the request
server answers every request and runs one loop per allowed core.

    floorTest.py BUILD_BENCH_DIR     (the directory holding floorSender, floorServer, benchClient)
"""

import os
import socket
import subprocess
import sys
import time
import unittest

BIN = ""
MiB = 1 << 20


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Floor:
    """Starts a floor program on a free loopback port; stops it by PID, also when a test fails."""

    def __init__(self, name, prefix=()):
        self.port = freePort()
        self.process = subprocess.Popen([*prefix, os.path.join(BIN, name), "--port", str(self.port)])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{name} did not start listening")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def readResponse(sock, held=b""):
    """One response: (head, body, bytes past it); the body is Content-Length bytes."""
    while b"\r\n\r\n" not in held:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended inside a head: {held!r}")
        held += chunk
    head, rest = held.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    length = int(fields["Content-Length"])
    while len(rest) < length:
        chunk = sock.recv(4 * MiB)
        if not chunk:
            raise AssertionError("connection ended inside a body")
        rest += chunk
    return lines[0], rest[:length], rest[length:]


def benchClient(port, *args):
    run = subprocess.run([os.path.join(BIN, "benchClient"), "download", "--port", str(port), "--seconds", "1", *args],
                         capture_output=True, text=True, timeout=60)
    line = next(line for line in run.stdout.splitlines() if line.startswith("RESULT"))
    return dict(pair.split("=", 1) for pair in line.split()[1:])


def threadsOf(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


class FloorSender(unittest.TestCase):
    def setUp(self):
        self.floor = Floor("floorSender")
        self.addCleanup(self.floor.stop)

    def testBodiesAreTheLengthAskedForOnOneConnection(self):
        # 3 MiB + 1 spans three full buffers and one byte of a fourth
        sizes = [0, 1, MiB, 3 * MiB + 1, 5]
        with socket.create_connection(("127.0.0.1", self.floor.port), timeout=10) as sock:
            for n in sizes:
                with self.subTest(bytes=n):
                    sock.sendall(f"GET /download?bytes={n} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    status, body, rest = readResponse(sock)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertEqual(len(body), n)
                    self.assertEqual(rest, b"")  # nothing past the body: the next response starts clean

    def testEveryMebibyteIsFresh(self):
        with socket.create_connection(("127.0.0.1", self.floor.port), timeout=10) as sock:
            sock.sendall(f"GET /download?bytes={4 * MiB} HTTP/1.1\r\n\r\n".encode())
            _, body, _ = readResponse(sock)
        blocks = {body[i:i + MiB] for i in range(0, len(body), MiB)}
        self.assertEqual(len(blocks), 4)

    def testServesTheLoadClient(self):
        got = benchClient(self.floor.port, "--conns", "4", "--bytes", str(2 * MiB + 3))
        self.assertGreater(int(got["responses"]), 0)
        self.assertEqual((got["bad"], got["incomplete"], got["connect_failures"]), ("0", "0", "0"))


class FloorServer(unittest.TestCase):
    def testAnswersEveryRequestKeptAlive(self):
        floor = Floor("floorServer")
        self.addCleanup(floor.stop)
        with socket.create_connection(("127.0.0.1", floor.port), timeout=10) as sock:
            for _ in range(3):
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                status, body, rest = readResponse(sock)
                self.assertEqual((status, body, rest), ("HTTP/1.1 200 OK", b"x", b""))
        got = benchClient(floor.port, "--conns", "32", "--bytes", "1", "--target", "/")
        self.assertGreater(int(got["responses"]), 0)
        self.assertEqual((got["bad"], got["incomplete"], got["connect_failures"]), ("0", "0", "0"))

    def testOneLoopPerAllowedCore(self):
        allowed = sorted(os.sched_getaffinity(0))
        for cores in {1, min(2, len(allowed))}:
            with self.subTest(cores=cores):
                cpus = ",".join(str(c) for c in allowed[:cores])
                floor = Floor("floorServer", prefix=("taskset", "-c", cpus))
                self.addCleanup(floor.stop)
                # the loops and main, which waits for them; the loops may still be starting
                deadline = time.monotonic() + 5
                while threadsOf(floor.process.pid) != cores + 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(threadsOf(floor.process.pid), cores + 1)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
