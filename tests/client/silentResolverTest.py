#!/usr/bin/python3
"""brontavel-measure against a name server that never answers: a network namespace whose own
resolv.conf (/etc/netns/NAME/resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf)
points at a UDP socket that takes every query and answers none. With the resolver's own
patience at a minute (timeout:30 attempts:2), and at a second (timeout:1 attempts:1, after
which the resolver says "try again"), the run must fail after its own 10 s, say that the
name server did not answer, draw what it waits for, and end within 1 s of Ctrl-C with
status 130. Needs root and
`ip netns`; exits 77 (skipped) without them. The namespace and its directory go, whatever
happens.

    silentResolverTest.py --client PATH
"""

import argparse
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

from namespaces import SKIPPED, makeNamespace, removeNamespace, run, unavailable

NAME = "swallowed.example"  # no hosts file has it: the look-up goes to the name server
SWALLOW = ("import socket\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('127.0.0.1', 53))\n"
           "print('ready', flush=True)\n"
           "while True:\n"
           "    s.recvfrom(4096)\n")


def read_until_quiet(fd, seconds):
    """What the terminal shows within `seconds`."""
    shown = b""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        try:
            shown += os.read(fd, 4096)
        except OSError:
            break
    return shown.decode(errors="replace")


def check_bound(namespace, client, label, problems):
    started = time.monotonic()
    try:
        done = run("ip", "netns", "exec", namespace, client, "--quiet", "--json", f"http://{NAME}:8080",
                   timeout=40, check=False)
    except subprocess.TimeoutExpired:  # killed, with the namespace still to remove
        problems.append(f"{label}: still running after 40 s")
        return
    took = time.monotonic() - started
    print(f"{label}: exit {done.returncode} after {took:.1f} s; {done.stderr.strip()}")
    if done.returncode != 1:
        problems.append(f"{label}: exit {done.returncode}, not 1")
    # The look-up's 10 s, generously; the resolver alone would take 60 s, or 1 s.
    if not 9 <= took <= 16:
        problems.append(f"{label}: took {took:.1f} s")
    if "did not answer" not in done.stderr:
        problems.append(f"{label}: the error does not say that the name server did not answer")


def check_interrupt(namespace, client, problems):
    terminal, other = pty.openpty()  # progress is drawn only on a terminal
    process = subprocess.Popen(["ip", "netns", "exec", namespace, client, f"http://{NAME}:8080"],
                               stdout=subprocess.PIPE, stderr=other, text=True)
    os.close(other)
    try:
        shown = read_until_quiet(terminal, 2)
        signalled = time.monotonic()
        process.send_signal(signal.SIGINT)  # `ip netns exec` became the client: it is its PID
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        took = time.monotonic() - signalled
    finally:
        os.close(terminal)
        process.stdout.close()
    print(f"Ctrl-C: exit {process.returncode} {took:.2f} s after SIGINT; drawn {shown.strip()!r}")
    if process.returncode != 130:
        problems.append(f"Ctrl-C: exit {process.returncode}, not 130")
    if took > 1:
        problems.append(f"Ctrl-C: took {took:.2f} s")
    if "waiting for the name server to resolve " + NAME not in shown:
        problems.append("the progress line does not say what it waits for")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    client = os.path.abspath(args.client)
    if (why := unavailable()) is not None:
        print(f"skipped: {why}")
        return SKIPPED

    namespace = f"bvmN{os.getpid()}"
    directory = f"/etc/netns/{namespace}"
    swallower = None
    problems = []
    try:
        os.makedirs(directory)
        def patience(options):
            with open(f"{directory}/resolv.conf", "w") as conf:
                conf.write(f"nameserver 127.0.0.1\noptions {options}\n")
        patience("timeout:30 attempts:2")
        makeNamespace(namespace)
        swallower = subprocess.Popen(["ip", "netns", "exec", namespace, "/usr/bin/python3", "-c", SWALLOW],
                                     stdout=subprocess.PIPE, text=True)
        if swallower.stdout.readline().strip() != "ready":
            problems.append("the silent name server did not start")
        else:
            check_bound(namespace, client, "unanswered", problems)
            check_interrupt(namespace, client, problems)
            patience("timeout:1 attempts:1")
            check_bound(namespace, client, "unanswered, the resolver giving up at once", problems)
    finally:
        if swallower is not None:
            swallower.kill()
            swallower.wait()
            swallower.stdout.close()
        removeNamespace(namespace)
        shutil.rmtree(directory, ignore_errors=True)
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
