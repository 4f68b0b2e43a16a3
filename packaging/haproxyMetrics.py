"""packaging/haproxy-metrics.cfg checked for packaging/test-tls-front: haproxy's own Prometheus
exporter beside the TLS front, scraped with curl and checked with `promtool check metrics`.
While one slow download is held through the front, the exporter must count one open session on
the front and one on the backend (the recipe's servers, whichever took it); once it is done,
the front's and the backend's response bytes must have grown by the body and little more, and
the TLS handshakes by one."""

import os
import re
import subprocess
import time

FRAGMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "haproxy-metrics.cfg")
SCRAPE = "http://127.0.0.1:8405/metrics"
FRONT, BACKEND = "measure-tls", "brontavel"
BODY = 4 << 20
# Headers, both ways: the counters count the HTTP bytes haproxy relays, not the TLS records.
SLACK = 4096
# HAProxy 2.6's own name, which promtool's lint flags; any other finding fails the check.
KNOWN_LINT = {'haproxy_process_failed_resolutions counter metrics should have "_total" suffix'}
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')


def parse(text):
    samples = {}
    for line in text.splitlines():
        found = SAMPLE.match(line)
        if found:
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', found.group(2) or ""))
            samples[(found.group(1), labels.get("proxy"), labels.get("server"))] = float(found.group(3))
    return samples


def lint(text):
    """promtool's findings, or None when it could not parse the text at all."""
    checked = subprocess.run(("promtool", "check", "metrics"), input=text, capture_output=True, text=True, timeout=30)
    if checked.returncode not in (0, 3):  # 3: it parsed the text and found lint problems
        return None
    return {line.strip() for line in (checked.stdout + checked.stderr).splitlines() if line.strip()}


def check(setup, ca, expect):
    def scrape():
        return setup.curl(SCRAPE).stdout

    text = scrape()
    findings = lint(text)
    expect(findings is not None and findings <= KNOWN_LINT,
           f"promtool check metrics takes the exporter's {len(text.splitlines())} lines "
           f"({sorted(findings - KNOWN_LINT) if findings is not None else 'unparsable'})")
    before = parse(text)

    # Slow enough to be scraped while it is open, bounded all the same.
    download = subprocess.Popen(("ip", "netns", "exec", setup.namespace, "curl", "-sS", "--fail", "--max-time", "60",
                                 "--limit-rate", "1M", "--cacert", ca, "-o", "/dev/null",
                                 f"https://127.0.0.1/download?bytes={BODY}"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1.5)
        during = parse(scrape())
    finally:
        _, error = download.communicate(timeout=90)
    after = parse(scrape())
    expect(download.returncode == 0, f"a slow download through the front ({error.strip()})")
    held = (during.get(("haproxy_frontend_current_sessions", FRONT, None)),
            during.get(("haproxy_backend_current_sessions", BACKEND, None)))
    expect(held == (1, 1), f"one session open on the front and on the backend while it runs ({held})")

    def grew(name, proxy, server=None):
        return after.get((name, proxy, server), 0) - before.get((name, proxy, server), 0)

    for name, proxy in (("haproxy_frontend_bytes_out_total", FRONT), ("haproxy_backend_bytes_out_total", BACKEND)):
        expect(BODY <= grew(name, proxy) <= BODY + SLACK,
               f"{name} of {proxy} grew by the body ({grew(name, proxy):.0f}, body {BODY})")
    counts = (grew("haproxy_frontend_sessions_total", FRONT), grew("haproxy_process_ssl_connections_total", None))
    expect(counts == (1, 1), f"one more session on the front and one more TLS handshake ({counts})")
