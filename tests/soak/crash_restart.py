#!/usr/bin/env python3
"""Crash and restart: rounds of writing into dpserver with --state under
load (soak_writer writing register readings as fast as the server takes
them, dpctl set writing heartbeats one by one, a dpctl watching all of
them), killing the server with SIGKILL at a random moment, and starting
it again on the same file.

Each round checks that the file passes PRAGMA integrity_check, and that
after the restart every element holds the last value the watcher saw of
it and the last value a dpctl set wrote with status 0, or a later write
of the same element: every value is a counter that only grows, so a
later write holds a greater one. No element holds a value never written.

Usage: crash_restart.py [--build DIR] [--rounds N] [--seed S]

Prints one line per round and the seed; rerun with --seed to repeat a run.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import soak_common as soak
from soak_common import Failure, Proc, check

INSTANCES = [soak.INSTANCE_FORMAT % i for i in range(1, 5)]
READINGS = [i + ".Register.Readings." + r for i in INSTANCES
            for r in ("Q1.R005", "Q1.R006", "Q2.R010", "I2C_0A.R1F", "I2C_0B.R02")]
HEARTBEATS = ["PVSS00qel_1.heart_beat", "PVSS00qel_2.heart_beat"]
# The kill lands this long into the load: early in a round or well into it.
MIN_KILL_S, MAX_KILL_S = 0.1, 1.5
# soak_writer gets its lines in slices of this many.
SLICE = 50


class Counter:
    """Values that only grow, shared by the writing threads."""

    def __init__(self, start):
        self.lock = threading.Lock()
        self.value = start

    def next(self):
        with self.lock:
            self.value += 1
            return self.value


def start_server(env, state):
    p = Proc([env.opts.dpserver, "--project", env.opts.project, "--listen", env.address, "--state", state, "--log-level", "debug"],
             "dpserver")
    env.procs.append(p)
    p.wait_line("dpserver: serving ")
    return p


def start_watcher(env, server):
    before = sum("connected client" in l for l in server.out)
    watcher = Proc([env.opts.dpctl, "--server", env.address, "--json", "watch"] + READINGS + HEARTBEATS, "watch")
    env.procs.append(watcher)
    deadline = time.monotonic() + soak.WAIT
    while sum("connected client" in l for l in server.out) <= before:
        check(watcher.running(), "the watch ended: " + watcher.text())
        check(time.monotonic() < deadline, "the watch did not connect")
        time.sleep(0.02)
    env.dpctl_ok("get", HEARTBEATS[0])  # the watch's subscriptions are answered by now
    return watcher


def feed_writer(writer, rng, counter, written, stop):
    """Lines for soak_writer until it or the server ends."""
    try:
        while not stop.is_set():
            lines = []
            for _ in range(SLICE):
                name = rng.choice(READINGS)
                value = counter.next()
                written.setdefault(name, set()).add(value)
                lines.append("%s %d\n" % (name, value))
            writer.stdin.write("".join(lines))
            writer.stdin.flush()
    except (BrokenPipeError, OSError, ValueError):
        pass


def set_heartbeats(env, rng, counter, written, acked, stop):
    """dpctl set, one process per write; the writes it returned 0 for."""
    while not stop.is_set():
        name = rng.choice(HEARTBEATS)
        value = counter.next()
        written.setdefault(name, set()).add(value)
        r = env.dpctl("set", name, str(value), timeout=soak.WAIT)
        if r.returncode != 0:
            return
        acked[name] = max(acked.get(name, 0), value)


def integrity(state, directory):
    """PRAGMA integrity_check of a copy, so that the restart finds the file as the kill left it."""
    copy = os.path.join(directory, "copy.db")
    for suffix in ("", "-wal"):
        if os.path.exists(copy + suffix):
            os.unlink(copy + suffix)
        if os.path.exists(state + suffix):
            shutil.copyfile(state + suffix, copy + suffix)
    r = subprocess.run(["sqlite3", copy, "PRAGMA integrity_check"], capture_output=True, text=True, timeout=soak.WAIT)
    return r.stdout.strip() if r.returncode == 0 else r.stderr.strip()


def one_round(env, rng, server, state, counter, values):
    """Load, kill, restart, check; returns the running server and what was shown."""
    watcher = start_watcher(env, server)
    writer = subprocess.Popen([env.opts.writer, "--server", env.address], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    written = {name: {value} for name, value in values.items()}  # the values held at the start count as written
    acked = {}
    stop = threading.Event()
    threads = [threading.Thread(target=feed_writer, args=(writer, random.Random(rng.random()), counter, written, stop)),
               threading.Thread(target=set_heartbeats,
                                args=(env, random.Random(rng.random()), counter, written, acked, stop))]
    for t in threads:
        t.start()
    delay = rng.uniform(MIN_KILL_S, MAX_KILL_S)
    time.sleep(delay)
    server.signal(signal.SIGKILL)
    status = server.wait_exit()
    stop.set()
    check(status == -signal.SIGKILL, "dpserver after SIGKILL: status %d\n%s" % (status, server.text()))
    writer.wait(soak.WAIT)
    for t in threads:
        t.join(soak.WAIT)
    watcher.wait_exit()
    seen = {}
    for line in watcher.out:
        change = json.loads(line)
        name = change["name"].split(":", 1)[1]
        seen[name] = max(seen.get(name, 0), change["value"])
    check(seen, "the watcher saw nothing before the kill")
    result = integrity(state, env.dir)
    check(result == "ok", "PRAGMA integrity_check after the kill: %s" % result)

    server = start_server(env, state)
    after = env.get_json(READINGS + HEARTBEATS)
    for name in READINGS + HEARTBEATS:
        value = after[name]
        for what, shown in (("the watcher saw", seen), ("dpctl set returned 0 for", acked)):
            check(name not in shown or value >= shown[name],
                  "%s holds %d after the restart; %s %s" % (name, value, what, shown.get(name)))
        check(value in written.get(name, {0}), "%s holds %d, which was never written" % (name, value))
    shown = len(seen) + len(acked)
    summary = "killed after %.0f ms, %d values sent, %d leaves shown" % (
        delay * 1000, sum(len(v) for v in written.values()), shown)
    return server, after, summary


def main():
    opts = soak.options(__doc__.splitlines()[0], [
        (("--rounds",), {"type": int, "default": 5, "help": "rounds to run (default 5)"}),
    ])
    rng = random.Random(opts.seed)
    print("crash and restart: %d rounds, seed %d" % (opts.rounds, opts.seed), flush=True)
    env = soak.Env(opts)
    state = os.path.join(env.dir, "state.db")
    try:
        server = start_server(env, state)
        values = env.get_json(READINGS + HEARTBEATS)
        counter = Counter(0)
        for number in range(1, opts.rounds + 1):
            started = time.monotonic()
            server, values, what = one_round(env, rng, server, state, counter, values)
            print("round %d: %s: ok (%.1f s)" % (number, what, time.monotonic() - started), flush=True)
        server.signal(signal.SIGTERM)
        check(server.wait_exit() == 0, "server stop:\n" + server.text())
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL (seed %d): %s" % (opts.seed, e))
        for p in env.procs[-4:]:
            print("--- %s %s\n%s" % (p.name, " ".join(p.args[:6]), p.text()[-4000:]))
        return 1
    finally:
        env.close()
    print("crash and restart: %d rounds passed" % opts.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
