#!/usr/bin/env python3
"""Load run: random register dumps at a set rate for a set time, spread
over four instances, with a dpctl watching the first instance's parameters.

At the end every parameter of every instance holds what the last dump
written to it decodes to, the watch's last line of each parameter shows
that value, every process is still running and stops in order, and the
resident memory of dpserver and PVSS00qel stayed flat: what each holds at
the end is within --max-growth of what it held once the run had warmed up.

Usage: load_run.py [--build DIR] [--rate DUMPS_PER_S] [--duration S] [--seed S]
"""

import json
import random
import signal
import subprocess
import sys
import time

import soak_common as soak
from soak_common import Failure, Proc, check, check_exit_lines

FIRST_ID, LAST_ID = 1, 4
# Memory is compared from this share of the run on, when the allocators
# and the server's buffers have reached their working size.
WARM_UP_SHARE = 0.3
# Growth below this is allocator noise, however short the run.
MIN_GROWTH_KIB = 4096
# How often the resident memory is read.
SAMPLE_EVERY_S = 0.5


def run(env, opts, rng):
    server = env.start_server()
    config = soak.Configuration(env)
    qel = env.start_qel(first="V2_%02d" % FIRST_ID, last="V2_%02d" % LAST_ID)
    instances = [soak.INSTANCE_FORMAT % i for i in range(FIRST_ID, LAST_ID + 1)]
    watched = instances[0]
    watcher = Proc([env.opts.dpctl, "--server", env.address, "--json", "watch"]
                   + [watched + p for p in config.parameters()], "watch")
    env.procs.append(watcher)
    writer = subprocess.Popen([opts.writer, "--server", env.address], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    last = {}
    samples = []  # (time into the run, server KiB, manager KiB)
    written = 0
    start = time.monotonic()
    next_sample = start
    try:
        while True:
            now = time.monotonic()
            if now - start >= opts.duration:
                break
            if now >= next_sample:
                samples.append((now - start, soak.rss_kib(server.popen.pid), soak.rss_kib(qel.popen.pid)))
                next_sample += SAMPLE_EVERY_S
            due = int((now - start) * opts.rate) + 1
            lines = []
            while written < due:
                instance = rng.choice(instances)
                dump, expected = config.random_dump(rng)
                last[instance] = expected
                lines.append("%s.Action.UpdateRegisters.Data %s\n" % (instance, dump))
                written += 1
            if lines:
                writer.stdin.write("".join(lines))
                writer.stdin.flush()
            time.sleep(min(0.01, 1.0 / opts.rate))
        out, err = writer.communicate(timeout=soak.WAIT * 3)  # ends its input
    except (BrokenPipeError, subprocess.TimeoutExpired):
        writer.kill()
        out, err = writer.communicate()
    elapsed = time.monotonic() - start
    check(writer.returncode == 0 and out.strip() == "wrote %d" % written,
          "writer: status %s, %r %r" % (writer.returncode, out, err))
    samples.append((elapsed, soak.rss_kib(server.popen.pid), soak.rss_kib(qel.popen.pid)))

    for instance, expected in last.items():
        env.wait_values(soak.instance_values(instance, expected), timeout=soak.WAIT * 3)
    if watched in last:
        final = soak.instance_values(watched, {k: v for k, v in last[watched].items()
                                               if k.startswith(".Parameter.")})
        deadline = time.monotonic() + soak.WAIT
        while True:
            shown = {}
            for line in list(watcher.out):
                obj = json.loads(line)
                shown[obj["name"].split(":", 1)[1]] = obj["value"]
            if all(shown.get(k) == v for k, v in final.items()):
                break
            check(time.monotonic() < deadline, "the watch's last lines are not the final values: %r"
                  % {k: (shown.get(k), v) for k, v in final.items() if shown.get(k) != v})
            time.sleep(0.05)

    for proc in (server, qel, watcher):
        check(proc.running(), "%s ended during the run:\n%s" % (proc.name, proc.text()))
    report = ["%d dumps in %.1f s (%.0f/s), watch lines %d" % (written, elapsed, written / elapsed, len(watcher.out))]
    warm = [s for s in samples if s[0] >= WARM_UP_SHARE * elapsed]
    for index, name in ((1, "dpserver"), (2, "PVSS00qel")):
        base, end, peak = warm[0][index], warm[-1][index], max(s[index] for s in warm)
        allowed = max(MIN_GROWTH_KIB, base * opts.max_growth / 100.0)
        report.append("%s RSS %d KiB at warm-up, %d KiB at the end, peak %d KiB" % (name, base, end, peak))
        check(end - base <= allowed, "%s memory grew from %d to %d KiB (allowed: %d KiB more)"
              % (name, base, end, allowed))

    watcher.signal(signal.SIGTERM)
    check(watcher.wait_exit() == 0, "watch after SIGTERM:\n" + watcher.text())
    qel.signal(signal.SIGTERM)
    check(qel.wait_exit() == 0, "PVSS00qel after SIGTERM:\n" + qel.text())
    check_exit_lines(qel)
    server.signal(signal.SIGTERM)
    check(server.wait_exit() == 0 and server.out[-1] == "dpserver: stopped", "server stop:\n" + server.text())
    return report


def main():
    opts = soak.options(__doc__.splitlines()[0], [
        (("--rate",), {"type": float, "default": 200.0, "help": "dumps per second (default 200)"}),
        (("--duration",), {"type": float, "default": 10.0, "help": "seconds of load (default 10)"}),
        (("--max-growth",), {"type": float, "default": 10.0,
                             "help": "percent of memory growth allowed after the warm-up (default 10)"}),
    ])
    if opts.rate <= 0 or opts.duration <= 0:
        print("load_run.py: --rate and --duration must be positive", file=sys.stderr)
        return 2
    rng = random.Random(opts.seed)
    print("load run: %.0f dumps/s for %.0f s, seed %d" % (opts.rate, opts.duration, opts.seed), flush=True)
    env = soak.Env(opts)
    try:
        report = run(env, opts, rng)
    except Failure as e:
        print("FAIL load run (seed %d): %s" % (opts.seed, e))
        for p in env.procs:
            print("--- %s %s\n%s" % (p.name, " ".join(p.args[:6]), "\n".join(p.text().splitlines()[-40:])))
        return 1
    finally:
        env.close()
    for line in report:
        print("load run: " + line)
    print("load run: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
