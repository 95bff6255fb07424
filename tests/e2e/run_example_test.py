#!/usr/bin/env python3
"""scripts/run-example.sh ends the way a user ends it, and leaves nothing
behind: no dpserver or PVSS00qel of its run, no run directory.

Usage: run_example_test.py SCRIPT BUILD_DIR CASE

The script runs with its output into a pipe, in a process group of its own
(as from a terminal, where Ctrl-C reaches the whole group), with --from
BUILD_DIR so that it builds nothing, and TMPDIR set to an empty directory
of the case: whatever of the run is left shows up there and in the command
lines of the processes that name it.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

WAIT = 30.0
LOG_HEADER = "== PVSS00qel log"


class Failure(Exception):
    pass


def leftover_processes(tmpdir):
    """The pids of every process whose command line names `tmpdir`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if tmpdir in cmdline:
            found.append((int(entry), cmdline.strip()))
    return found


def read_until(stream, marker, seen):
    """Reads lines into `seen` until one starts with `marker`."""
    while True:
        line = stream.readline()
        if not line:
            raise Failure("the output ended before %r:\n%s" % (marker, "".join(seen)))
        seen.append(line)
        if line.startswith(marker):
            return


# Each case: the line to read up to, what happens then, and whether the
# rest of the output is read (and must show the ordered stop).
CASES = {
    # `| head`: the reader goes away while the processes start.
    "pipe_closed_at_start": ("== starting PVSS00qel", "close", False),
    # `| head` or a reader that quits while the log is followed.
    "pipe_closed_while_following": (LOG_HEADER, "close", False),
    # `| tee` and Ctrl-C: tee ends with the script, the clean-up's own
    # lines meet a closed pipe.
    "ctrl_c_reader_gone": (LOG_HEADER, "sigint+close", False),
    # Ctrl-C on a terminal: the manager stops, then the server, status 0.
    "ctrl_c": (LOG_HEADER, "sigint", True),
    "sigterm": (LOG_HEADER, "sigterm", True),
}


def run(script, build, case):
    marker, action, read_rest = CASES[case]
    tmpdir = tempfile.mkdtemp(prefix="qel-run-example-test-")
    env = dict(os.environ, TMPDIR=tmpdir)
    proc = subprocess.Popen(["bash", script, "--from", build], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", env=env, start_new_session=True)
    seen = []
    try:
        read_until(proc.stdout, marker, seen)
        if "sigint" in action:
            os.killpg(proc.pid, signal.SIGINT)
        if action == "sigterm":
            os.kill(proc.pid, signal.SIGTERM)
        if "close" in action:
            proc.stdout.close()
        if read_rest:
            seen.extend(proc.stdout.readlines())
        try:
            status = proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the script did not end within %.0f s" % WAIT)
        left = leftover_processes(tmpdir)
        if left:
            raise Failure("processes of the run are left: %s" % left)
        if os.listdir(tmpdir):
            raise Failure("left in TMPDIR: %s" % os.listdir(tmpdir))
        if read_rest:
            out = "".join(seen)
            order = ["== stopping PVSS00qel", "\tExiting... ", "== stopping dpserver",
                     "dpserver: stopped"]
            at = [out.find(line) for line in order]
            if -1 in at or at != sorted(at):
                raise Failure("the stop is not shown in order %s:\n%s" % (order, out))
            expected = 0 if action == "sigint" else 143
            if status != expected:
                raise Failure("status %d, expected %d" % (status, expected))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for pid, _ in leftover_processes(tmpdir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        subprocess.run(["rm", "-rf", tmpdir])


def main():
    script, build, case = sys.argv[1:4]
    try:
        run(script, build, case)
    except Failure as e:
        print("FAIL %s: %s" % (case, e))
        return 1
    print("ok %s" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
