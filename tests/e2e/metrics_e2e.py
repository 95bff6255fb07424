"""End-to-end tests of dpserver's /metrics (--metrics-listen), run as
processes and checked with Prometheus' own tools: promtool on the text, and
a Prometheus server that scrapes a running dpserver.

Usage: metrics_e2e.py --dpserver BIN --dpctl BIN --qel BIN --project FILE
                      [--promtool BIN] [--prometheus BIN] CASE
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import qel_e2e
from qel_e2e import INSTANCE, WAIT, Env, Failure, Proc, check  # noqa: F401

DUMP = INSTANCE + ".Action.UpdateRegisters.Data"


def start_server(env, *extra):
    p = Proc([env.opts.dpserver, "--project", env.opts.project, "--listen", env.address,
              "--metrics-listen", "127.0.0.1:0"] + list(extra), "dpserver")
    env.procs.append(p)
    line = p.wait_line("dpserver: metrics at ")
    p.wait_line("dpserver: serving ")
    port = int(re.search(r"127\.0\.0\.1:(\d+)/metrics", line).group(1))
    return p, port


def scrape(port, path="/metrics", timeout=WAIT):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def samples(text):
    """{(name, frozenset of label pairs): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$', line)
        check(m is not None, "sample line: %r" % line)
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def value(found, name, **labels):
    for (n, ls), v in found.items():
        if n == name and set(labels.items()) <= ls:
            return v
    return None


def promtool_ok(env, text):
    r = subprocess.run([env.opts.promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=WAIT)
    check(r.returncode == 0, "promtool check metrics: %s%s" % (r.stdout, r.stderr))


def case_metrics_text_passes_promtool(env):
    """The server's, the connections' and the elements' figures, in a text
    promtool passes; the manager's writes and the missing manager shown."""
    server, port = start_server(env)
    env.start_qel()
    env.dpctl_ok("set", DUMP, "1,0x1005,0xA5F0,0")
    env.wait_values({INSTANCE + ".Register.Readings.Q1.R005": 0xA5F0})
    status, kind, text = scrape(port)
    check(status == 200 and kind.startswith("text/plain; version=0.0.4"), "answer: %r %r" % (status, kind))
    promtool_ok(env, text)
    found = samples(text)
    check(value(found, "dpserver_connection_writes_total", program="PVSS00qel", number="1") > 0,
          "the manager's writes: %s" % text)
    check(value(found, "dpserver_manager_connected", number="1") == 1
          and value(found, "dpserver_manager_connected", number="2") == 0, "managers: %s" % text)
    check(value(found, "dpserver_instance_last_dump_age_seconds", datapoint=INSTANCE) is not None,
          "the dump's age: %s" % text)
    check(value(found, "dpserver_uptime_seconds") > 0, "uptime")
    if has_diagnostics(env.opts.project):
        # The manager writes its figures a second after it starts.
        deadline = time.monotonic() + WAIT
        while value(found, "qel_dumps_total", datapoint="PVSS00qel_1") is None and time.monotonic() < deadline:
            time.sleep(0.2)
            found = samples(scrape(port)[2])
        check(value(found, "qel_dumps_total", datapoint="PVSS00qel_1", element="Diagnostics.Dumps") is not None,
              "the manager's dump count: %r" % sorted(n for (n, _) in found))
    status, _, _ = scrape(port, "/metrics")
    check(status == 200, "again")
    try:
        scrape(port, "/other")
        check(False, "/other answered")
    except urllib.error.HTTPError as e:
        check(e.code == 404, "/other: %d" % e.code)


def case_metrics_elements_pattern(env):
    """A pattern picks the elements, each with its datapoint and element as
    labels; one that matches nothing leaves the server's own figures."""
    server, port = start_server(env, "--metrics-elements", "PVSS00qel_*.heart_beat," + INSTANCE + ".Register.Readings.Q1")
    env.dpctl_ok("set", "PVSS00qel_2.heart_beat", "7")
    env.dpctl_ok("set", INSTANCE + ".Register.Readings.Q1.R005", "0xA5F0")
    _, _, text = scrape(port)
    promtool_ok(env, text)
    found = samples(text)
    check(value(found, "qel_element", datapoint="PVSS00qel_2", element="heart_beat") == 7
          and value(found, "qel_element", datapoint=INSTANCE, element="Register.Readings.Q1.R005") == 0xA5F0,
          "elements: %s" % text)
    server.signal(15)
    server.wait_exit()
    server, port = start_server(env, "--metrics-elements", "NoSuch*")
    server.wait_line("--metrics-elements: NoSuch* stands for no numeric element")
    _, _, text = scrape(port)
    promtool_ok(env, text)
    names = {n for (n, _) in samples(text)}
    check(names and all(n.startswith("dpserver_") for n in names), "only the server's: %r" % names)


def case_metrics_bad_clients_cost_nothing_lasting(env):
    """Garbage is answered 400; clients that send nothing or never read hold
    the metrics threads for their timeout only, and the server's loop not at all."""
    server, port = start_server(env)
    g = socket.create_connection(("127.0.0.1", port))
    g.sendall(b"\x00\xff\xfe GARBAGE\r\n\r\n")
    g.settimeout(WAIT)
    answer = g.recv(4096)
    check(answer == b"" or answer.startswith(b"HTTP/1.1 400"), "garbage: %r" % answer)
    g.close()
    idle = []
    for _ in range(8):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.connect(("127.0.0.1", port))
        idle.append(s)
    # Some ask and never read the answer.
    for s in idle[:4]:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    start = time.monotonic()
    out = env.dpctl_ok("--json", "status")
    check(json.loads(out)["server"]["listeners"] == [env.address], "status while they wait")
    check(time.monotonic() - start < WAIT / 2, "status waited %.1f s" % (time.monotonic() - start))
    status, _, text = scrape(port, timeout=60)
    check(status == 200 and "dpserver_uptime_seconds" in text, "a scrape after them")
    for s in idle:
        s.close()
    status, _, _ = scrape(port)
    check(status == 200, "a scrape after they went")
    server.signal(15)
    check(server.wait_exit() == 0, "dpserver stops with them")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def prometheus_query(port, query):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
    with urllib.request.urlopen(url, timeout=WAIT) as r:
        answer = json.loads(r.read().decode())
    if answer.get("status") != "success" or not answer["data"]["result"]:
        return None
    return float(answer["data"]["result"][0]["value"][1])


def wait_query(port, query, accept, timeout=90):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = prometheus_query(port, query)
        except OSError:
            last = None
        if last is not None and accept(last):
            return last
        time.sleep(0.5)
    raise Failure("%s: %r after %d s" % (query, last, timeout))


SKIPPED = 77


class Skip(Exception):
    pass


def has_diagnostics(project):
    with open(project) as f:
        types = json.load(f)["types"]
    return any("Diagnostics" in t for t in types.values())


def case_prometheus_scrapes_dump_count(env):
    """A real Prometheus scrapes dpserver; the manager's dump count, asked of
    Prometheus' HTTP API, goes up by one with a dump. Skipped for a project
    without the diagnostic elements, where the manager counts nothing."""
    if not has_diagnostics(env.opts.project):
        raise Skip("the project defines no diagnostic elements")
    server, port = start_server(env)
    env.start_qel()
    web = free_port()
    config = os.path.join(env.dir, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: dpserver\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % port)
    prom = Proc([env.opts.prometheus, "--config.file=" + config,
                 "--storage.tsdb.path=" + os.path.join(env.dir, "tsdb"),
                 "--web.listen-address=127.0.0.1:%d" % web], "prometheus")
    env.procs.append(prom)
    query = 'qel_dumps_total{datapoint="PVSS00qel_1",element="Diagnostics.Dumps"}'
    before = wait_query(web, query, lambda v: True)
    check(wait_query(web, 'up{job="dpserver"}', lambda v: v == 1) == 1, "the target is up")
    env.dpctl_ok("set", DUMP, "1,0x1005,0xA5F0,0")
    wait_query(web, query, lambda v: v == before + 1)
    prom.signal(15)
    prom.wait_exit(timeout=60)


def main():
    opts, case = qel_e2e.case_options(globals(), [(("--promtool",), {"default": "/usr/bin/promtool"}),
                                                  (("--prometheus",), {"default": "/usr/bin/prometheus"})])
    env = Env(opts)
    try:
        case(env)
    except Skip as e:
        print("SKIP %s: %s" % (opts.case, e))
        return SKIPPED
    except Failure as e:
        print("FAIL %s: %s" % (opts.case, e))
        for p in env.procs:
            print("--- %s %s\n%s" % (p.name, " ".join(p.args), p.text()[-4000:]))
        return 1
    finally:
        env.close()
    print("PASS %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
