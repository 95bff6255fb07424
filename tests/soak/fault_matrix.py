#!/usr/bin/env python3
"""Fault matrix: rounds of starting dpserver and PVSS00qel with a watching
dpctl, writing a random register dump, and ending one of the three with
SIGKILL or SIGTERM at a random moment soon after.

Each round checks the exit statuses and lines of every process, that none
hangs or leaves a core file, that the server serves the others on when a
peer dies, and that a restarted manager (or the one still running) decodes
the next dump to the values computed from the configuration's records.

Usage: fault_matrix.py [--build DIR] [--rounds N] [--seed S]

Prints one line per round and the seed; rerun with --seed to repeat a run.
"""

import os
import random
import signal
import subprocess
import sys
import time

import soak_common as soak
from soak_common import Failure, Proc, check, check_exit_lines

VICTIMS = ("server", "manager", "watcher")
SIGNALS = (signal.SIGKILL, signal.SIGTERM)
# The fault lands within this long of the dump's write: before, during or
# after its decoding.
MAX_FAULT_DELAY_S = 0.3
FIRST_ID, LAST_ID = 1, 2


def start_watcher(env, server, config, instance):
    """A dpctl watching the instance's parameters, subscribed when this returns."""
    before = sum("connected client" in l for l in server.out)
    watcher = Proc([env.opts.dpctl, "--server", env.address, "--json", "watch"]
                   + [instance + p for p in config.parameters()], "watch")
    env.procs.append(watcher)
    deadline = time.monotonic() + soak.WAIT
    while sum("connected client" in l for l in server.out) <= before:
        check(watcher.running(), "the watch ended: " + watcher.text())
        check(time.monotonic() < deadline, "the watch did not connect")
        time.sleep(0.02)
    env.dpctl_ok("get", "PVSS00qel_1.heart_beat")  # the watch's subscriptions are answered by now
    return watcher


def write_and_check(env, config, rng, instance):
    """Writes a random dump and waits until every value it must give is there."""
    dump, expected = config.random_dump(rng)
    env.dpctl_ok("set", instance + ".Action.UpdateRegisters.Data", dump)
    env.wait_values(soak.instance_values(instance, expected))


def killed(sig):
    """The status of a process ended by `sig`: -9 for SIGKILL; 0 for SIGTERM, which every program handles."""
    return -signal.SIGKILL if sig == signal.SIGKILL else 0


def one_round(env, rng):
    victim = rng.choice(VICTIMS)
    sig = rng.choice(SIGNALS)
    delay = rng.uniform(0, MAX_FAULT_DELAY_S)
    instance = soak.INSTANCE_FORMAT % rng.randint(FIRST_ID, LAST_ID)
    server = env.start_server()
    config = soak.Configuration(env)
    qel = env.start_qel(first="V2_%02d" % FIRST_ID, last="V2_%02d" % LAST_ID)
    # The manager has decoded its first values once a dump is decoded.
    write_and_check(env, config, rng, instance)
    watcher = start_watcher(env, server, config, instance)

    dump, _ = config.random_dump(rng)
    env.dpctl_ok("set", instance + ".Action.UpdateRegisters.Data", dump)
    time.sleep(delay)
    target = {"server": server, "manager": qel, "watcher": watcher}[victim]
    target.signal(sig)
    status = target.wait_exit()
    check(status == killed(sig), "%s after %s: status %d\n%s"
          % (victim, sig.name, status, target.text()))

    if victim == "server":
        if sig == signal.SIGTERM:
            check(server.out[-1] == "dpserver: stopped", "last server line: %r" % server.out[-1:])
        # Its peers end in order: the manager with its exit lines, the watch with one line.
        check(qel.wait_exit() == 0, "manager after the server's end:\n" + qel.text())
        check_exit_lines(qel)
        check(watcher.wait_exit() == 1 and len(watcher.err) == 1
              and "connection to dpserver lost" in watcher.err[0], "watch after the server's end:\n" + watcher.text())
        server = env.start_server()  # over the stale socket of a killed server
        qel = env.start_qel(first="V2_%02d" % FIRST_ID, last="V2_%02d" % LAST_ID)
        watcher = start_watcher(env, server, config, instance)
    elif victim == "manager":
        if sig == signal.SIGTERM:
            check_exit_lines(qel)
        server.wait_line(lambda l: "disconnected manager 8/1 (PVSS00qel" in l)
        check(watcher.running(), "the watch ended with the manager:\n" + watcher.text())
        # The same manager number is free again at once.
        qel = env.start_qel(first="V2_%02d" % FIRST_ID, last="V2_%02d" % LAST_ID)
    else:
        check(sig == signal.SIGKILL or not watcher.err, "watch after SIGTERM: " + watcher.text())
        server.wait_line(lambda l: "disconnected client" in l and "(dpctl" in l)
        check(qel.running(), "the manager ended with the watch:\n" + qel.text())

    write_and_check(env, config, rng, instance)
    for proc in (watcher, qel):
        if proc.running():
            proc.signal(signal.SIGTERM)
            check(proc.wait_exit() == 0 and not proc.err, "%s after SIGTERM:\n%s" % (proc.name, proc.text()))
    check_exit_lines(qel)
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0 and server.out[-1] == "dpserver: stopped", "server stop:\n" + server.text())
    cores = soak.core_files(env.dir)
    check(not cores, "core files: %r" % cores)
    return "%s %s after %.0f ms" % (victim, sig.name, delay * 1000)


def main():
    opts = soak.options(__doc__.splitlines()[0], [
        (("--rounds",), {"type": int, "default": 10, "help": "rounds to run (default 10)"}),
    ])
    rng = random.Random(opts.seed)
    print("fault matrix: %d rounds, seed %d" % (opts.rounds, opts.seed), flush=True)
    for number in range(1, opts.rounds + 1):
        env = soak.Env(opts)
        # Core files of the round's processes land in its own directory.
        here = os.getcwd()
        os.chdir(env.dir)
        started = time.monotonic()
        try:
            what = one_round(env, rng)
        except (Failure, subprocess.TimeoutExpired) as e:
            print("FAIL round %d (seed %d): %s" % (number, opts.seed, e))
            for p in env.procs:
                print("--- %s %s\n%s" % (p.name, " ".join(p.args[:6]), p.text()))
            return 1
        finally:
            os.chdir(here)
            env.close()
        print("round %d: %s: ok (%.1f s)" % (number, what, time.monotonic() - started), flush=True)
    print("fault matrix: %d rounds passed" % opts.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
