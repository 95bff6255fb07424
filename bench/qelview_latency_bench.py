#!/usr/bin/env python3
"""qelview at the largest configuration, measured in Chromium.

26 instances (V2_01 to V2_26), 75 registers of 32 one-bit records each (2400
parameters per instance), dumps of all 75 registers arriving at 10 per
second per instance through dpserver and PVSS00qel. The page shows V2_01;
every dump of V2_01 carries a new value in its first register, and the page
notes when that register's reading cell changes. Reported: the time from
the write of the dump to the change in the page (p50, p99, max), and
qelview's CPU time per update it took in (one update: one register or
parameter change from the server), beside the server's and the manager's.

Usage: python3 bench/qelview_latency_bench.py [--build build/release] [--seconds 20]
(after cmake --preset release && cmake --build --preset release).
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "qelview"))

from qel_e2e import Proc  # noqa: E402
import cdp  # noqa: E402

INSTANCES = 26
REGISTERS = 75
RECORDS = 32
DUMPS_PER_SECOND = 10
CONFIG = "kvQELDefaultConfig"
TYPES = [12, 6, 1, 8]  # uint, bool, int, bit32 in turn: every setter on the road
Q_BASE = 0x1000


def instance(i):
    return "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_%02d" % i


def make_project(build, path):
    leaves = {}
    types = {}
    for r in range(REGISTERS):
        name = "R%03X" % r
        leaves["X.Q1." + name] = ["%d,0,%d,P%d,G%d,1,%d" % (Q_BASE + r, TYPES[f % 4], f, r, f)
                                  for f in range(RECORDS)]
        types[name] = "dyn_text"
    config = {"system": "System1", "types": {"QelConfig": {"X": {"Q1": types}}},
              "datapoints": {CONFIG: {"type": "QelConfig", "values": leaves}}}
    config_path = path + ".config.json"
    with open(config_path, "w") as f:
        json.dump(config, f)
    out = subprocess.run([os.path.join(build, "tools", "qelcheck"), "--project", config_path,
                          "-first_ID", "V2_01", "-last_ID", "V2_%02d" % INSTANCES, "-num", "1",
                          "skeleton", "--merge"], capture_output=True, text=True, check=True)
    with open(path, "w") as f:
        f.write(out.stdout)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=float, default=20)
    opts = parser.parse_args()
    chromium = cdp.find_chromium()
    if chromium is None:
        sys.exit("qelview_latency_bench: no chromium on PATH and no $QELVIEW_CHROMIUM")
    b = lambda *p: os.path.join(opts.build, *p)  # noqa: E731
    work = tempfile.mkdtemp(prefix="qelview-bench-")
    procs = []
    browser = None
    try:
        project = os.path.join(work, "project.json")
        make_project(opts.build, project)
        address = "unix:" + os.path.join(work, "s.sock")
        server = Proc([b("server", "dpserver"), "--project", project, "--listen", address], "dpserver")
        procs.append(server)
        server.wait_line("dpserver: serving ")
        manager = Proc([b("handler", "PVSS00qel"), "-num", "1", "-event", address, "-first_ID", "V2_01",
                        "-last_ID", "V2_%02d" % INSTANCES], "PVSS00qel")
        procs.append(manager)
        manager.wait_line("*** Using QEL Config DP", timeout=60)
        view = Proc([b("tools", "qelview"), "--server", address, "--listen", "127.0.0.1:0",
                     "-first_ID", "V2_01", "-last_ID", "V2_%02d" % INSTANCES], "qelview")
        procs.append(view)
        url = view.wait_line("qelview: serving http://").split()[2]
        view.wait_line("qelview: connected to", timeout=120)
        # Beside the page, a plain client of the server: how much of the
        # time the road through the server and the manager takes.
        watch = Proc([b("tools", "dpctl"), "--server", address, "watch", "--changes-only", "--utc", "--json",
                      instance(1) + ".Register.Readings.Q1.R000"], "dpctl watch")
        procs.append(watch)
        writer = subprocess.Popen([b("tests", "soak_writer"), "--server", address], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        browser = cdp.Browser(chromium)
        page = browser.new_page(url + "?instance=" + instance(1))
        page.wait_for("document.querySelectorAll('section.register').length === %d && window.qelview.updates > 0"
                      % REGISTERS, timeout=60)
        # The reading cell of V2_01's first register: the time of each new text.
        page.evaluate("""(() => { window.seen = [];
          const cell = document.querySelector('section.register .reading');
          new MutationObserver(() => window.seen.push([cell.textContent, performance.timeOrigin + performance.now()]))
            .observe(cell, {childList: true, characterData: true, subtree: true}); })()""")

        sent = {}  # probe value -> wall time of its write, ms
        sent_all = {}
        interval = 1.0 / DUMPS_PER_SECOND
        start = time.monotonic()
        cpu0 = {p.name: cpu_seconds(p.popen.pid) for p in procs if p.name != "dpctl watch"}
        round_ = 0
        dumps = 0
        while time.monotonic() - start < opts.seconds:
            for i in range(1, INSTANCES + 1):
                # Spread the instances over the interval, as units would send.
                due = start + round_ * interval + (i - 1) * interval / INSTANCES
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                probe = 0x10000000 | (round_ << 8) | i
                values = []
                for r in range(REGISTERS):
                    values += [1, Q_BASE + r, probe if r == 0 else (probe * 2654435761 + r) & 0xFFFFFFFF, 0]
                line = "%s.Action.UpdateRegisters.Data %s\n" % (instance(i), ",".join(str(v) for v in values))
                if i == 1:
                    sent[probe] = sent_all[probe] = time.time() * 1000
                writer.stdin.write(line)
                writer.stdin.flush()
                dumps += 1
            round_ += 1
        # Let the last changes arrive.
        time.sleep(1.0)
        cpu1 = {p.name: cpu_seconds(p.popen.pid) for p in procs if p.name != "dpctl watch"}
        elapsed = time.monotonic() - start
        writer.stdin.close()
        writer.wait(30)
        seen = page.evaluate("window.seen")
        applied = page.evaluate("window.qelview")
        latencies = []
        for text, at in seen:
            value = int(text.split()[0], 16) if text.startswith("0x") else None
            if value in sent:
                latencies.append(at - sent.pop(value))
        missed = len(sent)
        client = []
        for line in list(watch.out):
            obj = json.loads(line)
            stamp = datetime.datetime.strptime(obj["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp() * 1000
            value = obj["value"] if isinstance(obj["value"], int) else int(str(obj["value"]), 0)
            if value in sent_all:
                client.append(stamp - sent_all[value])
        updates = dumps * (REGISTERS + REGISTERS * RECORDS)
        print("qelview at the largest configuration: %d instances, %d registers x %d records, "
              "%d dumps/s per instance, %.1f s" % (INSTANCES, REGISTERS, RECORDS, DUMPS_PER_SECOND, elapsed))
        print("dumps written: %d (%d updates into qelview: every register and parameter write)" % (dumps, updates))
        if latencies:
            print("dump write -> changed cell in Chromium: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d dumps seen, %d "
                  "not shown)" % (percentile(latencies, 50), percentile(latencies, 99), max(latencies),
                                  len(latencies), missed))
        if client:
            print("dump write -> register change at a plain client (dpctl watch, ms resolution): p50 %.1f ms, "
                  "p99 %.1f ms" % (percentile(client, 50), percentile(client, 99)))
        print("page: %d state events applied, %.1f ms each on average, %.1f ms at most"
              % (applied["updates"], applied["applyMs"] / max(1, applied["updates"]), applied["maxApplyMs"]))
        for name in ("qelview", "dpserver", "PVSS00qel"):
            if name not in cpu1:
                continue
            used = cpu1[name] - cpu0[name]
            print("%-9s CPU %.2f s (%.0f%% of one core)%s" % (name, used, 100 * used / elapsed,
                  ", %.2f us per update" % (1e6 * used / updates) if name == "qelview" else ""))
        if not latencies:
            print("the page showed none of the dumps")
            return 1
        return 0
    finally:
        if browser is not None:
            browser.close()
        for p in procs:
            p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
