#!/usr/bin/env python3
"""End-to-end tests of managers on several hosts, and of what the network
does to them.

Usage: qel_multihost.py --dpserver BIN --dpctl BIN --qel BIN --project FILE [--verbose] CASE

A lab of network namespaces on one bridge (netlab.py) stands in for the
hosts: dpserver on "srv", listening on TCP and admitting only peers that know the
token of its token file; four PVSS00qel on "m1" to "m4",
each with its own manager number and a quarter of the instances V2_01 to
V2_26, each kept running by a supervisor loop as the systemd unit's
Restart=always would; the other party, dpctl, on "cli". Every case first
writes a dump into all 26 instances and checks every decoded parameter.

Needs root (CI runs as root); elsewhere every case is skipped with exit
status 77. Every case is bounded in time and deletes its namespaces, and
the processes in them, however it ends.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netlab  # noqa: E402
from qel_e2e import CONFIG_LINE, EXIT_LINE, Env, Failure, Proc, case_options, check, check_exit_lines  # noqa: E402

SKIP_STATUS = 77
CONFIG_DP = "kvQELDefaultConfig"
INSTANCES = 26
# Manager number, host, first and last instance id: a quarter each.
MANAGERS = [(1, "m1", 1, 7), (2, "m2", 8, 14), (3, "m3", 15, 20), (4, "m4", 21, 26)]
SERVER_HOST, CLIENT_HOST = ("srv", 1), ("cli", 2)
# What a supervisor waits before it starts a manager again (the unit's RestartSec).
RESTART_DELAY = 0.5
# Sanitizer builds start and run several times slower; waits are generous.
WAIT = 30.0
# A manager notices a silent server within 10 s of silence, or 10 s after
# its last unacknowledged write, so at most about 20 s after a partition
# begins; the server drops a silent manager within 6 s (12 s).
MANAGER_NOTICES_WITHIN = 20.0 + 10.0
SERVER_DROPS_WITHIN = 12.0 + 10.0
# A cut the connection survives: what the server sends into it is sent
# again 0.2, 0.6, 1.4 and 3.0 s after the first try, and the try at 3.0 s
# must come after the cut and before the server's 6 s are up.
SHORT_PARTITION = 2.5
TIME_LIMIT = 170  # the whole case; the CTest timeout is a little longer


def instance_name(i):
    return "%s/%sV2_%02d" % (CONFIG_DP.upper(), CONFIG_DP, i)


# --- the configuration: what a dump must decode to -------------------------

class Register:
    """One configuration leaf: its dump record and its parameter records."""

    def __init__(self, leaf, records):
        self.path = "." + leaf.split(".", 1)[1]  # .Q1.R005
        q = re.match(r"^\.Q([0-9A-F])\.R([0-9A-F]{3})$", self.path)
        i2c = re.match(r"^\.I2C_([0-9A-F]{2})\.R([0-9A-F]{2})$", self.path)
        if q:
            self.kind, self.address = 1, int(q.group(1), 16) << 12 | int(q.group(2), 16)
        elif i2c:
            self.kind, self.address = 2, int(i2c.group(1), 16) << 8 | int(i2c.group(2), 16)
        else:
            raise Failure("leaf %s names no register" % leaf)
        self.fields = []
        for record in records:
            f = record.split(",")
            check(len(f) == 7, "record %r has not seven fields" % record)
            self.fields.append((int(f[2]), f[3], f[4], int(f[5]), int(f[6])))

    def decode(self, value):
        """Parameter element (below .Parameter.Readings) -> decoded value."""
        out = {}
        for kind, name, group, count, offset in self.fields:
            mask = 1 if count <= 1 else 0xFFFFFFFF if count >= 32 else (1 << count) - 1
            x = (value >> (offset % 32)) & mask
            if kind == 1:
                out["%s.%s" % (group, name)] = x - (1 << 32) if x & 0x80000000 else x
            elif kind == 6:
                out["%s.%s" % (group, name)] = bool(x & 1)
            elif kind in (8, 12):
                out["%s.%s" % (group, name)] = x
        return out


def dump_value(instance, register, rnd):
    """A different 32-bit value for every instance, register and round."""
    return (0x9E3779B1 * (rnd * 1024 + instance * 16 + register + 1)) & 0xFFFFFFFF


def make_project(example, path):
    """The example project with the instances V2_01 to V2_26 and a heartbeat
    datapoint per manager."""
    with open(example) as f:
        project = json.load(f)
    dps = project["datapoints"]
    instance_type = dps[instance_name(1)]["type"]
    for i in range(1, INSTANCES + 1):
        dps.setdefault(instance_name(i), {"type": instance_type})
    for num, _, _, _ in MANAGERS:
        dps.setdefault("PVSS00qel_%d" % num, {"type": dps["PVSS00qel_1"]["type"]})
    with open(path, "w") as f:
        json.dump(project, f)
    registers = [Register(leaf, records) for leaf, records in sorted(dps[CONFIG_DP]["values"].items())]
    check(registers, "the example configuration has no leaves")
    return registers


def make_token_file(path):
    """A fresh random token in a file only its owner may read; returns the path."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, os.urandom(24).hex().encode() + b"\n")
    os.close(fd)
    return path


# --- the processes -----------------------------------------------------------

class Supervised:
    """A manager that is started again whenever it ends, until stop()."""

    def __init__(self, cluster, num, host, first, last):
        self.num, self.host = num, host
        self.args = cluster.qel_command(host, num, first, last)
        self.lives = []
        self.cond = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            with self.cond:
                if self.stopping:
                    return
                life = Proc(self.args, "PVSS00qel %d (%s) life %d" % (self.num, self.host, len(self.lives) + 1))
                life.ended = None
                self.lives.append(life)
                self.cond.notify_all()
            life.popen.wait()
            for t in life.readers:
                t.join(5)
            with self.cond:
                life.ended = time.monotonic()
                self.cond.notify_all()
                self.cond.wait_for(lambda: self.stopping, RESTART_DELAY)

    def life(self, n, timeout=WAIT):
        """Life n (1 for the first start), once it has begun."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.lives) >= n, timeout):
                raise Failure("PVSS00qel %d was not started a %d. time:\n%s" % (self.num, n, self.text()))
            return self.lives[n - 1]

    def wait_end(self, n, timeout=WAIT):
        """The status of life n once it has ended."""
        life = self.life(n, timeout)
        with self.cond:
            if not self.cond.wait_for(lambda: life.ended is not None, timeout):
                raise Failure("%s did not end in time:\n%s" % (life.name, life.text()))
        return life.popen.returncode

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
            lives = list(self.lives)
        for life in lives:
            life.kill()

    def text(self):
        return "\n".join("--- %s\n%s" % (p.name, p.text()) for p in list(self.lives))


class Cluster(Env):
    """The hosts' processes; files live in the Env's temporary directory."""

    def __init__(self, opts, lab):
        Env.__init__(self, opts)
        self.lab = lab
        self.servers = []
        self.managers = []
        try:
            self.project = os.path.join(self.dir, "project.json")
            self.registers = make_project(opts.project, self.project)
            self.token_file = make_token_file(os.path.join(self.dir, "token"))
            for host, number in (SERVER_HOST, CLIENT_HOST):
                lab.add_host(host, number)
            for num, host, _, _ in MANAGERS:
                lab.add_host(host, 10 + num)
        except BaseException:
            Env.close(self)
            raise
        self.listen = "tcp:%s:0" % lab.address("srv")
        self.address = None

    def start_server(self):
        p = Proc(self.lab.command("srv", [self.opts.dpserver, "--project", self.project, "--listen", self.listen,
                                          "--auth-token-file", self.token_file]),
                 "dpserver %d" % (len(self.servers) + 1))
        self.servers.append(p)
        self.procs.append(p)
        line = p.wait_line("dpserver: serving ")
        self.address = line.rsplit(" at ", 1)[1]
        # A server started again listens where the managers look for it.
        self.listen = self.address
        return p

    @property
    def server(self):
        return self.servers[-1]

    def start_managers(self):
        for num, host, first, last in MANAGERS:
            self.managers.append(Supervised(self, num, host, first, last))
        for m in self.managers:
            self.wait_ready(m, 1)
        for m in self.managers:
            self.wait_values({"PVSS00qel_%d.heart_beat" % m.num: 1}, timeout=WAIT)

    def manager(self, host):
        return next(m for m in self.managers if m.host == host)

    def wait_ready(self, m, n):
        """Life n of the manager has read its configuration."""
        m.life(n).wait_line(CONFIG_LINE, timeout=WAIT)

    def qel_command(self, host, num, first, last, token=True):
        args = [self.opts.qel, "-num", str(num), "-event", self.address,
                "-first_ID", "V2_%02d" % first, "-last_ID", "V2_%02d" % last]
        return self.lab.command(host, args + (["-token_file", self.token_file] if token else []))

    def start_qel(self, host, num, first, last, token=True):
        """An unsupervised manager."""
        p = Proc(self.qel_command(host, num, first, last, token), "PVSS00qel %d (%s)" % (num, host))
        self.procs.append(p)
        return p

    def dpctl(self, *args, server=None, timeout=WAIT):
        """dpctl on the client host, with the token."""
        cmd = self.lab.command("cli", [self.opts.dpctl, "--server", server or self.address, "--token-file",
                                       self.token_file] + list(args))
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def write_dumps(self, instances, rnd):
        """One dump per instance, all at once, each from its own dpctl."""
        errors = []

        def write(i):
            dump = []
            for k, reg in enumerate(self.registers):
                dump += [reg.kind, reg.address, dump_value(i, k, rnd), 0]
            try:
                self.dpctl_ok("set", instance_name(i) + ".Action.UpdateRegisters.Data", ",".join(map(str, dump)))
            except Failure as e:
                errors.append(str(e))

        threads = [threading.Thread(target=write, args=(i,)) for i in instances]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(not errors, "dump writes failed: %s" % errors)

    def expected(self, instances, rnd):
        want = {}
        for i in instances:
            for k, reg in enumerate(self.registers):
                value = dump_value(i, k, rnd)
                want["%s.Register.Readings%s" % (instance_name(i), reg.path)] = value
                for name, decoded in reg.decode(value).items():
                    want["%s.Parameter.Readings.%s" % (instance_name(i), name)] = decoded
        return want

    def check_round(self, instances, rnd):
        self.write_dumps(instances, rnd)
        self.wait_values(self.expected(instances, rnd), timeout=WAIT)

    def close(self):
        for m in self.managers:
            m.stop()
        Env.close(self)

    def text(self):
        parts = ["--- %s\n%s" % (p.name, p.text()) for p in self.procs]
        return "\n".join(parts + [m.text() for m in self.managers])


def instances_of(*hosts):
    return [i for _, host, first, last in MANAGERS if host in hosts for i in range(first, last + 1)]


ALL = list(range(1, INSTANCES + 1))


def check_undisturbed(c, hosts):
    for host in hosts:
        m = c.manager(host)
        check(len(m.lives) == 1 and m.lives[0].running(), "PVSS00qel on %s was disturbed:\n%s" % (host, m.text()))


def check_no_refusal(c):
    for s in c.servers:
        check(not any("dpserver: refused" in l for l in s.out), "a manager was refused:\n" + s.text())
    for m in c.managers:
        for life in m.lives:
            check(not any(l.startswith("connection to ") and " refused: " in l for l in life.err),
                  "%s was refused:\n%s" % (life.name, life.text()))


# --- cases -----------------------------------------------------------------

def case_all_instances(c):
    c.start_server()
    c.start_managers()
    for rnd in (1, 2):
        c.check_round(ALL, rnd)
    # Four managers from four hosts, each under its own number.
    for num, _, _, _ in MANAGERS:
        check(sum(l.startswith("dpserver: connected manager 8/%d (PVSS00qel" % num) for l in c.server.out) == 1,
              "manager %d did not connect once:\n%s" % (num, c.server.text()))
    check_undisturbed(c, [h for _, h, _, _ in MANAGERS])


def case_long_partition(c):
    c.start_server()
    c.start_managers()
    c.check_round(ALL, 1)
    m2 = c.manager("m2")
    others = ["m1", "m3", "m4"]
    t0 = time.monotonic()
    c.lab.partition("m2")
    # The others decode on; the dumps of m2's instances wait in the server.
    c.write_dumps(ALL, 2)
    c.wait_values(c.expected(instances_of(*others), 2), timeout=WAIT)
    # The server drops the silent manager, so its number is free again...
    drop = c.server.wait_line(lambda l: l.startswith("dpserver: disconnected manager 8/2 (PVSS00qel"),
                              timeout=SERVER_DROPS_WITHIN)
    print("the server dropped manager 2 %.1f s into the partition: %s" % (time.monotonic() - t0, drop))
    # ...and the manager notices the silence too and stops in order.
    check(m2.wait_end(1, timeout=MANAGER_NOTICES_WITHIN) == 0, "status is not 0:\n" + m2.text())
    check(m2.lives[0].ended - t0 <= MANAGER_NOTICES_WITHIN, "noticed only after %.1f s" % (m2.lives[0].ended - t0))
    check_exit_lines(m2.lives[0], 2)
    print("manager 2 ended %.1f s into the partition" % (m2.lives[0].ended - t0))
    # Started again while the host is still cut off, it finds no server
    # (a bounded connect) and tries again.
    m2.life(2).wait_line(lambda l: l.startswith("no datapoint server at " + c.address) and "timed out" in l,
                         timeout=WAIT, stream="err")
    c.lab.heal("m2")
    c.wait_ready(m2, 2)
    # The restarted manager unpacks the dumps that stand in its instances...
    c.wait_values(c.expected(ALL, 2), timeout=WAIT)
    # ...and decodes the next ones, as do the others.
    c.check_round(ALL, 3)
    check(len(m2.lives) == 2 and m2.lives[1].running(), "PVSS00qel 2 did not stay up:\n" + m2.text())
    check_undisturbed(c, others)
    check_no_refusal(c)


def case_short_partition(c):
    c.start_server()
    c.start_managers()
    c.check_round(ALL, 1)
    c.lab.partition("m2")
    t0 = time.monotonic()
    # Into the cut: the server's hotlinks to manager 2 wait for the link.
    c.write_dumps(instances_of("m2"), 2)
    check(time.monotonic() - t0 < SHORT_PARTITION, "the writes took longer than the partition")
    time.sleep(SHORT_PARTITION - (time.monotonic() - t0))
    c.lab.heal("m2")
    c.write_dumps(instances_of("m1", "m3", "m4"), 2)
    # Nothing lost: what the server sent into the cut is delivered after it.
    c.wait_values(c.expected(ALL, 2), timeout=WAIT)
    c.check_round(ALL, 3)
    check_undisturbed(c, [h for _, h, _, _ in MANAGERS])
    check(not any("disconnected manager" in l for l in c.server.out), "a manager was dropped:\n" + c.server.text())
    check_no_refusal(c)


def case_server_restart(c):
    first = c.start_server()
    c.start_managers()
    c.check_round(ALL, 1)
    first.signal(signal.SIGTERM)
    check(first.wait_exit() == 0, "dpserver status is not 0:\n" + first.text())
    for m in c.managers:
        check(m.wait_end(1) == 0, "PVSS00qel %d status is not 0:\n%s" % (m.num, m.text()))
        check_exit_lines(m.lives[0], m.num)
    # Started again by their supervisors, they wait for the server.
    for m in c.managers:
        m.life(2).wait_line(lambda l: l.startswith("no datapoint server at "), stream="err")
    c.start_server()
    for m in c.managers:
        c.wait_ready(m, 2)
    c.check_round(ALL, 2)
    for m in c.managers:
        check(len(m.lives) == 2 and m.lives[1].running(), "PVSS00qel %d did not stay up:\n%s" % (m.num, m.text()))
    check_no_refusal(c)


def case_duplicate_number(c):
    c.start_server()
    c.start_managers()
    c.check_round(ALL, 1)
    c.lab.add_host("m5", 15)
    second = c.start_qel("m5", 2, 8, 14)
    check(second.wait_exit() == 1, "the second manager 2 did not end with status 1:\n" + second.text())
    check(any("refused" in l and "already" in l for l in second.err), "no refusal message:\n" + second.text())
    check(EXIT_LINE not in second.out, "the refused manager ran onExit:\n" + second.text())
    c.server.wait_line(lambda l: l.startswith("dpserver: refused manager 8/2 (PVSS00qel"))
    # A free number from a host on the network, but without the token.
    stranger = c.start_qel("m5", 5, 8, 14, token=False)
    check(stranger.wait_exit() == 1, "a manager without the token was let in:\n" + stranger.text())
    c.server.wait_line(lambda l: l.startswith("dpserver: refused manager 8/5 (PVSS00qel") and "auth" in l)
    c.check_round(ALL, 2)
    check_undisturbed(c, [h for _, h, _, _ in MANAGERS])


# --- main ------------------------------------------------------------------

class TimeLimit(Exception):
    pass


def on_signal(signum, frame):
    raise TimeLimit("ended by signal %d" % signum)


def main():
    opts, case = case_options(globals(), [(("--verbose",), {
        "action": "store_true", "help": "print every process's output also on success"})])
    why = netlab.unavailable()
    if why is not None:
        print("SKIP %s: %s" % (opts.case, why))
        return SKIP_STATUS
    netlab.sweep_stale()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(sig, on_signal)
    signal.alarm(TIME_LIMIT)
    lab = cluster = None
    try:
        lab = netlab.Lab()
        cluster = Cluster(opts, lab)
        case(cluster)
        if opts.verbose:
            print(cluster.text())
    except (Failure, TimeLimit, netlab.LabError) as e:
        print("FAIL %s: %s" % (opts.case, e))
        if cluster is not None:
            print(cluster.text())
        return 1
    finally:
        signal.alarm(0)
        if cluster is not None:
            cluster.close()
        if lab is not None:
            lab.close()
    print("PASS %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
