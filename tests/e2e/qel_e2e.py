#!/usr/bin/env python3
"""End-to-end tests of dpserver, PVSS00qel and dpctl, run as processes.

Usage: qel_e2e.py --dpserver BIN --dpctl BIN --qel BIN --project FILE CASE

Every case runs in its own temporary directory with its own socket, waits
with timeouts for what it expects (never a fixed long sleep), and kills the
processes it started when it ends, whatever happened.
"""

import argparse
import json
import os
import platform
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

INSTANCE = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"
OTHER_INSTANCE = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02"
CONFIG_LINE = "\t*** Using QEL Config DP: kvQELDefaultConfig"
EXIT_LINE = "\tExiting... "
# The manager's uint diagnostic elements, in the example project's order.
MANAGER_DIAGNOSTICS = ["Dumps", "SubscribedDumps", "RecordsUnpacked", "RecordsSkipped", "RegisterWrites",
                       "ParameterWrites", "RefusedWrites", "Retries", "DecodeTimeLast", "DecodeTimeMax"]


def manager_stamp(num):
    """The stamp line of the manager with number `num`."""
    return re.compile(r"^PVSS00qel\(%d\) - \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$" % num)


STAMP = manager_stamp(1)
APILIB_STAMP = re.compile(r"^ApiLib - \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
# Sanitizer builds start and run several times slower; waits are generous.
WAIT = 20.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Proc:
    """A child process whose output lines are collected as they come."""

    def __init__(self, args, name):
        self.name = name
        self.args = args
        self.popen = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, errors="replace", start_new_session=True)
        self.out = []
        self.err = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.popen.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.popen.stderr, self.err), daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self, stream, lines):
        for line in stream:
            with self.cond:
                lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, predicate, timeout=WAIT, stream="out"):
        """The first line of the stream for which predicate holds."""
        lines = self.out if stream == "out" else self.err
        test = predicate if callable(predicate) else (lambda l: predicate in l)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in lines:
                    if test(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.popen.poll() is not None and not any(t.is_alive() for t in self.readers)):
                    raise Failure("%s: no line %r in time; output:\n%s" % (self.name, predicate, self.text()))
                self.cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=WAIT):
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end in time; output:\n%s" % (self.name, self.text()))
        for t in self.readers:
            t.join(5)
        return code

    def running(self):
        return self.popen.poll() is None

    def signal(self, sig):
        if self.running():
            os.kill(self.popen.pid, sig)

    def kill(self):
        if self.running():
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait(10)

    def text(self):
        with self.cond:
            return "\n".join(["[stdout]"] + self.out + ["[stderr]"] + self.err)


class Env:
    def __init__(self, opts):
        self.opts = opts
        self.dir = tempfile.mkdtemp(prefix="qel-e2e-")
        self.address = "unix:" + os.path.join(self.dir, "dpserver.sock")
        self.procs = []

    def close(self):
        for p in self.procs:
            p.kill()
        for root, dirs, files in os.walk(self.dir, topdown=False):
            for f in files:
                os.unlink(os.path.join(root, f))
            for d in dirs:
                os.rmdir(os.path.join(root, d))
        os.rmdir(self.dir)

    def start_server(self, project=None):
        # At debug, as the tests wait for the lines of the clients too.
        p = Proc([self.opts.dpserver, "--project", project or self.opts.project, "--listen", self.address,
                  "--log-level", "debug"], "dpserver")
        self.procs.append(p)
        p.wait_line("dpserver: serving ")
        return p

    def start_qel(self, *extra, num=1, first="V2_01", last="V2_04", wait_ready=True):
        args = [self.opts.qel, "-num", str(num), "-event", self.address]
        if first is not None:
            args += ["-first_ID", first]
        if last is not None:
            args += ["-last_ID", last]
        p = Proc(args + list(extra), "PVSS00qel")
        self.procs.append(p)
        if wait_ready:
            p.wait_line(CONFIG_LINE)
            # Heartbeat 1 goes out in the pass that set up the receivers.
            self.wait_values({"PVSS00qel_%d.heart_beat" % num: 1})
        return p

    def dpctl(self, *args, server=None, timeout=WAIT):
        cmd = [self.opts.dpctl, "--server", server or self.address] + list(args)
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def dpctl_ok(self, *args):
        r = self.dpctl(*args)
        check(r.returncode == 0, "dpctl %s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr))
        return r.stdout

    def get_json(self, names):
        out = self.dpctl_ok("--json", "get", *names)
        values = {}
        for line in out.splitlines():
            obj = json.loads(line)
            values[obj["name"].split(":", 1)[1]] = obj["value"]
        return values

    def wait_values(self, expected, timeout=WAIT):
        """Polls until every element holds its expected value."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.get_json(list(expected))
            if all(got.get(k) == v for k, v in expected.items()):
                return
            if time.monotonic() > deadline:
                wrong = {k: (got.get(k), v) for k, v in expected.items() if got.get(k) != v}
                raise Failure("elements not as expected in time (got, expected): %r" % wrong)
            time.sleep(0.05)


def check_exit_lines(qel, num=1):
    """The stamp line and the tab line of onExit, once, at the end."""
    out = qel.out
    check(out.count(EXIT_LINE) == 1, "%s: expected one exit line; output:\n%s" % (qel.name, qel.text()))
    i = out.index(EXIT_LINE)
    check(i > 0 and manager_stamp(num).match(out[i - 1]),
          "%s: exit line without its stamp line: %r" % (qel.name, out[max(0, i - 1):i + 1]))


def parameters(instance, values):
    return {"%s.Parameter.Readings.%s" % (instance, k): v for k, v in values.items()}


def readings(instance, values):
    return {"%s.Register.Readings.%s" % (instance, k): v for k, v in values.items()}


# --- cases -----------------------------------------------------------------

def case_dump_road(env):
    env.start_server()
    qel = env.start_qel()
    # The receiver's road: a Q and an I2C record, written as 32-bit patterns.
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xFF,0,2,0x0A1F,0x12,0")
    env.wait_values(readings(INSTANCE, {"Q1.R005": 0xFF, "I2C_0A.R1F": 0x12}))
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 0x0F, "Group1.Flag": False, "Group1.Raw": 0xFF,
                                          "Power.Voltage": 0x12, "Power.Overload": False}))
    # The decoder's road: 0xA5F0 gives Param1 95 and Flag true.
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "[1, 4101, 42480, 0]")
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 95, "Group1.Flag": True}))
    # The example dump: every register, every kind of parameter; a record of
    # kind 3 is skipped.
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data",
                 "1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,1,0x2010,0xFFFFFFF6,0,"
                 "2,0x0A1F,0x01640C80,0,2,0x0B02,0x1D,0,3,0x1234,0xDEAD,0")
    env.wait_values(parameters(INSTANCE, {
        "Group1.Param1": 95, "Group1.Flag": True, "Group1.Offset": 5, "Group1.Raw": 0xA5F0,
        "Drive.Speed": 50, "Drive.Torque": 32868, "Drive.Enabled": True,
        "Sensors.Temperature": -10, "Sensors.Alarm": True,
        "Power.Voltage": 3200, "Power.Current": 1600, "Power.Overload": True, "Power.Status": 1,
        "Bus.Ready": True, "Bus.Busy": False, "Bus.Count": 7}))
    # Only the instance that got the dump changed.
    check(env.get_json([OTHER_INSTANCE + ".Parameter.Readings.Group1.Param1"])
          == {OTHER_INSTANCE + ".Parameter.Readings.Group1.Param1": 0}, "another instance was written")
    # The diagnostics, within a second: each of the four instances unpacked
    # its two empty lists at start; this one three dumps of 8 records.
    env.wait_values({INSTANCE + ".State.Diagnostics.Dumps": 4,
                     INSTANCE + ".State.Diagnostics.SubscribedDumps": 1,
                     INSTANCE + ".State.Diagnostics.RecordsUnpacked": 8,
                     INSTANCE + ".State.Diagnostics.RecordsSkipped": 1,
                     OTHER_INSTANCE + ".State.Diagnostics.Dumps": 1,
                     "PVSS00qel_1.Diagnostics.Dumps": 7,
                     "PVSS00qel_1.Diagnostics.SubscribedDumps": 4,
                     "PVSS00qel_1.Diagnostics.RegisterWrites": 8,
                     "PVSS00qel_1.Diagnostics.RefusedWrites": 0}, timeout=WAIT + 2)
    histogram = env.get_json(["PVSS00qel_1.Diagnostics.DecodeTimeHistogram"])
    check(sum(histogram["PVSS00qel_1.Diagnostics.DecodeTimeHistogram"]) == 11,
          "one decode time per list: %r" % histogram)
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())


def case_subscribed_pairs_and_settings(env):
    env.start_server()
    qel = env.start_qel()
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateSubscribedRegisters.Data", "0x1005,0x1230,0x2010,0xFFFFFFFE,7")
    env.wait_values(readings(INSTANCE, {"Q1.R005": 0x1230, "Q2.R010": 0xFFFFFFFE}))
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 0x23, "Group1.Offset": 2, "Group1.Raw": 0x1230,
                                          "Sensors.Temperature": -2, "Sensors.Alarm": True}))
    # A settings write by another party is decoded like a reading.
    env.dpctl_ok("set", INSTANCE + ".Register.Settings.Q1.R006", "0x00018005")
    env.wait_values(parameters(INSTANCE, {"Drive.Speed": 0x8005, "Drive.Torque": 1, "Drive.Enabled": False}))
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())


def case_sigterm_exit(env):
    server = env.start_server()
    qel = env.start_qel()
    qel.signal(signal.SIGTERM)
    check(qel.wait_exit() == 0, "status is not 0:\n" + qel.text())
    check_exit_lines(qel)
    check(STAMP.match(qel.out[0]) and qel.out[1] == CONFIG_LINE, "start lines: %r" % qel.out[:2])
    server.wait_line(lambda l: "disconnected manager 8/1 (PVSS00qel" in l)


def case_server_stop_ends_manager(env):
    server = env.start_server()
    qel = env.start_qel()
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0, "dpserver status is not 0:\n" + server.text())
    check(any("disconnected manager 8/1 (PVSS00qel" in l and "stopping" in l for l in server.out),
          "no disconnection line:\n" + server.text())
    check(server.out[-1] == "dpserver: stopped", "last server line: %r" % server.out[-1:])
    check(qel.wait_exit() == 0, "PVSS00qel status is not 0:\n" + qel.text())
    check_exit_lines(qel)
    check_loss_line(qel, "dpserver is stopping")


def case_server_kill_ends_manager(env):
    server = env.start_server()
    qel = env.start_qel()
    server.signal(signal.SIGKILL)
    server.wait_exit()
    check(qel.wait_exit() == 0, "PVSS00qel status is not 0:\n" + qel.text())
    check_exit_lines(qel)
    check_loss_line(qel, "dpserver closed the connection")


def check_loss_line(qel, reason):
    """One stamped entry that says why the connection was lost."""
    line = "\tEvent connection lost: " + reason
    check(qel.out.count(line) == 1 and APILIB_STAMP.match(qel.out[qel.out.index(line) - 1]),
          "no stamped line %r:\n%s" % (line, qel.text()))


def check_start_failure(qel, line):
    """A start-up failure: status 0, its one line, and no onExit."""
    check(qel.wait_exit() == 0, "status is not 0:\n" + qel.text())
    check(line in qel.out, "no line %r:\n%s" % (line, qel.text()))
    check(EXIT_LINE not in qel.out, "onExit ran:\n" + qel.text())


def case_missing_config(env):
    env.start_server()
    qel = env.start_qel("-qel_config", "NoSuchConfig", wait_ready=False)
    check_start_failure(qel, " QEL Config does not exist, exiting...")


def case_missing_instance(env):
    env.start_server()
    # The project has V2_01 to V2_04; V2_05 is missing.
    qel = env.start_qel(first="V2_03", last="V2_05", wait_ready=False)
    check_start_failure(qel, " Reception DP does not exist, exiting...")


def raw_connection(env):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(env.address[len("unix:"):])
    return s


def closed_by_peer(s, timeout=WAIT):
    s.settimeout(timeout)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def case_bad_frames_close_own_connection(env):
    server = env.start_server()
    qel = env.start_qel()
    cases = [
        ("bad magic", b"XD\x01\x01\x00\x00\x00\x00", "bad frame magic"),
        ("oversized", b"QD\x01\x08" + (16 * 1024 * 1024 + 1).to_bytes(4, "big"), "exceeds the limit"),
        ("unknown type", b"QD\x01\xc8\x00\x00\x00\x00", "unknown frame type 200"),
        ("another protocol", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "bad frame magic"),
    ]
    for what, data, logged in cases:
        s = raw_connection(env)
        s.sendall(data)
        check(closed_by_peer(s), "%s: the server kept the connection" % what)
        s.close()
        server.wait_line(lambda l: "malformed" in l and logged in l)
    # The manager and other clients are served on.
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 95, "Group1.Flag": True}))
    check(sum("malformed" in l for l in server.out) == len(cases), "one line per bad connection:\n" + server.text())


def case_duplicate_manager_refused(env):
    server = env.start_server()
    first = env.start_qel()
    second = env.start_qel(num=1, wait_ready=False)
    code = second.wait_exit()
    check(code != 0, "the second manager 1 was not refused:\n" + second.text())
    check(any("already" in l for l in second.err), "no refusal message:\n" + second.text())
    server.wait_line(lambda l: l.startswith("dpserver: refused manager 8/1 (PVSS00qel"))
    check(first.running(), "the first manager ended:\n" + first.text())
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 95}))


def write_heartbeats_while_running(env, watch):
    """Writes 1, 2, 3, ... into PVSS00qel_1.heart_beat until the watch ends
    (a watch only sees changes made after it has subscribed) or WAIT passes."""
    deadline = time.monotonic() + WAIT
    n = 0
    while watch.running() and time.monotonic() < deadline:
        n += 1
        env.dpctl_ok("set", "PVSS00qel_1.heart_beat", str(n))
        time.sleep(0.05)


def case_dpctl_commands(env):
    env.start_server()
    r = env.dpctl("--help")
    check(r.returncode == 0 and "usage: dpctl" in r.stdout, "--help: %r" % (r,))
    out = env.dpctl_ok("list", "PVSS00qel_*", "kvQELDefaultConfig.X.Q1")
    manager_leaves = lambda n: (["System1:PVSS00qel_%d.heart_beat int" % n] +
                                ["System1:PVSS00qel_%d.Diagnostics.%s uint" % (n, e)
                                 for e in MANAGER_DIAGNOSTICS] +
                                ["System1:PVSS00qel_%d.Diagnostics.DecodeTimeHistogram dyn_uint" % n])
    check(out.splitlines() == manager_leaves(1) + manager_leaves(2) +
          ["System1:kvQELDefaultConfig.X.Q1.R005 dyn_text",
           "System1:kvQELDefaultConfig.X.Q1.R006 dyn_text"], "list: %r" % out)
    out = env.dpctl_ok("get", "kvQELDefaultConfig.X.Q2.R010")
    check(out == 'System1:kvQELDefaultConfig.X.Q2.R010 ["8208,0,1,Temperature,Sensors,32,0",'
          '"8208,0,6,Alarm,Sensors,1,1"]\n', "get: %r" % out)
    reg = INSTANCE + ".Register.Readings.Q1.R005"
    env.dpctl_ok("set", reg, "0xA5F0")
    check(env.dpctl_ok("get", reg) == "System1:%s 0x0000A5F0\n" % reg, "bit32 plain")
    line = json.loads(env.dpctl_ok("--json", "get", reg))
    check(line == {"name": "System1:" + reg, "kind": "bit32", "value": 42480}, "json: %r" % line)
    data = INSTANCE + ".Action.UpdateRegisters.Data"
    env.dpctl_ok("set", data, "1,0x1005,0xA5F0,0")
    check(json.loads(env.dpctl_ok("--json", "get", data))["value"] == [1, 4101, 42480, 0], "dyn json")
    env.dpctl_ok("set", INSTANCE + ".State.WriteError", "true")
    check(env.dpctl_ok("get", INSTANCE + ".State.WriteError").endswith(" true\n"), "bool plain")

    # Errors: nonzero status, one line on standard error, nothing on standard output.
    for args, message in [
        (("get", "NoSuchDp.x"), "unknown element NoSuchDp.x"),
        (("set", "PVSS00qel_1.heart_beat", "12abc"), "is no number"),
        (("set", INSTANCE + ".Parameter.Readings.Bus.Count", "-1"), "does not fit uint"),
        (("set", data, "1,x"), "element 1"),
        (("set", INSTANCE + ".Register", "1"), "is a structure"),
        (("get", "Nothing*"), "no element matches Nothing*"),
    ]:
        r = env.dpctl(*args)
        check(r.returncode != 0 and r.stdout == "" and message in r.stderr and r.stderr.count("\n") == 1,
              "%r: %r" % (args, r))
    r = env.dpctl("get", "PVSS00qel_1.heart_beat", server="unix:" + os.path.join(env.dir, "none.sock"))
    check(r.returncode != 0 and "cannot connect" in r.stderr and r.stderr.count("\n") == 1, "no server: %r" % r)

    # get of a name that exists and one that does not: the one printed, the
    # other reported, status 1.
    r = env.dpctl("get", "PVSS00qel_1.heart_beat", "NoSuchDp.x", "PVSS00qel_2.heart_beat")
    check(r.returncode == 1 and r.stderr == "dpctl: unknown element NoSuchDp.x\n"
          and re.match(r"^System1:PVSS00qel_1\.heart_beat \d+\nSystem1:PVSS00qel_2\.heart_beat \d+\n$", r.stdout),
          "get GOOD BAD GOOD: %r" % r)

    # watch: one line per change, also for a write that keeps the value, each
    # with the time it came.
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
    watch = Proc([env.opts.dpctl, "--server", env.address, "watch", "PVSS00qel_*", "--count", "3", "--changes-only"],
                 "watch")
    env.procs.append(watch)
    # The watch subscribes before its first line can appear; keep writing
    # until it has seen three changes.
    write_heartbeats_while_running(env, watch)
    check(watch.wait_exit() == 0, "watch: " + watch.text())
    check(len(watch.out) == 3
          and all(re.match(r"^%s[+-]\d\d:\d\d System1:PVSS00qel_1\.heart_beat \d+$" % stamp, l) for l in watch.out),
          "watch lines: %r" % watch.out)
    values = [int(l.split()[-1]) for l in watch.out]
    check(values == sorted(values) and len(set(values)) == 3, "watch order: %r" % values)
    r = env.dpctl("watch", "PVSS00qel_1.heart_beat", "--timeout", "0.3", "--changes-only")
    check(r.returncode == 0 and r.stdout == "", "quiet watch: %r" % r)
    # Without --changes-only the current values come first, at once; --raw
    # gives the value alone, a text's line end escaped.
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "2500")
    r = env.dpctl("watch", "PVSS00qel_*.heart_beat", "--timeout", "0.3", "--utc")
    check(r.returncode == 0 and re.match(r"^%sZ System1:PVSS00qel_1\.heart_beat 2500\n%sZ System1:PVSS00qel_2\.heart_beat \d+\n$"
                                         % (stamp, stamp), r.stdout), "current values first: %r" % r)
    r = env.dpctl("watch", "PVSS00qel_1.heart_beat", "--timeout", "0.3", "-t")
    check(r.returncode == 0 and r.stdout == "2500\n", "watch --raw: %r" % r)
    r = env.dpctl("--json", "watch", "PVSS00qel_1.heart_beat", "--timeout", "0.3")
    line = json.loads(r.stdout)
    check(r.returncode == 0 and list(line) == ["time", "name", "kind", "value"] and line["value"] == 2500,
          "watch --json: %r" % r)
    r = env.dpctl("watch", "PVSS00qel_1.heart_beat", "--count", "1", "--timeout", "0.3")
    check(r.returncode != 0 and "timed out" in r.stderr, "watch count not reached: %r" % r)


def case_dpctl_status(env):
    """dpctl status: the manager with its figures and heartbeat, the listed
    manager that is not connected, and the instance a dump went to."""
    env.start_server()
    env.start_qel()
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
    env.wait_values({INSTANCE + ".Register.Readings.Q1.R005": 0xA5F0})
    status = json.loads(env.dpctl_ok("--json", "status"))
    check(status["server"]["project"] == env.opts.project and status["server"]["token_required"] is False
          and status["server"]["listeners"] == [env.address], "server: %r" % status["server"])
    managers = [c for c in status["connections"] if c["kind"] == "manager"]
    check(len(managers) == 1, "one manager: %r" % status["connections"])
    m = managers[0]
    check(m["number"] == 1 and m["program"] == "PVSS00qel" and m["writes"] >= 2 and m["hotlinks_sent"] >= 1
          and m["frames_in"] >= 2 and m["bytes_out"] > 0 and 0 <= m["heartbeat_age_seconds"] < 15
          and m["heartbeat_stale"] is False, "manager: %r" % m)
    check([x["number"] for x in status["missing"]] == [2], "missing: %r" % status["missing"])
    ages = {i["datapoint"]: i["last_dump_age_seconds"] for i in status["instances"]}
    check(ages[INSTANCE] is not None and 0 <= ages[INSTANCE] < WAIT
          and ages["KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_02"] is None, "instances: %r" % ages)
    text = env.dpctl_ok("status")
    check(re.search(r"^manager 8/1 +PVSS00qel ", text, re.M) and re.search(r"^manager 2 +MISSING +PVSS00qel_2", text, re.M)
          and "token not required" in text, "text: %s" % text)
    r = env.dpctl("status", "extra")
    check(r.returncode == 2, "an argument: %r" % (r,))


def case_server_log_forms(env):
    """Into a pipe dpserver's lines are bare; into a file each has its time
    and level; for the journal (JOURNAL_STREAM names the stream) the level's
    <N> prefix alone. A client's coming and going shows at debug only."""
    stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d info dpserver: ")

    def run(level, journal):
        path = os.path.join(env.dir, "server.log")
        with open(path, "w") as out:
            st = os.fstat(out.fileno())
            extra = {"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)} if journal else {}
            args = [env.opts.dpserver, "--project", env.opts.project, "--listen", env.address] + level
            p = subprocess.Popen(args, stdout=out, stderr=subprocess.PIPE, env=dict(os.environ, **extra))
            deadline = time.monotonic() + WAIT
            while "dpserver: serving" not in open(path).read() and time.monotonic() < deadline:
                time.sleep(0.05)
            env.dpctl_ok("get", "PVSS00qel_1.heart_beat")
            time.sleep(0.2)  # no line to wait for: the client's lines may be left out
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=WAIT)
        with open(path) as f:
            return f.read().splitlines()

    lines = run([], False)
    check(lines and all(stamp.match(l) for l in lines), "stamped: %r" % lines)
    check(not any("client" in l for l in lines), "no client lines at info: %r" % lines)
    lines = run(["--log-level", "debug"], True)
    check(lines[0].startswith("<6>dpserver: serving ") and lines[-1] == "<6>dpserver: stopped", "journal: %r" % lines)
    check(any(l.startswith("<7>dpserver: connected client 99/") for l in lines)
          and any(l.startswith("<7>dpserver: disconnected client 99/") and l.endswith(": closed by the peer")
                  for l in lines), "client lines at debug: %r" % lines)


def case_bad_project_refused(env):
    path = os.path.join(env.dir, "bad.json")
    with open(path, "w") as f:
        f.write('{ "types": {\n  "T": { "a": "integr" } },\n  "datapoints": {} }\n')
    p = Proc([env.opts.dpserver, "--project", path, "--listen", env.address], "dpserver")
    env.procs.append(p)
    check(p.wait_exit() == 1, "status is not 1:\n" + p.text())
    check(len(p.err) == 1 and p.err[0].startswith("dpserver: %s:2:10: " % path) and "unknown kind" in p.err[0],
          "message: %r" % p.err)
    check(not os.path.exists(env.address[len("unix:"):]), "a socket was made")


def case_command_line_conventions(env):
    """Options anywhere, --version, and the statuses 0 (success), 1 (failure), 2 (usage)."""
    env.start_server()
    version = re.compile(r"^(dpctl|dpserver) \d+\.\d+\.\d+\n$")
    for prog, name in ((env.opts.dpctl, "dpctl"), (env.opts.dpserver, "dpserver")):
        r = subprocess.run([prog, "--version"], capture_output=True, text=True, timeout=WAIT)
        check(r.returncode == 0 and version.match(r.stdout) and r.stdout.startswith(name), "%s --version: %r" % (name, r))
    r = subprocess.run([env.opts.dpserver, "--help"], capture_output=True, text=True, timeout=WAIT)
    check(r.returncode == 0 and r.stdout.startswith("usage: dpserver"), "dpserver --help: %r" % r)

    # The same request with its options before, between and after the words.
    reg = INSTANCE + ".Register.Readings.Q1.R005"
    env.dpctl_ok("set", reg, "0x12")
    expected = env.dpctl_ok("--json", "get", reg)
    for args in (("get", reg, "--json"), ("get", "--json", reg), ("get", reg, "--json", "--server=" + env.address)):
        check(env.dpctl_ok(*args) == expected, "%r: not as with --json first" % (args,))
    check(env.dpctl_ok("help", "--json").startswith("usage: dpctl"), "help command")

    def statuses(cmd, expected_status, message):
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
        check(r.returncode == expected_status and r.stdout == "" and message in r.stderr
              and r.stderr.count("\n") == 1, "%r: %r" % (cmd[1:], r))

    ctl = [env.opts.dpctl, "--server", env.address]
    for args, status, message in [
        ((), 2, "no COMMAND given"),
        (("get", reg, "--jsno"), 2, 'unknown option "--jsno"'),
        (("get", reg, "--server"), 2, "--server needs a value"),
        (("frobnicate",), 2, 'unknown command "frobnicate"'),
        (("get",), 2, "get needs at least one NAME"),
        (("set", reg), 2, "set needs NAME and VALUE"),
        (("get", reg, "--count", "1"), 2, "options of watch"),
        (("get", reg, "--utc"), 2, "options of watch"),
        (("list", reg, "--raw"), 2, "--raw is an option of get and watch"),
        (("get", reg, "--raw", "--json"), 2, "give --json or --raw, not both"),
        (("watch", reg, "--count", "0"), 2, "--count needs a whole number"),
        (("watch", reg, "--count", "-3"), 2, "--count needs a whole number"),
        (("watch", reg, "--timeout", "inf"), 2, "--timeout needs a number"),
        (("watch", reg, "--timeout", "-1"), 2, "--timeout needs a number"),
        (("get", "NoSuchDp.x"), 1, "unknown element NoSuchDp.x"),
        (("watch", reg, "NoSuchDp.x", "--timeout", "0.2"), 1, "unknown element NoSuchDp.x"),
        (("set", "PVSS00qel_1.heart_beat", "--", "-x"), 1, "is no number"),
        (("watch", reg, "--timeout", "0.2", "--count", "1", "--changes-only"), 1,
         "watch timed out after 0 of 1 changes"),
    ]:
        statuses(ctl + list(args), status, message)
    srv = [env.opts.dpserver, "--listen", "unix:" + os.path.join(env.dir, "other.sock")]
    for args, status, message in [
        ((), 2, "--project FILE is required"),
        (("--project", env.opts.project, "--bogus"), 2, 'unknown option "--bogus"'),
        (("--project", env.opts.project, "extra"), 2, 'unexpected argument "extra"'),
        (("--project", env.opts.project, "--max-output", "-5"), 2, "--max-output needs a number"),
        (("--project", os.path.join(env.dir, "missing.json")), 1, "missing.json"),
    ]:
        statuses(srv + list(args), status, message)

    # A stop signal ends a watch in order: 0 without --count, 1 with a count not reached.
    for count, sig, status in ((None, signal.SIGINT, 0), (None, signal.SIGTERM, 0), ("2", signal.SIGINT, 1)):
        args = ctl + ["watch", "PVSS00qel_1.heart_beat", "--changes-only"] + (["--count", count] if count else [])
        watch = Proc(args, "watch")
        env.procs.append(watch)
        deadline = time.monotonic() + WAIT
        n = 100
        while not watch.out and watch.running() and time.monotonic() < deadline:
            n += 1
            env.dpctl_ok("set", "PVSS00qel_1.heart_beat", str(n))
            time.sleep(0.05)
        check(len(watch.out) == 1, "watch saw no change: " + watch.text())
        watch.signal(sig)
        check(watch.wait_exit() == status, "watch after %s: %s" % (sig, watch.text()))
        check(status == 0 or watch.err == ["dpctl: watch was stopped after 1 of 2 changes"], watch.text())


def case_input_limits(env):
    """Outside input past the limits: refused with one line, at once, or read as the limit says."""
    env.start_server()
    ctl = [env.opts.dpctl, "--server", env.address]
    data = INSTANCE + ".Action.UpdateRegisters.Data"
    # A value text nested deeper than a recursive walk's stack could take.
    deep = "[" * 60000 + "]" * 60000
    for args, status, message in [
        (("set", data, deep), 1, "nests deeper than 64 levels"),
        (("set", data, "[" + "9" * 100000 + "]"), 1, "is no valid JSON array"),
        (("watch", "PVSS00qel_1.heart_beat", "--timeout", "nan"), 2, "--timeout needs a number"),
        (("watch", "PVSS00qel_1.heart_beat", "--timeout", "1e999"), 2, "--timeout needs a number"),
    ]:
        r = subprocess.run(ctl + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=WAIT)
        check(r.returncode == status and r.stdout == "" and message in r.stderr and r.stderr.count("\n") == 1
              and len(r.stderr) < 400, "%r: %r" % ([a[:40] for a in args], (r.returncode, r.stderr[:400])))
    # A timeout past the clock's range is no limit: the watch waits for its change.
    watch = Proc(ctl + ["watch", "PVSS00qel_1.heart_beat", "--timeout", "1e10", "--count", "1", "--changes-only"],
                 "watch")
    env.procs.append(watch)
    write_heartbeats_while_running(env, watch)
    check(watch.wait_exit() == 0 and len(watch.out) == 1, "watch --timeout 1e10: " + watch.text())

    # Project files: a number out of range at its own place, nesting refused at once.
    projects = [
        ('{ "types": { "T": { "f": "float" } },\n  "datapoints": { "dp": { "type": "T",\n'
         '    "values": { "f": 1e400 } } } }\n', ":3:22: the number 1e400 is out of range"),
        ('{ "types": { "T": ' + '{ "a": ' * 100000 + '"int"' + "}" * 100000 + " } }",
         ":1:453: arrays and objects nest deeper than 64 levels"),
    ]
    for i, (text, message) in enumerate(projects):
        path = os.path.join(env.dir, "limits%d.json" % i)
        with open(path, "w") as f:
            f.write(text)
        p = Proc([env.opts.dpserver, "--project", path, "--listen", "unix:" + os.path.join(env.dir, "l.sock")],
                 "dpserver")
        env.procs.append(p)
        check(p.wait_exit() == 1, "status is not 1:\n" + p.text())
        check(len(p.err) == 1 and p.err[0].startswith("dpserver: " + path + message), "message: %r" % p.err)


def case_echo_manager(env):
    """The example manager on ApiLib: subscribe, write a function of the value, stop on SIGTERM."""
    check(env.opts.echo and env.opts.echo_project, "needs --echo and --echo-project")
    env.start_server(env.opts.echo_project)
    echo = Proc([env.opts.echo, "-num", "2", "-event", env.address], "echo_manager")
    env.procs.append(echo)
    echo.wait_line("echo_manager: System1:Echo_1.input -> .output")
    # The subscription's first answer carries the current value, 0.
    echo.wait_line("input 0, output 0")
    for value in (21, -7):
        env.dpctl_ok("set", "Echo_1.input", str(value))
        env.wait_values({"Echo_1.output": 2 * value})
        echo.wait_line("input %d, output %d" % (value, 2 * value))
    echo.signal(signal.SIGTERM)
    check(echo.wait_exit() == 0, "status is not 0:\n" + echo.text())
    out = echo.out
    check(out[-1] == "\techo_manager: exiting" and APILIB_STAMP.match(out[-2]),
          "last lines: %r" % out[-2:])
    check(all(APILIB_STAMP.match(out[i]) and out[i + 1].startswith("\t") for i in range(0, len(out), 2)),
          "every entry is a stamp line and a tab line: %r" % out)


def case_heartbeat_every_15s(env):
    env.start_server()
    watch = Proc([env.opts.dpctl, "--server", env.address, "--json", "watch", "PVSS00qel_1.heart_beat",
                  "--count", "2", "--timeout", "60", "--changes-only"], "watch")
    env.procs.append(watch)
    # The watch must stand before the manager writes heartbeat 1.
    deadline = time.monotonic() + WAIT
    while not any("connected client" in l and "dpctl" in l for l in env.procs[0].out):
        check(time.monotonic() < deadline, "the watch did not connect")
        time.sleep(0.05)
    env.dpctl_ok("get", "PVSS00qel_1.heart_beat")  # the watch's subscription is answered by now
    env.start_qel(wait_ready=False)
    first = watch.wait_line(lambda l: True)
    t1 = time.monotonic()
    check(json.loads(first)["value"] == 1, "first heartbeat: %r" % first)
    second = watch.wait_line(lambda l: l != first, timeout=30)
    t2 = time.monotonic()
    check(json.loads(second)["value"] == 2, "second heartbeat: %r" % second)
    # Whole-second clock: the next beat when it reads 15 more, 14 to 16 s later.
    check(13.5 <= t2 - t1 <= 17.5, "heartbeat interval %.2f s" % (t2 - t1))
    check(watch.wait_exit() == 0, watch.text())


# --- peers that must be kept out or kept short ------------------------------

def start_server_with(env, *args):
    """A dpserver with extra options (at debug, as start_server); its address
    as it printed it."""
    p = Proc([env.opts.dpserver, "--project", env.opts.project, "--log-level", "debug"] + list(args), "dpserver")
    env.procs.append(p)
    line = p.wait_line("dpserver: serving ")
    return p, line.rsplit(" at ", 1)[1]


def token_file(env, name, content, mode=0o600):
    path = os.path.join(env.dir, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, content.encode())
    os.close(fd)
    os.chmod(path, mode)
    return path


def hello_frame(program, token=None, man_type=99, num=0):
    payload = struct.pack(">iiiI", man_type, num, 0, len(program)) + program
    if token is not None:
        payload += struct.pack(">I", len(token)) + token
    return b"QD\x01\x01" + struct.pack(">I", len(payload)) + payload


def one_line_failure(r, status, message):
    return r.returncode == status and r.stdout == "" and message in r.stderr and r.stderr.count("\n") == 1


def case_tcp_auth_token(env):
    secret = "e2e-secret-7d1c-5b0e"
    good = token_file(env, "token", secret + "\n")
    wrong = token_file(env, "wrong", "e2e-secret-0000-0000\n")
    open_to_all = token_file(env, "open", secret, 0o644)
    # A token shorter than 16 bytes is refused with one line that says how
    # to make one, by the server and by its peers alike.
    for name, content in (("byte", "x"), ("line-end", "\n"), ("short", "e2e-secret-7d1\n")):
        short = token_file(env, name, content)
        r = subprocess.run([env.opts.dpserver, "--project", env.opts.project, "--listen", "tcp::0",
                            "--auth-token-file", short], capture_output=True, text=True, timeout=WAIT)
        check(one_line_failure(r, 1, "at least 16 bytes") and "head -c 32 /dev/urandom" in r.stderr
              and "e2e-secret" not in r.stderr, "short token file %s: %r" % (name, r))
        r = env.dpctl("--token-file", short, "get", "PVSS00qel_1.heart_beat")
        check(one_line_failure(r, 1, "at least 16 bytes"), "dpctl, short token file %s: %r" % (name, r))
    # Without a token a TCP listener warns that every local user may connect.
    plain, _ = start_server_with(env, "--listen", "tcp::0")
    plain.wait_line(lambda l: l.startswith("dpserver: warning: the TCP listener at tcp:127.0.0.1:")
                    and "open to every local user" in l)
    plain.signal(signal.SIGTERM)
    plain.wait_exit()

    r = subprocess.run([env.opts.dpserver, "--project", env.opts.project, "--listen", "tcp::0",
                        "--auth-token-file", open_to_all], capture_output=True, text=True, timeout=WAIT)
    check(one_line_failure(r, 1, "mode 644") and secret not in r.stderr, "open token file: %r" % r)
    # --token-file, as the clients spell it; --auth-token-file above still works.
    server, address = start_server_with(env, "--listen", "tcp::0", "--token-file", good)
    check(not any("warning" in l for l in server.out), "warning with a token:\n" + server.text())
    env.address = address

    def ctl(*args):
        return env.dpctl(*args, server=address)

    heart = "PVSS00qel_1.heart_beat"
    check(ctl("--token-file", good, "set", heart, "41").returncode == 0, "dpctl with the token")
    # QEL_TOKEN_FILE stands in for --token-file, and the option wins over it.
    with_env = dict(os.environ, QEL_TOKEN_FILE=good)
    r = subprocess.run([env.opts.dpctl, "--server", address, "get", heart], env=with_env,
                       capture_output=True, text=True, timeout=WAIT)
    check(r.returncode == 0 and r.stdout.endswith(" 41\n"), "dpctl with QEL_TOKEN_FILE: %r" % r)
    r = subprocess.run([env.opts.dpctl, "--server", address, "--token-file", wrong, "get", heart], env=with_env,
                       capture_output=True, text=True, timeout=WAIT)
    check(one_line_failure(r, 1, "wrong auth token"), "--token-file over QEL_TOKEN_FILE: %r" % r)
    for extra, message in (((), "authentication failed: no auth token"),
                           (("--token-file", wrong), "authentication failed: wrong auth token"),
                           (("--token-file", open_to_all), "mode 644")):
        r = ctl(*(extra + ("get", heart)))
        check(one_line_failure(r, 1, message), "dpctl %r: %r" % (extra, r))

    # The manager: refused without or with a wrong token, served with the right one.
    for extra, message in (((), "no auth token"), (("-token_file", wrong), "wrong auth token")):
        qel = Proc([env.opts.qel, "-num", "1", "-event", address, "-first_ID", "V2_01", "-last_ID", "V2_04"]
                   + list(extra), "PVSS00qel")
        env.procs.append(qel)
        check(qel.wait_exit() == 1, "PVSS00qel %r was not refused:\n%s" % (extra, qel.text()))
        check(len(qel.err) == 1 and "refused" in qel.err[0] and message in qel.err[0], qel.text())
    qel = Proc([env.opts.qel, "-num", "1", "-event", address, "-first_ID", "V2_01", "-last_ID", "V2_04",
                "-token_file", good], "PVSS00qel")
    env.procs.append(qel)
    qel.wait_line(CONFIG_LINE)
    deadline = time.monotonic() + WAIT
    while True:
        r = ctl("--token-file", good, "--json", "get", heart)
        if r.returncode == 0 and json.loads(r.stdout)["value"] == 1:
            break
        check(time.monotonic() < deadline, "no heartbeat 1 through the token: %r" % r)
        time.sleep(0.05)
    server.wait_line(lambda l: "connected manager 8/1 (PVSS00qel" in l)
    # A failed Hello after a quiet interval has its own line; the others of
    # its interval are summed up in one line at its end (here: when the
    # server stops). Together they count every failed Hello.
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0, "dpserver did not stop:\n" + server.text())
    no_token = wrong_token = 0
    for l in server.out:
        if l.startswith("dpserver: refused client "):
            no_token += l.endswith(": no auth token")
            wrong_token += l.endswith(": wrong auth token")
        m = re.match(r"dpserver: refused (\d+) more Hellos? for their auth token in .* "
                     r"\((\d+) without one, (\d+) with a wrong one\), from 127\.0\.0\.1 \((\d+)\)$", l)
        if m:
            check(int(m.group(1)) == int(m.group(2)) + int(m.group(3)) == int(m.group(4)), "summary: " + l)
            no_token += int(m.group(2))
            wrong_token += int(m.group(3))
    check(no_token == 2 and wrong_token == 3, "refusal lines:\n" + server.text())
    everything = server.text() + qel.text()
    check(secret not in everything and "e2e-secret" not in everything, "a token was shown:\n" + everything)


def case_peer_texts_logged_escaped(env):
    server = env.start_server()
    forged = b"evil\ndpserver: connected manager 8/9 (forged)\x1b[31m" + b"A" * 500
    s = raw_connection(env)
    s.sendall(hello_frame(forged))
    line = server.wait_line(lambda l: "connected client 99/" in l and "evil" in l)
    check(line.startswith("dpserver: connected client 99/1 (evil\\ndpserver: connected manager 8/9 (forged)"
                          "\\x1b[31mAAA"), "line: %r" % line)
    check(line.endswith("A..., connection 1)") and len(line) < 300, "not cut: %r" % line)
    check(not any(l.startswith("dpserver: connected manager 8/9") for l in server.out), server.text())
    check(not any("\x1b" in l for l in server.out), server.text())
    s.close()


def case_silent_peers_time_out(env):
    server, _ = start_server_with(env, "--listen", env.address, "--hello-timeout", "0.3",
                                  "--frame-timeout", "0.6")
    silent = raw_connection(env)
    start = time.monotonic()
    check(closed_by_peer(silent), "the silent peer was kept")
    check(time.monotonic() - start < 5, "the silent peer was closed late")
    server.wait_line("before it registered: no complete Hello within 300 ms")
    half = raw_connection(env)
    half.sendall(hello_frame(b"half"))
    half.sendall(b"QD\x01\x06\x00\x00")  # the start of a frame, never finished
    check(closed_by_peer(half), "the peer with half a frame was kept")
    server.wait_line(lambda l: "disconnected client 99/" in l and "(half" in l
                     and "a frame stayed incomplete for 600 ms" in l)
    # A peer that is merely quiet is kept.
    env.dpctl_ok("get", "PVSS00qel_1.heart_beat")
    watch = Proc([env.opts.dpctl, "--server", env.address, "watch", "PVSS00qel_1.heart_beat", "--count", "1",
                  "--changes-only"], "watch")
    env.procs.append(watch)
    server.wait_line(lambda l: "connected client" in l and "(dpctl" in l and "connection 4" in l)
    time.sleep(1.0)
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "5")
    check(watch.wait_exit() == 0 and len(watch.out) == 1, "quiet watch: " + watch.text())


def write_project(env, name, kinds=None, values=None):
    """The example project with element kinds of the instance type replaced
    ({path: kind}) and start values set ({datapoint: {path: value}})."""
    with open(env.opts.project) as f:
        project = json.load(f)
    for path, kind in (kinds or {}).items():
        node = project["types"]["QelInstance"]
        *parents, leaf = path.split(".")
        for part in parents:
            node = node[part]
        node[leaf] = kind
    for dp, dp_values in (values or {}).items():
        project["datapoints"][dp].setdefault("values", {}).update(dp_values)
    path = os.path.join(env.dir, name)
    with open(path, "w") as f:
        json.dump(project, f)
    return path


def check_refused_exit(qel, element):
    """The manager gave up on a write of `element` and ended in order."""
    check(qel.wait_exit() == 0, "status is not 0:\n" + qel.text())
    refused = "%s:_original.._value returned PVSS_FALSE, Exiting..." % element
    check(any(l.startswith("\tdpSet: ") and l.endswith(refused) for l in qel.out),
          "no refusal line for %s:\n%s" % (element, qel.text()))
    check_exit_lines(qel)


def case_refused_register_write_flushed(env):
    """A write refused for good ends the manager after the pass; the writes
    the pass made after it reach the server all the same."""
    # A register element whose kind takes no 32-bit pattern refuses every
    # write of the dump's first register; the next two registers are good.
    env.start_server(write_project(env, "project.json", kinds={"Register.Readings.Q1.R005": "text"}))
    qel = env.start_qel()
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data",
                 "1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,2,0x0A1F,0x01640C80,0")
    check_refused_exit(qel, INSTANCE + ".Register.Readings.Q1.R005")
    env.wait_values(readings(INSTANCE, {"Q1.R006": 0x80640032, "I2C_0A.R1F": 0x01640C80}))


def case_refused_parameter_write_flushed(env):
    """The same for the decoder: the records after the refused one reach
    the server."""
    # A parameter element that takes no number refuses the first record of
    # Q1.R006 as the decoder reads the start value; the next records are good.
    env.start_server(write_project(env, "project.json", kinds={"Parameter.Readings.Drive.Speed": "text"},
                                   values={INSTANCE: {"Register.Readings.Q1.R006": 0x80640032,
                                                      "Register.Settings.Q1.R006": 0x80640032}}))
    qel = env.start_qel(wait_ready=False)
    check_refused_exit(qel, INSTANCE + ".Parameter.Readings.Drive.Speed")
    env.wait_values(parameters(INSTANCE, {"Drive.Torque": 32868, "Drive.Enabled": True}))


# The system call a manager waits for messages in, by machine.
PPOLL = {"x86_64": 271, "aarch64": 73}


def stop_in_wait(proc):
    """Stops the process at a moment when it waits for messages."""
    deadline = time.monotonic() + WAIT
    wait_call = PPOLL.get(platform.machine())
    while True:
        proc.signal(signal.SIGSTOP)
        while open("/proc/%d/stat" % proc.popen.pid).read().rsplit(")", 1)[1].split()[0] != "T":
            time.sleep(0.001)
        call = open("/proc/%d/syscall" % proc.popen.pid).read().split()[0]
        if wait_call is None or call == str(wait_call):
            return
        check(time.monotonic() < deadline, "%s never waited for messages" % proc.name)
        proc.signal(signal.SIGCONT)
        time.sleep(0.01)


def case_sigterm_after_dump_flushed(env):
    """SIGTERM in the pass that unpacks a dump: every register the manager
    wrote before its exit lines is on the server."""
    env.start_server()
    qel = env.start_qel()
    # Once this dump is decoded, the answers of the start-up are handled too.
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0x1230,0")
    env.wait_values(parameters(INSTANCE, {"Group1.Raw": 0x1230}))
    # Held in its wait for messages while the dump's hotlink arrives, the
    # manager handles the hotlink and the signal in one pass once it goes on.
    stop_in_wait(qel)
    data = INSTANCE + ".Action.UpdateRegisters.Data"
    dump = [1, 0x1005, 0xA5F0, 0, 1, 0x1006, 0x80640032, 0, 1, 0x2010, 0xFFFFFFF6, 0,
            2, 0x0A1F, 0x01640C80, 0, 2, 0x0B02, 0x1D, 0]
    env.dpctl_ok("set", data, ",".join(str(v) for v in dump))
    env.wait_values({data: dump})  # the server has taken the dump and sent the hotlink
    qel.signal(signal.SIGTERM)
    qel.signal(signal.SIGCONT)
    check(qel.wait_exit() == 0, "status is not 0:\n" + qel.text())
    check_exit_lines(qel)
    env.wait_values(readings(INSTANCE, {"Q1.R005": 0xA5F0, "Q1.R006": 0x80640032, "Q2.R010": 0xFFFFFFF6,
                                        "I2C_0A.R1F": 0x01640C80, "I2C_0B.R02": 0x1D}))


def case_default_socket_of_another_user(env):
    """Clients refuse a default socket (or its directory) that another user owns."""
    if os.geteuid() != 0:
        print("skipped: needs root to give the directory to another user")
        return
    run = os.path.join(env.dir, "run")
    os.mkdir(run, 0o700)
    child_env = dict(os.environ, XDG_RUNTIME_DIR=run)
    sock_dir = os.path.join(run, "pvss-qel")
    sock = os.path.join(sock_dir, "dpserver.sock")

    def client(*cmd):
        return subprocess.run(list(cmd), env=child_env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=WAIT)

    ctl = [env.opts.dpctl, "get", "PVSS00qel_1.heart_beat"]
    qel = [env.opts.qel, "-num", "1", "-first_ID", "V2_01", "-last_ID", "V2_04"]
    # The user's own server on the default address: served.
    server = subprocess.Popen([env.opts.dpserver, "--project", env.opts.project], env=child_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        deadline = time.monotonic() + WAIT
        while not os.path.exists(sock):
            check(time.monotonic() < deadline and server.poll() is None, "no default socket")
            time.sleep(0.05)
        r = client(*ctl)
        check(r.returncode == 0, "own default socket: %r" % r)
        # The same socket handed to another user is refused, by name and owner.
        os.lchown(sock, 65534, 65534)
        r = client(*ctl)
        check(one_line_failure(r, 1, "the default socket %s is owned by uid 65534" % sock), "socket: %r" % r)
    finally:
        server.terminate()
        server.wait(WAIT)
    # A directory made by another user before this one's server: refused by
    # both clients, with one line each; the manager does not keep trying.
    if os.path.exists(sock):
        os.unlink(sock)
    os.chown(sock_dir, 65534, 65534)
    expected = "the default socket directory %s is owned by uid 65534" % sock_dir
    r = client(*ctl)
    check(one_line_failure(r, 1, expected), "dpctl: %r" % r)
    r = client(*qel)
    check(r.returncode == 1 and r.stderr.count("\n") == 1 and expected in r.stderr and "refused" in r.stderr,
          "PVSS00qel: %r" % r)
    os.chown(sock_dir, 0, 0)
    os.chmod(sock_dir, 0o777)
    r = client(*ctl)
    check(one_line_failure(r, 1, "has mode 777: others may write to it"), "open directory: %r" % r)


# --- qelcheck ----------------------------------------------------------------

def qelcheck(env, *args, timeout=WAIT):
    check(env.opts.qelcheck, "this case needs --qelcheck")
    return subprocess.run([env.opts.qelcheck] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)


def qelcheck_ok(env, *args):
    r = qelcheck(env, *args)
    check(r.returncode == 0, "qelcheck %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def predicted_values(decoded):
    """The elements of qelcheck decode --json and their values as dpctl --json gives them."""
    values = {}
    for reg in decoded["registers"]:
        values[INSTANCE + reg["element"]] = reg["value"]
        for p in reg["parameters"]:
            values[INSTANCE + p["element"]] = p["value"]
    return values


def read_settings(text):
    """The NAME=VALUE lines of a systemd environment file."""
    return dict(l.split("=", 1) for l in text.splitlines() if "=" in l and not l.lstrip().startswith("#"))


def case_systemd_guide_managers(env):
    """The server and the two managers that the systemd guide sets up run on the packaged files."""
    units = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "systemd")
    with open(os.path.join(units, "README.md")) as f:
        guide = f.read()
    # The project that dpserver.env names is one that a step of the guide
    # copies from the package's examples.
    with open(os.path.join(units, "dpserver.env")) as f:
        project = read_settings(f.read())["DPSERVER_PROJECT"]
    copied = [m for m in re.finditer(r"^ +sudo (?:cp|install(?: -m \d+)?) (\S+) (\S+)$", guide, re.M)
              if m.group(2) == project or (m.group(2).rstrip("/") == os.path.dirname(project)
                                             and os.path.basename(m.group(1)) == os.path.basename(project))]
    check(len(copied) == 1 and copied[0].group(1) == "/usr/share/pvss00qel/examples/project.json",
          "no step of the guide makes %s: %r" % (project, [m.group(0) for m in copied]))
    # The second manager's settings, made by the guide's own sed line.
    sed = re.search(r"sudo sed '([^']*)'", guide)
    check(sed is not None, "no sed step in the guide")
    with open(os.path.join(units, "PVSS00qel-1.env")) as f:
        first = f.read()
    second = subprocess.run(["sed", sed.group(1)], input=first, capture_output=True, text=True,
                            timeout=WAIT, check=True).stdout
    env.start_server()
    managers = []
    for text in (first, second):
        s = read_settings(text)
        managers.append(env.start_qel(num=int(s["QEL_NUM"]), first=s["QEL_FIRST_ID"], last=s["QEL_LAST_ID"]))
        # The last instance of each range decodes a dump.
        inst = "KVQELDEFAULTCONFIG/kvQELDefaultConfig" + s["QEL_LAST_ID"]
        env.dpctl_ok("set", inst + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
        env.wait_values(parameters(inst, {"Group1.Param1": 95}))
    check([read_settings(t)["QEL_NUM"] for t in (first, second)] == ["1", "2"], "manager numbers")
    for qel in managers:
        check(qel.running(), "PVSS00qel ended:\n" + qel.text())


def case_qelcheck_decode_matches_manager(env):
    """The dry run predicts, element by element, what the manager writes for the same dump."""
    env.start_server()
    qel = env.start_qel()
    dumps = [
        # Every bit set, then the example dump with a skipped record, then a
        # dump that writes one register twice (the second value stays).
        "1,0x1005,0xFFFFFFFF,0,1,0x1006,0xFFFFFFFF,0,1,0x2010,0xFFFFFFFF,0,"
        "2,0x0A1F,0xFFFFFFFF,0,2,0x0B02,0xFFFFFFFF,0",
        "1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,1,0x2010,0xFFFFFFF6,0,"
        "2,0x0A1F,0x01640C80,0,2,0x0B02,0x1D,0,3,0x1234,0xDEAD,0",
        "1,0x2010,0x7FFFFFFF,0,1,0x1006,0x00010002,0,1,0x2010,0x80000001,0",
    ]
    for dump in dumps:
        offline = json.loads(qelcheck_ok(env, "--project", env.opts.project, "-first_ID", "V2_01",
                                         "-last_ID", "V2_04", "--json", "decode", "--dump", dump))
        online = json.loads(qelcheck_ok(env, "--server", env.address, "--json", "decode", "--dump", dump,
                                        "-first_ID", "V2_01", "-last_ID", "V2_04"))
        check(offline == online, "project and server decode differ: %r %r" % (offline, online))
        expected = {}
        for k, v in predicted_values(offline).items():
            expected[k] = v  # a register written twice keeps its later write, as the manager's
        check(len([k for k in expected if ".Parameter." in k]) >= 2, "nothing decoded: %r" % offline)
        env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", dump)
        env.wait_values(expected)
    r = qelcheck(env, "--project", env.opts.project, "decode", "X.Q2.R010", "0xFFFFFFF6")
    check(r.returncode == 0 and "  .Parameter.Readings.Sensors.Temperature -10  (int, record 1)" in r.stdout,
          "decode LEAF VALUE: %r" % r)
    # A register the instances lack: the dry run says the write fails, as
    # the manager's log does, and ends with status 1 for that error.
    r = qelcheck(env, "--project", env.opts.project, "-first_ID", "V2_01", "-last_ID", "V2_04",
                 "decode", "--dump", "1,0x1234,5,0")
    check(r.returncode == 1 and r.stdout.splitlines()[:2] == [
        ".Register.Readings.Q1.R234 0x00000005",
        "  error: missing in %s and 3 more instances: the receiver's write logs \" Does Not Exist\"" % INSTANCE],
        "decode of a missing register: %r" % r)
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1234,5,0")
    qel.wait_line(lambda l: "Register.Readings.Q1.R234" in l and l.endswith(" Does Not Exist"))
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())


def case_qelcheck_skeleton_checks_clean(env):
    """A project of the example configuration and the skeleton's instances checks without errors and runs."""
    with open(env.opts.project) as f:
        example = json.load(f)
    config_only = {"system": example["system"],
                   "types": {"QelConfig": example["types"]["QelConfig"],
                             "Heartbeat": example["types"]["Heartbeat"]},
                   "datapoints": {"kvQELDefaultConfig": example["datapoints"]["kvQELDefaultConfig"],
                                  "PVSS00qel_1": example["datapoints"]["PVSS00qel_1"]}}
    config_path = os.path.join(env.dir, "config.json")
    with open(config_path, "w") as f:
        json.dump(config_only, f)
    # The example project holds every diagnostic element the skeleton adds.
    merged = qelcheck_ok(env, "--project", env.opts.project, "-num", "1", "-first_ID", "V2_01", "-last_ID", "V2_04",
                         "skeleton", "--diagnostics", "--merge")
    check(json.loads(merged) == example, "skeleton --diagnostics --merge changed the example project")
    ids = ("-first_ID", "V2_08", "-last_ID", "V2_11")
    r = qelcheck(env, "--project", config_path, "check", *ids)
    check(r.returncode == 1 and r.stdout.count("instance datapoint does not exist") == 1
          and "and 3 more instances" in r.stdout, "check without instances: %r" % r)
    skeleton = json.loads(qelcheck_ok(env, "--project", config_path, "skeleton", *ids))
    check(sorted(skeleton["datapoints"]) == ["KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_%02d" % i for i in (8, 9, 10, 11)],
          "skeleton datapoints: %r" % sorted(skeleton["datapoints"]))
    project = dict(config_only)
    project["types"] = dict(config_only["types"], **skeleton["types"])
    project["datapoints"] = dict(config_only["datapoints"], **skeleton["datapoints"])
    # skeleton --merge prints that whole project itself; the server and the
    # manager run on its output as it is.
    merged = qelcheck_ok(env, "--project", config_path, "skeleton", "--merge", *ids)
    check(json.loads(merged) == project, "skeleton --merge: %r" % merged)
    project_path = os.path.join(env.dir, "project.json")
    with open(project_path, "w") as f:
        f.write(merged)
    r = qelcheck(env, "--project", project_path, "check", *ids)
    check(r.returncode == 0 and "error:" not in r.stdout, "check of the skeleton project: %r" % r)
    # The findings left are the configuration's own (its overlapping
    # fields), none about the instances.
    for line in r.stdout.splitlines()[:-1]:
        check(line.startswith("warning: ") and " in KVQEL" not in line, "finding: %r" % line)
    # The same through a server, and the manager runs on it.
    env.start_server(project_path)
    r = qelcheck(env, "--server", env.address, "check", *ids)
    check(r.returncode == 0 and "error:" not in r.stdout, "check through the server: %r" % r)
    qel = env.start_qel(first="V2_08", last="V2_11")
    inst = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_10"
    env.dpctl_ok("set", inst + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
    env.wait_values(parameters(inst, {"Group1.Param1": 95, "Group1.Flag": True}))
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())


def case_qelcheck_layout_html(env):
    """One well-formed page with one SVG per register and one field per accepted record."""
    import xml.etree.ElementTree as ET
    import html.parser
    page = os.path.join(env.dir, "layout.html")
    qelcheck_ok(env, "--project", env.opts.project, "layout", "--html", page)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    check(text.startswith("<!DOCTYPE html>"), "no doctype")
    html.parser.HTMLParser().feed(text)
    root = ET.fromstring(text[len("<!DOCTYPE html>"):])
    svg = "{http://www.w3.org/2000/svg}"
    svgs = root.findall(".//" + svg + "svg")
    with open(env.opts.project) as f:
        config = json.load(f)["datapoints"]["kvQELDefaultConfig"]["values"]
    check(len(svgs) == len(config), "%d SVGs for %d registers" % (len(svgs), len(config)))
    for pic, (leaf, records) in zip(svgs, config.items()):
        check(leaf in pic.find(svg + "title").text, "SVG title %r for %s" % (pic.find(svg + "title").text, leaf))
        fields = [g for g in pic.iter(svg + "g") if g.get("class") == "field"]
        check(len(fields) == len(records), "%s: %d fields for %d records" % (leaf, len(fields), len(records)))
        for g, record in zip(fields, records):
            check(record in g.find(svg + "title").text, "hover text without its record %r" % record)
    # The example's I2C_0A.R1F has Status over Overload at bit 24.
    overlap = [r for r in svgs[3].iter(svg + "rect") if r.get("class") == "overlap"]
    check(len(overlap) == 1, "overlap marks of I2C_0A.R1F: %d" % len(overlap))
    out = qelcheck_ok(env, "--project", env.opts.project, "layout", "X.Q1.R005")
    check(out.startswith("X.Q1.R005 -> .Register.Readings.Q1.R005\n") and "[a Param1 uint/8" in out,
          "text layout: %r" % out)
    missing = os.path.join(env.dir, "none", "layout.html")
    r = qelcheck(env, "--project", env.opts.project, "layout", "--html", missing)
    check(r.returncode == 1 and r.stderr == "qelcheck: cannot write %s: No such file or directory\n" % missing,
          "page in a missing folder: %r" % r)
    r = qelcheck(env, "--project", env.opts.project, "layout", "X.Q9.R999")
    check(r.returncode == 1 and r.stdout == "" and "no leaf X.Q9.R999" in r.stderr, "unknown leaf: %r" % r)


def qelcheck_json(env, *args, status=0):
    """What qelcheck printed, as bytes, for a strict reader: one that refuses bytes that are no UTF-8."""
    check(env.opts.qelcheck, "this case needs --qelcheck")
    r = subprocess.run([env.opts.qelcheck] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=WAIT)
    check(r.returncode == status, "qelcheck %r: status %d: %r" % (args, r.returncode, r.stderr))
    return r.stdout


def case_qelcheck_json_output(env):
    """Every command's --json is JSON that a strict reader takes, with the fields scripts read, of names of any bytes."""
    base = ["--project", env.opts.project, "-first_ID", "V2_01", "-last_ID", "V2_04", "--json"]
    finding_keys = ["severity", "code", "leaf", "record", "recordText", "instances", "what", "todo"]
    lines = qelcheck_json(env, *base, "check").splitlines()
    check(len(lines) > 0, "the example gives no findings")
    for line in lines:
        f = json.loads(line)
        check(list(f) == finding_keys and f["severity"] in ("error", "warning") and
              isinstance(f["record"], int) and isinstance(f["instances"], list), "check --json: %r" % line)
    # A configuration name of another encoding, with a quote, a backslash and
    # a control character: a finding that names it is still JSON.
    out = qelcheck_json(env, "--project", env.opts.project, "-qel_config", b'Cfg\xe9"\\\x01', "--json", "check",
                        status=1)
    f = json.loads(out.splitlines()[0])
    check(f["code"] == "config-missing" and 'Cfg\ufffd"\\\x01 does not exist' in f["what"], "odd name: %r" % out)

    field_keys = ["key", "group", "parameter", "valueType", "bitCount", "bitOffset", "coverage", "lane",
                  "overlaps", "record", "recordText"]
    layout = json.loads(qelcheck_json(env, *base, "layout"))
    check([reg["leaf"] for reg in layout] == ["X.Q1.R005", "X.Q1.R006", "X.Q2.R010", "X.I2C_0A.R1F", "X.I2C_0B.R02"],
          "layout --json leaves: %r" % layout)
    for reg in layout:
        check(list(reg) == ["leaf", "registerPath", "fields"] and reg["fields"], "layout --json: %r" % reg)
        for field in reg["fields"]:
            check(list(field) == field_keys and isinstance(field["overlaps"], bool), "layout field: %r" % field)
    one = json.loads(qelcheck_json(env, *base, "layout", "X.Q1.R005"))
    check(one == layout[:1], "layout LEAF --json: %r" % one)

    mark_keys = ["severity", "outcome", "elementKind", "instances", "what"]
    parameter_keys = ["element", "kind", "value", "record", "marks"]
    dump = json.loads(qelcheck_json(env, *base, "decode", "--dump", "1,0x1005,0xA5F0,0,1,0x1234,5,0", status=1))
    check(list(dump) == ["registers", "notes"] and len(dump["registers"]) == 2, "decode --dump --json: %r" % dump)
    for reg in dump["registers"]:
        check(list(reg) == ["element", "kind", "value", "leaf", "leaves", "marks", "parameters"] and
              reg["kind"] == "bit32", "decoded register: %r" % reg)
        for p in reg["parameters"]:
            check(list(p) == parameter_keys, "decoded parameter: %r" % p)
    decoded, missing = dump["registers"]
    check(decoded["value"] == 0xA5F0 and decoded["leaves"] == ["X.Q1.R005"] and decoded["marks"] == [] and
          {"element": ".Parameter.Readings.Group1.Flag", "kind": "bool", "value": True, "record": 2, "marks": []}
          in decoded["parameters"], "decoded register: %r" % decoded)
    check(missing["leaf"] == "" and missing["parameters"] == [] and len(missing["marks"]) == 1 and
          list(missing["marks"][0]) == mark_keys and missing["marks"][0]["outcome"] == "missing",
          "register the instances lack: %r" % missing)
    value = json.loads(qelcheck_json(env, *base, "decode", "X.Q2.R010", "0xFFFFFFF6"))
    check(list(value) == ["leaf", "registerPath", "value", "parameters", "notes"] and value["value"] == 0xFFFFFFF6 and
          value["parameters"][0]["value"] == -10, "decode LEAF VALUE --json: %r" % value)


def case_qelcheck_and_manager_command_lines(env):
    """qelcheck's statuses and --version; PVSS00qel -help, -version and the warning of an unknown option."""
    version = re.compile(r"^(qelcheck|PVSS00qel) \d+\.\d+\.\d+\n$")
    for args in (["--version"], ["check", "--version"]):
        r = qelcheck(env, *args)
        check(r.returncode == 0 and version.match(r.stdout), "qelcheck %r: %r" % (args, r))
    r = qelcheck(env, "--help")
    check(r.returncode == 0 and r.stdout.startswith("usage: qelcheck"), "qelcheck --help: %r" % r)
    for args, message in [((), "no COMMAND given"), (("chek",), 'unknown command "chek"'),
                          (("check", "--jsn"), 'unknown option "--jsn"'), (("check", "extra"), "takes no arguments"),
                          (("decode",), "decode needs --dump LIST"), (("-qel_config", "x" * 128, "check"), "at most 127"),
                          (("--token-file", os.path.join(env.dir, "token"), "check"), "--token-file belongs to --server"),
                          (("--server", env.address, "check"), "give --project or --server, not both"),
                          (("check", "--merge"), "--merge belongs to skeleton")]:
        r = qelcheck(env, "--project", env.opts.project, *args)
        check(r.returncode == 2 and r.stdout == "" and message in r.stderr and r.stderr.count("\n") == 1,
              "qelcheck %r: %r" % (args, r))
    r = qelcheck(env, "--server", "unix:" + os.path.join(env.dir, "none.sock"), "skeleton", "--merge")
    check(r.returncode == 2 and r.stdout == "" and "skeleton --merge needs --project" in r.stderr,
          "skeleton --merge without a project: %r" % r)
    missing = os.path.join(env.dir, "none.json")
    r = qelcheck(env, "--project", missing, "skeleton", "--merge")
    check(r.returncode == 1 and r.stderr == "qelcheck: cannot read %s: No such file or directory\n" % missing,
          "skeleton --merge of a missing file: %r" % r)
    r = qelcheck(env, "--server", "unix:" + os.path.join(env.dir, "none.sock"), "check")
    check(r.returncode == 1 and r.stdout == "" and r.stderr.count("\n") == 1, "no server: %r" % r)
    # Exit statuses, one rule for every command: 2 for the command line, read
    # before any server is asked; 1 for an error found; 0 when done.
    nowhere = ("--server", "unix:" + os.path.join(env.dir, "none.sock"))
    for args, message in [(nowhere + ("-num", "256", "check"), "-num 256: expected a manager number"),
                          (nowhere + ("decode", "--dump", "1,x"), "--dump 1,x"),
                          (nowhere + ("decode", "X.Q1.R005", "nine"), "VALUE nine")]:
        r = qelcheck(env, *args)
        check(r.returncode == 2 and r.stdout == "" and message in r.stderr, "qelcheck %r: %r" % (args, r))
    ids = ("-first_ID", "V2_01", "-last_ID", "V2_04")
    qelcheck_ok(env, "--project", env.opts.project, "-num", "1", "check", *ids)
    r = qelcheck(env, "--project", env.opts.project, "-num", "5", "check", *ids)
    check(r.returncode == 1 and "error: configuration: the heartbeat element PVSS00qel_5.heart_beat does not exist"
          in r.stdout, "check of a missing heartbeat: %r" % r)
    # Output that cannot be written is a failure, not a result.
    if os.path.exists("/dev/full"):
        with open("/dev/full", "w") as full:
            r = subprocess.run([env.opts.qelcheck, "--project", env.opts.project, "layout"], stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=WAIT)
        check(r.returncode == 1 and r.stderr.startswith("qelcheck: cannot write the output: "),
              "layout into a full device: %r" % r)
    r = qelcheck(env, "--project", env.opts.project, "-num", "5", "skeleton")
    check(r.returncode == 0 and json.loads(r.stdout)["datapoints"]["PVSS00qel_5"] == {"type": "Heartbeat"},
          "skeleton -num: %r" % r)

    for flag in ("-help", "--help"):
        r = subprocess.run([env.opts.qel, flag], capture_output=True, text=True, timeout=WAIT)
        check(r.returncode == 0 and r.stdout.startswith("usage: PVSS00qel")
              and all(o in r.stdout for o in ("-qel_config", "-first_ID", "-last_ID", "-num", "-event", "-token_file")),
              "PVSS00qel %s: %r" % (flag, r))
    r = subprocess.run([env.opts.qel, "-version"], capture_output=True, text=True, timeout=WAIT)
    check(r.returncode == 0 and version.match(r.stdout) and r.stdout.startswith("PVSS00qel"), "-version: %r" % r)
    # An unknown option: one warning line, and the manager runs as before.
    env.start_server()
    qel = env.start_qel("-frobnicate", "-qel_config", "kvQELDefaultConfig")
    qel.wait_line("unknown option -frobnicate", stream="err")
    check(len(qel.err) == 1, "stderr: %r" % qel.err)
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0")
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 95}))


def case_usage_errors_and_server_choice(env):
    """A malformed address is a usage error in every program: one line and
    status 2 at once, never a retry. QEL_SERVER stands in for --server,
    which wins over it."""
    env.start_server()
    heart = "PVSS00qel_1.heart_beat"
    env.dpctl_ok("set", heart, "7")
    neither = 'address "qel.sock" is neither unix:PATH nor tcp:HOST:PORT'
    qel = [env.opts.qel, "-first_ID", "V2_01", "-last_ID", "V2_04"]
    project = ["--project", env.opts.project]
    cases = [
        # (command line, environment, status, the one line of standard error)
        # PVSS00qel's lines would follow a retry line if it tried the address.
        ([env.opts.dpctl, "--server", "qel.sock", "get", heart], {}, 2,
         "dpctl: --server: %s (see dpctl --help)" % neither),
        ([env.opts.dpctl, "--server", "tcp:localhost", "get", heart], {}, 2,
         'dpctl: --server: address "tcp:localhost" lacks the port (tcp:HOST:PORT) (see dpctl --help)'),
        ([env.opts.dpctl, "--server", "unix:", "get", heart], {}, 2,
         'dpctl: --server: address "unix:" has an empty socket path (see dpctl --help)'),
        ([env.opts.dpctl, "get", heart], {"QEL_SERVER": "qel.sock"}, 2,
         "dpctl: QEL_SERVER: %s (see dpctl --help)" % neither),
        ([env.opts.dpserver, "--listen", "qel.sock"] + project, {}, 2,
         "dpserver: --listen: %s (see dpserver --help)" % neither),
        ([env.opts.dpserver, "--listen", "unix:" + os.path.join(env.dir, "t.sock"), "--token-file",
          os.path.join(env.dir, "none")] + project, {}, 1, "dpserver: cannot open token file..."),
        ([env.opts.qelcheck, "--server", "qel.sock", "check"], {}, 2,
         "qelcheck: --server: %s (see qelcheck --help)" % neither),
        ([env.opts.qelcheck, "check"], {"QEL_SERVER": "tcp:localhost"}, 2,
         'qelcheck: QEL_SERVER: address "tcp:localhost" lacks the port (tcp:HOST:PORT) (see qelcheck --help)'),
        (qel + ["-event", "qel.sock"], {}, 2, 'PVSS00qel: bad value "qel.sock" of -event: ' + neither),
        (qel + ["-event", "tcp:localhost"], {}, 2,
         'PVSS00qel: bad value "tcp:localhost" of -event: address "tcp:localhost" lacks the port (tcp:HOST:PORT)'),
        (qel + ["-event", "unix:"], {}, 2,
         'PVSS00qel: bad value "unix:" of -event: address "unix:" has an empty socket path'),
        (qel + ["-event", "-qel_config", "Pump"], {}, 2,
         'PVSS00qel: bad value "-qel_config" of -event: address "-qel_config" is neither unix:PATH nor tcp:HOST:PORT'),
        (qel + ["-num", "300"], {}, 2,
         'PVSS00qel: bad value "300" of -num: expected a manager number from 0 to 255'),
        (qel + ["-num"], {}, 2, 'PVSS00qel: bad value "" of -num: a manager number is missing'),
    ]
    for cmd, extra_env, status, line in cases:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT,
                           env=dict(os.environ, **extra_env))
        # A line that ends in "..." is the beginning of the line.
        same = r.stderr.startswith(line[:-3]) if line.endswith("...") else r.stderr == line + "\n"
        check(r.returncode == status and r.stdout == "" and same and r.stderr.count("\n") == 1,
              "%r %r: %r" % (extra_env, cmd[1:], r))

    # The server counts what it serves in the singular for one.
    one = os.path.join(env.dir, "one.json")
    with open(one, "w") as f:
        json.dump({"types": {"T": {"a": "int"}}, "datapoints": {"d": {"type": "T"}}}, f)
    p = Proc([env.opts.dpserver, "--project", one, "--listen", "unix:" + os.path.join(env.dir, "one.sock")],
             "dpserver")
    env.procs.append(p)
    line = p.wait_line("dpserver: serving ")
    check("(system System1, 1 type, 1 datapoint," in line, "singular: %r" % line)
    p.signal(signal.SIGTERM)
    p.wait_exit()

    # QEL_SERVER is where dpctl and qelcheck go without --server; --server wins.
    r = subprocess.run([env.opts.dpctl, "get", heart], capture_output=True, text=True, timeout=WAIT,
                       env=dict(os.environ, QEL_SERVER=env.address))
    check(r.returncode == 0 and r.stdout == "System1:%s 7\n" % heart, "dpctl with QEL_SERVER: %r" % r)
    r = subprocess.run([env.opts.dpctl, "--server", env.address, "get", heart], capture_output=True, text=True,
                       timeout=WAIT, env=dict(os.environ, QEL_SERVER="qel.sock"))
    check(r.returncode == 0, "--server over QEL_SERVER: %r" % r)
    r = subprocess.run([env.opts.qelcheck, "check"], capture_output=True, text=True, timeout=WAIT,
                       env=dict(os.environ, QEL_SERVER=env.address))
    check(r.returncode in (0, 1) and "cannot connect" not in r.stderr and r.stdout, "qelcheck with QEL_SERVER: %r" % r)


class StalledServer:
    """A server stand-in that accepts and reads, and never answers."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.address = "unix:" + path
        self.hellos = 0
        self.cond = threading.Condition()
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        if conn.recv(4096):
            with self.cond:
                self.hellos += 1
                self.cond.notify_all()
        while conn.recv(4096):
            pass

    def wait_hellos(self, n):
        """Until the n-th peer has sent its Hello: it waits for the welcome now."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while self.hellos < n:
                check(time.monotonic() < deadline, "no Hello %d in time" % n)
                self.cond.wait(0.2)


def case_stop_while_server_stalls(env):
    """A server that accepts and never answers: a stop signal still ends
    every program at once, and a tool that waits it out says that the
    server did not answer and names it."""
    stalled = StalledServer(os.path.join(env.dir, "stalled.sock"))
    qel = Proc([env.opts.qel, "-num", "1", "-event", stalled.address, "-first_ID", "V2_01", "-last_ID", "V2_04"],
               "PVSS00qel")
    env.procs.append(qel)
    stalled.wait_hellos(1)
    qel.signal(signal.SIGTERM)
    # The bound of every other road to the end; generous for a sanitizer build.
    check(qel.wait_exit(timeout=2.0) == 0, "PVSS00qel after SIGTERM in the welcome wait: " + qel.text())
    check_exit_lines(qel, num=0)
    check(qel.err == [], "PVSS00qel stderr: %r" % qel.err)

    waiting = "stopped while waiting for dpserver at %s to answer" % stalled.address
    tools = [(env.opts.dpctl, ["get", "PVSS00qel_1.heart_beat"]), (env.opts.qelcheck, ["check"])]
    for n, ((prog, args), sig, status) in enumerate(
            [(tools[0], signal.SIGINT, 130), (tools[1], signal.SIGINT, 130), (tools[0], signal.SIGTERM, 143)]):
        name = os.path.basename(prog)
        tool = Proc([prog, "--server", stalled.address] + args, name)
        env.procs.append(tool)
        stalled.wait_hellos(2 + n)
        tool.signal(sig)
        check(tool.wait_exit(timeout=2.0) == status, "%s after %s: %s" % (name, sig, tool.text()))
        check(tool.out == [] and tool.err == ["%s: %s" % (name, waiting)], tool.text())

    r = env.dpctl("get", "PVSS00qel_1.heart_beat", server=stalled.address)
    check(one_line_failure(r, 1, "dpctl: dpserver at %s did not answer within 5 s" % stalled.address),
          "dpctl against a stalled server: %r" % r)


def case_options(cases, extra):
    """The command line of a harness: the programs, the `extra` options and
    the case; returns the options and the case's function from `cases` (a
    module's globals), or exits with status 2 on an unknown case."""
    parser = argparse.ArgumentParser()
    for opt in ("--dpserver", "--dpctl", "--qel", "--project"):
        parser.add_argument(opt, required=True)
    for args, kwargs in extra:
        parser.add_argument(*args, **kwargs)
    parser.add_argument("case")
    opts = parser.parse_args()
    case = cases.get("case_" + opts.case)
    if case is None:
        print("unknown case %s" % opts.case, file=sys.stderr)
        sys.exit(2)
    return opts, case


def run(cases, extra):
    """Runs the case the command line names, from `cases` (a module's
    globals), in an Env of its own; the status to exit with."""
    opts, case = case_options(cases, extra)
    env = Env(opts)
    try:
        case(env)
    except Failure as e:
        print("FAIL %s: %s" % (opts.case, e))
        for p in env.procs:
            print("--- %s %s\n%s" % (p.name, " ".join(p.args), p.text()))
        return 1
    finally:
        env.close()
    print("PASS %s" % opts.case)
    return 0


def main():
    return run(globals(), [(("--echo",), {"help": "the example manager examples/echo_manager"}),
                           (("--qelcheck",), {"help": "the configuration checker tools/qelcheck"}),
                           (("--echo-project",), {"help": "its project file"})])


if __name__ == "__main__":
    sys.exit(main())
