#!/usr/bin/env python3
"""End-to-end tests of dpserver's state file (--state), run as processes.

Usage: state_e2e.py --dpserver BIN --dpctl BIN --qel BIN --project FILE CASE

The processes, waits and checks are those of qel_e2e.py. The files are
checked with the sqlite3 shell.
"""

import json
import os
import signal
import subprocess
import sys

import qel_e2e
from qel_e2e import INSTANCE, Proc, check, parameters

KINDS = ("int", "uint", "float", "bool", "bit32", "char", "text", "time")
# Every byte a text can hold: dpctl takes it as an argument, as it is.
EVERY_TEXT_BYTE = bytes(range(1, 256))
# A value at the edge of every kind, as dpctl reads it (bytes: as they are).
EDGE_VALUES = {
    "int": "-2147483648", "uint": "4294967295", "float": "-1.5e-300", "bool": "true",
    "bit32": "0xDEADBEEF", "char": "255", "text": EVERY_TEXT_BYTE, "time": "4102444800.999",
    "dyn_int": "-1,0,2147483647", "dyn_uint": "[]", "dyn_float": "0.1,-1e308,5e-324",
    "dyn_bool": "1,0,1", "dyn_bit32": "0x0,0xFFFFFFFF", "dyn_char": "0,65,255",
    # JSON texts are UTF-8: every control character, quotes, a comma, and more than one byte per character.
    "dyn_text": json.dumps(["", "".join(chr(c) for c in range(1, 32)) + "\"',\\", "ä€😀", "x" * 300]),
    "dyn_time": "0.001,1.5",
}
KIND_DP = "kinds"
# How long the server waits before it tries a failed commit again.
RETRY_SECONDS = 5


def project_with_kinds(env):
    """The example project and a datapoint with one leaf of every kind."""
    with open(env.opts.project) as f:
        project = json.load(f)
    project["types"]["AllKinds"] = {k: k for k in KINDS + tuple("dyn_" + k for k in KINDS)}
    project["datapoints"][KIND_DP] = {"type": "AllKinds"}
    path = os.path.join(env.dir, "project.json")
    with open(path, "w") as f:
        json.dump(project, f)
    return path


def start_server(env, state, *extra, project=None, prefix=()):
    p = Proc(list(prefix) + [env.opts.dpserver, "--project", project or env.opts.project,
                             "--listen", env.address, "--state", state] + list(extra), "dpserver")
    env.procs.append(p)
    p.wait_line("dpserver: serving ")
    return p


def refused_start(env, state, *extra):
    """A dpserver on `state` that must not start: its status and stderr."""
    r = subprocess.run([env.opts.dpserver, "--project", env.opts.project, "--listen", env.address,
                        "--state", state] + list(extra),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=qel_e2e.WAIT)
    return r.returncode, r.stdout, r.stderr


def snapshot(env):
    """Every element's value as dpctl prints it, byte for byte."""
    r = subprocess.run([env.opts.dpctl, "--server", env.address, "get", "*"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=qel_e2e.WAIT)
    check(r.returncode == 0, "dpctl get * failed: %r" % r.stderr)
    return r.stdout


def sqlite(path, sql):
    r = subprocess.run(["sqlite3", path, sql], capture_output=True, text=True, timeout=qel_e2e.WAIT)
    check(r.returncode == 0, "sqlite3 %s %r: %s" % (path, sql, r.stderr))
    return r.stdout.strip()


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def dpctl_set(env, name, value):
    cmd = [env.opts.dpctl.encode(), b"--server", env.address.encode(), b"set", name.encode(),
           value if isinstance(value, bytes) else value.encode()]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=qel_e2e.WAIT)
    check(r.returncode == 0, "dpctl set %s failed (%d): %r" % (name, r.returncode, r.stderr))


# --- cases -----------------------------------------------------------------

def case_state_restart_keeps_every_value(env):
    """What dpctl and PVSS00qel wrote reads back the same, byte for byte,
    after the server ends by SIGTERM and after it is killed."""
    project = project_with_kinds(env)
    state = os.path.join(env.dir, "state.db")
    server = start_server(env, state, project=project)
    check("0 values restored from " + state in server.out[0], "start line: %r" % server.out[0])
    for kind, value in EDGE_VALUES.items():
        dpctl_set(env, "%s.%s" % (KIND_DP, kind), value)
    qel = env.start_qel()
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data",
                 "1,0x1005,0xA5F0,0,1,0x1006,0x80640032,0,1,0x2010,0xFFFFFFF6,0,"
                 "2,0x0A1F,0x01640C80,0,2,0x0B02,0x1D,0")
    env.wait_values(parameters(INSTANCE, {"Group1.Param1": 95, "Drive.Torque": 32868,
                                          "Sensors.Temperature": -10, "Bus.Count": 7}))
    qel.signal(signal.SIGTERM)
    check(qel.wait_exit() == 0, qel.text())
    before = snapshot(env)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        server.signal(sig)
        server.wait_exit()
        rows = int(sqlite(state, "SELECT count(*) FROM element"))
        # The text as the wire carries it: its kind, its length and every byte.
        text = ("00080000%08X" % len(EVERY_TEXT_BYTE)) + EVERY_TEXT_BYTE.hex().upper()
        blocks = sqlite(state, "SELECT hex(entries) FROM value_block")
        check(text in blocks, "the text of every byte is not in the file")
        check(rows > len(EDGE_VALUES), "only %d values stored" % rows)
        server = start_server(env, state, project=project)
        check("%d values restored from %s" % (rows, state) in server.out[0],
              "after %s: start line %r" % (sig.name, server.out[0]))
        after = snapshot(env)
        check(after == before, "after %s the values differ:\n%s" % (sig.name, diff(before, after)))
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0, server.text())
    check(sqlite(state, "PRAGMA integrity_check") == "ok", "integrity_check")


def diff(before, after):
    b, a = before.split(b"\n"), after.split(b"\n")
    return "\n".join("- %r\n+ %r" % (x, y) for x, y in zip(b, a) if x != y)[:3000]


def case_state_refuses_files_it_cannot_keep(env):
    """A file that is not a state file of this version, fails its check,
    is read-only or is held by another dpserver: one line, status 1, and
    the file as it was."""
    state = os.path.join(env.dir, "state.db")
    server = start_server(env, state)
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "7")
    # Held by a running server.
    status, out, err = refused_start(env, state)
    check(status == 1 and err.count("\n") == 1 and "is in use by another process" in err and state in err,
          "second server: %d %r %r" % (status, out, err))
    check(env.get_json(["PVSS00qel_1.heart_beat"]) == {"PVSS00qel_1.heart_beat": 7}, "first server")
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0, server.text())
    good = file_bytes(state)

    def other_version(path):
        sqlite(path, "PRAGMA user_version = 9")

    def damaged(path):
        # A table long enough to span pages, then pages past the header overwritten.
        sqlite(path, "PRAGMA journal_mode = DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
               " WHERE i < 300) INSERT INTO element (id, name, kind) SELECT 1000 + i, hex(randomblob(100)), 'text' FROM n")
        data = bytearray(file_bytes(path))
        check(len(data) > 6 * 4096, "the table is too short: %d bytes" % len(data))
        data[3 * 4096:5 * 4096] = b"\x5a" * (2 * 4096)
        with open(path, "wb") as f:
            f.write(data)

    def text(path):
        with open(path, "w") as f:
            f.write("heart_beat=7\n")

    cases = [("another version", other_version, "has schema version 9; this dpserver reads version 2"),
             ("a damaged file", damaged, "fails PRAGMA quick_check"),
             ("no SQLite file", text, "is not a SQLite file")]
    for what, make, message in cases:
        path = os.path.join(env.dir, what.replace(" ", "_") + ".db")
        with open(path, "wb") as f:
            f.write(good)
        make(path)
        kept = file_bytes(path)
        status, out, err = refused_start(env, path)
        check(status == 1 and err.count("\n") == 1 and message in err and path in err,
              "%s: %d %r %r" % (what, status, out, err))
        check(file_bytes(path) == kept and not os.path.exists(path + "-wal"), "%s was touched" % what)
        # --state-reset moves it aside, whole, and starts afresh.
        server = start_server(env, path, "--state-reset")
        moved = [l for l in server.out if "aside to " in l]
        check(len(moved) == 1 and "0 values restored" in server.out[-1], "%s reset: %r" % (what, server.out))
        aside = moved[0].rsplit("aside to ", 1)[1]
        check(file_bytes(aside) == kept, "%s: the file moved aside is not the old one" % what)
        server.signal(signal.SIGTERM)
        check(server.wait_exit() == 0, server.text())
    check_read_only(env, good)


def check_read_only(env, good):
    """Read-only: by its mode for a user, by a read-only mount for root (whom modes do not stop)."""
    ro = os.path.join(env.dir, "ro")
    os.mkdir(ro)
    path = os.path.join(ro, "state.db")
    with open(path, "wb") as f:
        f.write(good)
    if os.geteuid() == 0:
        view = os.path.join(env.dir, "ro-view")
        os.mkdir(view)
        if subprocess.run(["mount", "--bind", ro, view], capture_output=True).returncode != 0:
            print("read-only case skipped: no bind mount here")
            return
        try:
            subprocess.run(["mount", "-o", "remount,ro,bind", view], check=True, capture_output=True)
            status, out, err = refused_start(env, os.path.join(view, "state.db"))
        finally:
            subprocess.run(["umount", view], capture_output=True)
    else:
        os.chmod(path, 0o444)
        os.chmod(ro, 0o555)
        try:
            status, out, err = refused_start(env, path)
        finally:
            os.chmod(ro, 0o755)
    check(status == 1 and err.count("\n") == 1 and "read-only" in err, "read-only: %d %r %r" % (status, out, err))
    check(file_bytes(path) == good, "the read-only file changed")


def start_until_not_stored(env, state):
    """A server on `state` under a file size limit (a full disk) a little past
    the file's size, written to until it says that values are no longer
    stored; heart_beat is 11 in the file. The limit is a soft one, which
    the server's owner may lift."""
    server = start_server(env, state)
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "11")
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0, server.text())
    limit = os.path.getsize(state) + 64 * 1024
    server = start_server(env, state, prefix=("prlimit", "--fsize=%d:unlimited" % limit))
    check("1 value restored" in server.out[-1], "start line: %r" % server.out[-1])
    # Dumps of 200 records into the instances' dump elements, until the WAL passes the limit.
    for i in range(40):
        env.dpctl_ok("set", "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_0%d.Action.UpdateRegisters.Data" % (1 + i % 4),
                     ",".join("1,0x1005,%d,0" % (i * 1000 + k) for k in range(200)))
        if any("values are no longer stored" in l for l in server.out):
            break
    line = server.wait_line("values are no longer stored")
    check(state in line, "the line does not name the file: " + line)
    return server


def case_state_full_disk_keeps_serving(env):
    """Past a file size limit (a full disk) the server says once that values
    are no longer stored and serves on; the file keeps what it had."""
    state = os.path.join(env.dir, "state.db")
    server = start_until_not_stored(env, state)
    # It serves on, with the values in memory.
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "12")
    check(env.get_json(["PVSS00qel_1.heart_beat"]) == {"PVSS00qel_1.heart_beat": 12}, "served on")
    check(server.running(), server.text())
    check("values NOT STORED" in env.dpctl_ok("status"), "status while not stored")
    check(sum("values are no longer stored" in l for l in server.out) == 1, "more than one line: " + server.text())
    server.signal(signal.SIGKILL)
    server.wait_exit()
    check(sqlite(state, "PRAGMA integrity_check") == "ok", "integrity_check after the full disk")
    server = start_server(env, state)
    check(env.get_json(["PVSS00qel_1.heart_beat"]) == {"PVSS00qel_1.heart_beat": 11},
          "the value stored before the disk filled is gone")


def case_state_full_disk_recovers(env):
    """Once the disk takes writes again, the server stores again what changed
    while it could not, says so once, and a restart finds it."""
    state = os.path.join(env.dir, "state.db")
    server = start_until_not_stored(env, state)
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "12")
    subprocess.run(["prlimit", "--pid", str(server.popen.pid), "--fsize=unlimited:unlimited"], check=True)
    line = server.wait_line("values are stored again", timeout=RETRY_SECONDS + qel_e2e.WAIT)
    check(state in line, "the line does not name the file: " + line)
    check("values stored" in env.dpctl_ok("status"), "status once stored again")
    dumps = env.get_json(["KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_0%d.Action.UpdateRegisters.Data" % n
                          for n in range(1, 5)])
    server.signal(signal.SIGKILL)
    server.wait_exit()
    check(sum("values are no longer stored" in l for l in server.out) == 1, "more than one line: " + server.text())
    server = start_server(env, state)
    check(env.get_json(["PVSS00qel_1.heart_beat"]) == {"PVSS00qel_1.heart_beat": 12},
          "the value written while not stored is lost")
    check(env.get_json(list(dumps)) == dumps, "the dumps written while not stored are lost")


def case_state_options(env):
    """Without --state the server says it keeps values in memory; the state
    options need --state; stored values of elements the project no longer
    has are counted, listed with --verbose and kept until --state-prune."""
    server = qel_e2e.Env.start_server(env)
    check(server.out[0].endswith(", values in memory only) at " + env.address), "start line: %r" % server.out[0])
    server.signal(signal.SIGTERM)
    server.wait_exit()
    for option in ("--state-prune", "--state-reset", "--state-sync=full"):
        r = subprocess.run([env.opts.dpserver, "--project", env.opts.project, option], capture_output=True, text=True)
        check(r.returncode == 2 and "is an option of --state FILE" in r.stderr and r.stderr.count("\n") == 1,
              "%s alone: %d %r" % (option, r.returncode, r.stderr))
    project = project_with_kinds(env)
    state = os.path.join(env.dir, "state.db")
    server = start_server(env, state, "--state-sync", "full", project=project)
    env.dpctl_ok("set", KIND_DP + ".int", "5")
    env.dpctl_ok("set", KIND_DP + ".text", "gone soon")
    env.dpctl_ok("set", "PVSS00qel_1.heart_beat", "3")
    server.signal(signal.SIGKILL)
    server.wait_exit()
    # The example project has no datapoint "kinds".
    for extra, kept in ((("--verbose",), True), ((), True), (("--state-prune",), False), ((), False)):
        server = start_server(env, state, *extra)
        lines = [l for l in server.out if "no longer exist or changed kind" in l]
        listed = [l for l in server.out if l.startswith("dpserver:   not restored: ")]
        if kept:
            check(len(lines) == 1 and " holds 2 stored values of elements" in lines[0], "report: %r" % server.out)
            check(sorted(listed) == (["dpserver:   not restored: kinds.int: no such element",
                                      "dpserver:   not restored: kinds.text: no such element"]
                                     if extra else []), "list: %r" % server.out)
        elif "--state-prune" in extra:
            check(len(lines) == 1 and "removed (--state-prune)" in lines[0], "prune: %r" % server.out)
        else:
            check(not lines, "pruned values came back: %r" % server.out)
        check("1 value restored from " + state in server.out[-1], "start line: %r" % server.out[-1])
        check(env.get_json(["PVSS00qel_1.heart_beat"]) == {"PVSS00qel_1.heart_beat": 3}, "restored value")
        server.signal(signal.SIGTERM)
        check(server.wait_exit() == 0, server.text())
    check(sqlite(state, "SELECT name FROM element") == "PVSS00qel_1.heart_beat", "rows after pruning")


def main():
    return qel_e2e.run(globals(), [])


if __name__ == "__main__":
    sys.exit(main())
