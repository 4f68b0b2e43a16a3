#!/usr/bin/python3
"""brontavel-measure against servers nobody vets: each row a small server on loopback that
misbehaves one way, with the exit status the client must give, an upper bound on how long
its run may take, and a word its error line must hold. The rows run at once, each with its
own server; a last row sends SIGINT to a run stuck on a trickling server.

    hostileServerTest.py --client PATH
"""

import argparse
import json
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

TRICKLE_GAP_S = 5  # one byte of a reply head this often: under the 15 s no-progress rule


def read_head(conn):
    """The request head, or None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        block = conn.recv(65536)
        if not block:
            return None, b""
        data += block
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def content_length(head):
    match = re.search(r"(?im)^content-length:\s*(\d+)", head)
    return int(match.group(1)) if match else 0


def drain(conn, remaining, already):
    remaining -= len(already)
    while remaining > 0:
        block = conn.recv(min(remaining, 1 << 20))
        if not block:
            return False
        remaining -= len(block)
    return True


def send_download(conn, head, extra=b""):
    size = int(re.search(r"bytes=(\d+)", head).group(1))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (size, extra))
    block = b"\0" * (1 << 20)
    while size > 0:
        conn.sendall(block[:min(size, len(block))])
        size -= min(size, len(block))


def trickle(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    while True:
        time.sleep(TRICKLE_GAP_S)
        conn.sendall(b"X")


def trickle_head(conn):
    while (request := read_head(conn))[0] is not None:
        trickle(conn)


def trickle_load(conn):
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if head.startswith("GET ") and "bytes=1 " in head:
            send_download(conn, head)
        else:
            trickle(conn)


def stalled_body(conn):
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if "bytes=1 " in head:
            send_download(conn, head)
            continue
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % int(re.search(r"bytes=(\d+)", head).group(1)) + b"x" * 100000)
        while conn.recv(65536):
            pass
        return


def stop_after_some(conn):
    """Bodies stop after 2 MiB and uploads are no longer read after 1 MiB; connections stay."""
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if head.startswith("POST "):
            length = content_length(head)
            if length > 1 << 20:
                drain(conn, 1 << 20, rest)
                time.sleep(40)  # reads nothing more; the client has gone long before
                return
            if not drain(conn, length, rest):
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nUpload complete")
        elif "bytes=1 " in head:
            send_download(conn, head)
        else:
            size = int(re.search(r"bytes=(\d+)", head).group(1))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"\0" * min(size, 2 << 20))
            while conn.recv(65536):
                pass
            return


def early_refusal(conn):
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if head.startswith("POST "):
            conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            # Closed only once the client has stopped sending, so the 413 is read, not reset.
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
            return
        send_download(conn, head)


def cut_body(conn):
    """Bodies cut by a close after 2 MiB."""
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if "bytes=1 " in head:
            send_download(conn, head)
            continue
        size = int(re.search(r"bytes=(\d+)", head).group(1))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"\0" * min(size, 2 << 20))
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
        return


def early_complete(conn):
    """"Upload complete" as soon as an upload's head is in, its body read afterwards."""
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if not head.startswith("POST "):
            send_download(conn, head)
            continue
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nUpload complete")
        if not drain(conn, content_length(head), rest):
            return


def close_gently(conn, within=30):
    """Ends the connection the way a server that says Connection: close should: no more
    sending, then read until the client closes, so that what it has not yet read is not
    destroyed by a reset (a close with input left unread resets)."""
    conn.shutdown(socket.SHUT_WR)
    conn.settimeout(within)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def close_every(conn):
    request = read_head(conn)
    if request[0] is None:
        return
    head, rest = request
    if head.startswith("POST "):
        if drain(conn, content_length(head), rest):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\nUpload complete")
    else:
        send_download(conn, head, b"Connection: close\r\n")
    close_gently(conn)


INTERIM = b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"


def interim_first(conn):
    """Interim replies before every final one: 100 Continue (unasked) while an upload's body
    is still coming, 102 and 103 before each reply."""
    while (request := read_head(conn))[0] is not None:
        head, rest = request
        if head.startswith("POST "):
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if not drain(conn, content_length(head), rest):
                return
            conn.sendall(INTERIM + b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nUpload complete")
        else:
            conn.sendall(INTERIM)
            send_download(conn, head)


def switching_protocols(conn):
    while (request := read_head(conn))[0] is not None:
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")


def endless_interim(conn):
    """102 Processing, again and again, and never a final reply."""
    if read_head(conn)[0] is not None:
        while True:
            conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
            time.sleep(0.2)


def redirect(conn):
    if read_head(conn)[0] is not None:
        conn.sendall(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.example/speed\r\n"
                     b"Content-Length: 0\r\n\r\n")


def plain_refusal(conn):
    """What a plain HTTP server says to a TLS ClientHello: a 400, at its first bytes."""
    if conn.recv(65536):
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def silent(conn):
    while conn.recv(65536):
        pass


def reset_at_accept(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def paused_together():
    """Download bodies at a steady pace that all pause for 1.5 s at once, 4.5 s after the first
    began: under the stall rule (a quarter of a 10 s phase), inside the counted window."""
    first = []
    lock = threading.Lock()
    pace = 10e6  # bytes a second per connection: flat, so the ramp settles at once

    def behaviour(conn):
        while (request := read_head(conn))[0] is not None:
            head, rest = request
            if "bytes=1 " in head:
                send_download(conn, head)
                continue
            with lock:
                first.append(time.monotonic()) if not first else None
            pause_at = first[0] + 4.5
            size = int(re.search(r"bytes=(\d+)", head).group(1))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            block = b"\0" * (64 << 10)
            due = time.monotonic()
            while size > 0:
                if pause_at is not None and time.monotonic() >= pause_at:
                    time.sleep(max(0.0, pause_at + 1.5 - time.monotonic()))
                    pause_at, due = None, time.monotonic()
                conn.sendall(block[:min(size, len(block))])
                size -= min(size, len(block))
                due += len(block) / pace
                time.sleep(max(0.0, due - time.monotonic()))
    return behaviour


class Server:
    def __init__(self, behaviour):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.behaviour = behaviour
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            self.behaviour(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def url(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}"


# (name, behaviour, client arguments, exit status, most seconds, word in the error line);
# a failed row with --json names the directions whose phase ran but which have no figure, and
# a row may then name fields its JSON must hold.
ROWS = [
    ("trickled head, idle phase", trickle_head, ["--duration", "2"], 1, 26, "phase ended"),
    ("trickled load replies", trickle_load, ["--direction", "down", "--duration", "2"], 1, 12, "passed its checks"),
    ("download bodies that stop", stalled_body, ["--direction", "down", "--duration", "2", "--json"], 1, 12, "stalled",
     ["download"]),
    # Stalled well before the phase's 10 s end, caught inside it (not by the 15 s rule).
    ("download bodies that stop after 2 MiB", stop_after_some, ["--direction", "down", "--json"], 1, 14, "stalled",
     ["download"]),
    ("uploads no longer read after 1 MiB", stop_after_some, ["--direction", "up", "--json"], 1, 14, "stalled",
     ["upload"]),
    ("upload answered at once with 413 and a close", early_refusal, ["--direction", "up", "--duration", "2", "--json"], 1,
     12, "413", ["upload"]),
    ("download bodies cut by a close", cut_body, ["--direction", "down", "--duration", "2", "--json"], 1, 12,
     "shorter than declared", ["download"]),
    ('"Upload complete" before the body', early_complete, ["--direction", "up", "--duration", "2", "--json"], 1, 12,
     "answered before its body", ["upload"]),
    ("Connection: close on every reply", close_every, ["--duration", "2", "--json"], 0, 20, None),
    ("a redirect", redirect, ["--duration", "2"], 1, 6, "(Location: http://elsewhere.example/speed)"),
    # Interim replies are skipped (a bounded number of them); 101 switches to nothing measurable.
    ("interim replies before each reply", interim_first, ["--duration", "2", "--json"], 0, 20, None),
    ("101 Switching Protocols", switching_protocols, ["--duration", "2"], 1, 6, "status 101"),
    ("interim replies without end", endless_interim, ["--duration", "2"], 1, 8, "interim (1xx) replies"),
    ("a silent server", silent, ["--duration", "2"], 1, 22, "15 s"),
    ("a reset at accept", reset_at_accept, ["--duration", "2"], 1, 6, "reset"),
    # Over https:// (the rows with --insecure): the TLS handshake is bounded and named as well.
    ("a silent server, over https", silent, ["--duration", "2", "--insecure"], 1, 22,
     "no byte for 15 s while in the TLS handshake"),
    ("a reset at accept, over https", reset_at_accept, ["--duration", "2", "--insecure"], 1, 6,
     "the TLS handshake with 127.0.0.1 failed"),
    ("plain HTTP where TLS is expected", plain_refusal, ["--duration", "2", "--insecure"], 1, 6,
     "the TLS handshake with 127.0.0.1 failed"),
    # A figure, but not a steady one: the counted window holds a second with nothing in it.
    ("download bodies all paused 1.5 s at once", paused_together(), ["--direction", "down", "--streams", "2", "--json"],
     0, 25, None, [], {"download": {"steady": False}}),
]


def run_row(client, row, outcomes):
    try:
        check_row(client, row, outcomes)
    except Exception as failure:  # a row that breaks is a failed row, never a missing one
        outcomes[row[0]] = (0.0, None, "", [f"{type(failure).__name__}: {failure}"])


def check_row(client, row, outcomes):
    name, behaviour, arguments, status, most, word, *rest = row
    without_figure = rest[0] if rest else []
    expected = rest[1] if len(rest) > 1 else {}
    server = Server(behaviour)
    started = time.monotonic()
    url = server.url("https" if "--insecure" in arguments else "http")
    done = subprocess.run([client, "--quiet", *arguments, url], capture_output=True, text=True,
                          timeout=most + 30)
    took = time.monotonic() - started
    problems = []
    if done.returncode != status:
        problems.append(f"exit {done.returncode}, not {status}")
    if took > most:
        problems.append(f"took {took:.1f} s, more than {most} s")
    if word is not None and word not in done.stderr:
        problems.append(f"the error line lacks {word!r}")
    # Both directions measured: each has its figure. (A body that stops may leave none.)
    if status == 0 and "--json" in arguments and "--direction" not in arguments and done.returncode == 0:
        result = json.loads(done.stdout)
        for key in ("download", "upload"):
            if not result[key] or result[key]["bitsPerSecond"] <= 0:
                problems.append(f"no {key} figure")
    # A phase whose replies were rejected has no figure: none of its rates or byte counts.
    if without_figure:
        result = json.loads(done.stdout)
        for key in without_figure:
            phase = result[key]
            if not phase:
                problems.append(f"no {key} phase in the JSON")
                continue
            shown = {k: phase[k] for k in ("bitsPerSecond", "bytes", "totalBytes") if phase[k] is not None}
            if shown or phase["intervals"] or (phase["tcp"] or {}).get("deliveryRateBitsPerSecond") is not None:
                problems.append(f"{key} figures from rejected replies: {shown}, {len(phase['intervals'])} intervals")
    if expected:
        result = json.loads(done.stdout)
        for key, fields in expected.items():
            for field, value in fields.items():
                if (result.get(key) or {}).get(field) != value:
                    problems.append(f"{key}.{field} is {(result.get(key) or {}).get(field)!r}, not {value!r}")
    outcomes[name] = (took, done.returncode, done.stderr.strip(), problems)


def run_interrupted(client):
    """SIGINT a run that waits on a trickling head: it ends at once, marked cut short."""
    server = Server(trickle_head)
    process = subprocess.Popen([client, "--quiet", "--json", server.url()], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    time.sleep(2)
    signalled = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    took = time.monotonic() - signalled
    problems = []
    if process.returncode != 130:
        problems.append(f"exit {process.returncode}, not 130")
    if took > 1:
        problems.append(f"took {took:.2f} s after SIGINT")
    try:
        if not json.loads(out)["cutShort"]:
            problems.append("not marked cut short")
    except ValueError:
        problems.append("no JSON document")
    return took, process.returncode, err.strip(), problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", required=True)
    args = parser.parse_args()
    outcomes = {}
    threads = [threading.Thread(target=run_row, args=(args.client, row, outcomes)) for row in ROWS]
    for thread in threads:
        thread.start()
    outcomes["SIGINT while a head trickles"] = run_interrupted(args.client)
    for thread in threads:
        thread.join()
    failed = len(outcomes) != len(ROWS) + 1
    for name, (took, code, err, problems) in outcomes.items():
        verdict = "ok" if not problems else "FAILED: " + "; ".join(problems)
        print(f"{name}: exit {code} after {took:.1f} s; {err or '(no error line)'}\n  {verdict}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
