#!/usr/bin/env python3
"""The 26-instance load through four PVSS00qel managers on four hosts, beside
the same four managers on one host, measured in the same run.

Hosts are network namespaces on one bridge (tests/multihost/netlab.py):
dpserver on one, the managers on four others (a quarter of V2_01 to V2_26
each), the load client (multihost_load) on a sixth; for the one-host figures
all of them run in one namespace and meet on its loopback. Both use TCP with
an auth token. Both layouts run side by side and take turns; in each turn
the load client writes a dump into all 26 instances at once and waits for
every parameter change, round after round. Printed are the parameter
updates per second and the p50/p99 of a round's latency, and their ratios.

usage: sudo python3 bench/multihost_bench.py [--build DIR] [--rounds N]
       (DIR defaults to build/release; needs root for the namespaces)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "multihost"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import netlab  # noqa: E402
from qel_e2e import CONFIG_LINE, Failure, Proc  # noqa: E402
from qel_multihost import MANAGERS, make_project, make_token_file  # noqa: E402

WAIT = 30.0
# The rounds of each layout are run in this many turns, alternating.
CHUNKS = 5


class Setup:
    """dpserver, the four managers and the load client on the given hosts."""

    def __init__(self, lab, bins, project, token_file, server_host, listen, manager_hosts, client_host):
        self.lab, self.bins, self.token_file = lab, bins, token_file
        self.client_host = client_host
        self.procs = []
        server = self._start(server_host, [bins["dpserver"], "--project", project, "--listen", listen,
                                           "--auth-token-file", token_file], "dpserver")
        self.address = server.wait_line("dpserver: serving ", timeout=WAIT).rsplit(" at ", 1)[1]
        for (num, _, first, last), host in zip(MANAGERS, manager_hosts):
            m = self._start(host, [bins["qel"], "-num", str(num), "-event", self.address, "-token_file",
                                   token_file, "-first_ID", "V2_%02d" % first, "-last_ID", "V2_%02d" % last],
                            "PVSS00qel %d" % num)
            m.wait_line(CONFIG_LINE, timeout=WAIT)
        # Heartbeat 1 of every manager: each has read its configuration.
        beats = ["PVSS00qel_%d.heart_beat" % num for num, _, _, _ in MANAGERS]
        for beat in beats:
            for _ in range(int(WAIT * 10)):
                out = self._run([bins["dpctl"], "--server", self.address, "--token-file", token_file, "get", beat])
                if out.split()[-1] == "1":
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError("%s is not 1: the manager did not start" % beat)

    def _start(self, host, args, name):
        p = Proc(self.lab.command(host, args), name)
        self.procs.append(p)
        return p

    def _run(self, args, timeout=WAIT):
        r = subprocess.run(self.lab.command(self.client_host, args), capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (os.path.basename(args[0]), r.returncode, r.stderr,
                                                          self.text()))
        return r.stdout

    def load(self, rounds):
        out = self._run([self.bins["load"], "--server", self.address, "--token-file", self.token_file,
                         "--rounds", str(rounds)], timeout=WAIT + rounds)
        lines = out.splitlines()
        latencies = [float(w) for w in lines[0].split()[1:]]
        words = lines[1].split()
        return latencies, {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}

    def close(self):
        for p in reversed(self.procs):
            p.kill()

    def text(self):
        return "\n".join("--- %s\n%s" % (p.name, p.text()) for p in self.procs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--rounds", type=int, default=500)
    opts = parser.parse_args()
    bins = {"dpserver": "server/dpserver", "dpctl": "tools/dpctl", "qel": "handler/PVSS00qel",
            "load": "bench/multihost_load"}
    bins = {k: os.path.join(opts.build, v) for k, v in bins.items()}
    for path in bins.values():
        if not os.access(path, os.X_OK):
            print("multihost_bench: no %s (build the release preset, or give --build DIR)" % path, file=sys.stderr)
            return 1
    why = netlab.unavailable()
    if why is not None:
        print("multihost_bench: %s" % why, file=sys.stderr)
        return 1
    netlab.sweep_stale()
    workdir = tempfile.mkdtemp(prefix="qel-multihost-bench-")
    project = os.path.join(workdir, "project.json")
    registers = make_project(os.path.join(ROOT, "examples", "project.json"), project)
    token_file = make_token_file(os.path.join(workdir, "token"))
    lab = netlab.Lab()
    results = {}
    setups = []
    try:
        lab.add_host("one", 20)
        lab.add_host("srv", 1)
        lab.add_host("cli", 2)
        for _, host, _, _ in MANAGERS:
            lab.add_host(host, 10 + int(host[1:]))
        layouts = [
            ("one host (loopback)", "one", "tcp:127.0.0.1:0", ["one"] * len(MANAGERS), "one"),
            ("four hosts (bridge)", "srv", "tcp:%s:0" % lab.address("srv"), [h for _, h, _, _ in MANAGERS], "cli"),
        ]
        for label, server_host, listen, manager_hosts, client_host in layouts:
            setups.append((label, Setup(lab, bins, project, token_file, server_host, listen, manager_hosts,
                                        client_host)))
            results[label] = {"latencies": [], "seconds": 0.0, "updates": 0}
        # Both layouts stand side by side and take turns, so a change of
        # the machine's load meets both alike.
        chunk = max(1, opts.rounds // CHUNKS)
        for _ in range(CHUNKS):
            for label, setup in setups:
                latencies, figures = setup.load(chunk)
                r = results[label]
                r["latencies"] += latencies
                r["seconds"] += figures["seconds"]
                r["updates"] += figures["rounds"] * figures["parameters"]
                r["instances"], r["parameters"] = figures["instances"], figures["parameters"]
    except (Failure, RuntimeError, netlab.LabError, subprocess.TimeoutExpired) as e:
        print("multihost_bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        for _, setup in setups:
            setup.close()
        lab.close()
        for f in os.listdir(workdir):
            os.unlink(os.path.join(workdir, f))
        os.rmdir(workdir)

    def percentile(sorted_values, p):
        return sorted_values[min(len(sorted_values) - 1, int(p * (len(sorted_values) - 1) + 0.5))]

    figures = {}
    for label, r in results.items():
        lat = sorted(r["latencies"])
        figures[label] = (r["updates"] / r["seconds"], percentile(lat, 0.5), percentile(lat, 0.99))
    one, four = figures["one host (loopback)"], figures["four hosts (bridge)"]
    any_result = next(iter(results.values()))
    print("multihost: %d instances on %d managers, a dump into every instance at once (%d registers each),"
          " %d rounds of %d parameter updates per layout, in %d turns" %
          (any_result["instances"], len(MANAGERS), len(registers), chunk * CHUNKS, any_result["parameters"],
           CHUNKS))
    print("  %-22s %12s %10s %10s" % ("", "updates/s", "p50 ms", "p99 ms"))
    for label, (ups, p50, p99) in figures.items():
        print("  %-22s %12.0f %10.3f %10.3f" % (label, ups, p50, p99))
    print("  %-22s %11.2fx %9.2fx %9.2fx" % ("four hosts / one host", four[0] / one[0], four[1] / one[1],
                                           four[2] / one[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
