#!/usr/bin/env python3
"""Hostile peers: what careless or hostile peers can make a real dpserver
hold, read from its resident memory (VmRSS, and its peak VmHWM), and a
manager that connects while its server is stalled.

Cases (all by default, or those named):
  announced  150 registered peers over TCP without a token each announce a
             frame of 16 MiB and send 1 KiB of it: the server grows by what
             they sent, not by what they announced (2.4 GiB).
  hellos     1000 connections each send 60 KiB of a Hello and wait: at most
             --max-unregistered of them are kept, the rest closed at once
             with one line.
  output     16 watchers that do not read (stopped dpctl watch processes),
             --max-output 8 MiB, three writes of a dyn of 1,100,000
             elements (8.8 MB): each watcher is dropped before its share is
             encoded, and the server's peak stays near what the writes cost
             with no watcher.
  stall      the server is stopped (SIGSTOP) while PVSS00qel connects, long
             enough for one attempt to give up; once it runs again the
             manager registers and runs on, not refused by its own ghost.

Usage: hostile_peers.py [--build DIR] [CASE ...]
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import time

import soak_common as soak
from soak_common import Failure, Proc, check

from qel_e2e import CONFIG_LINE, INSTANCE, hello_frame  # noqa: E402

MIB = 1024 * 1024
MAX_FRAME = 16 * MIB
DATA = INSTANCE + ".Action.UpdateRegisters.Data"


def status_kib(pid, field):
    """A line of /proc/PID/status in KiB: VmRSS, VmHWM."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Failure("no %s for process %d" % (field, pid))


def start_server(env, *args):
    """A dpserver with extra options; the address it serves."""
    p = Proc([env.opts.dpserver, "--project", env.opts.project, "--log-level", "debug"] + list(args), "dpserver")
    env.procs.append(p)
    line = p.wait_line("dpserver: serving ")
    return p, line.rsplit(" at ", 1)[1]


def tcp_connect(address):
    host, port = address[len("tcp:"):].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=soak.WAIT)
    return s


def read_frame(s):
    """(type, payload) of the next frame."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            check(chunk, "the server closed the connection")
            data += chunk
        return data
    header = exactly(8)
    check(header[:2] == b"QD", "not a frame: %r" % header)
    return header[3], exactly(int.from_bytes(header[4:8], "big"))


def sync(env, address):
    """Returns once the server has gone through a pass after everything sent before."""
    r = env.dpctl("get", "PVSS00qel_1.heart_beat", server=address)
    check(r.returncode == 0, "dpctl get: %r" % r)


def registered(address, program):
    """A raw connection registered as a client."""
    s = tcp_connect(address)
    s.sendall(hello_frame(program))
    kind, _ = read_frame(s)
    check(kind == 2, "%s: no Welcome but frame type %d" % (program, kind))
    # Right behind the Welcome: the Notice that the server takes SingleWrites.
    kind, _ = read_frame(s)
    check(kind == 11, "%s: no Notice after the Welcome but frame type %d" % (program, kind))
    return s


def sync_on(s):
    """The same through a connection of its own: a ConnectEvent and its answer."""
    s.sendall(b"QD\x01\x04\x00\x00\x00\x00")
    kind, _ = read_frame(s)
    check(kind == 5, "no EventConnected but frame type %d" % kind)


def case_announced(env):
    server, address = start_server(env, "--listen", "tcp::0")
    sync(env, address)
    before = status_kib(server.popen.pid, "VmRSS")
    peers = []
    for i in range(150):
        s = registered(address, b"announcer")
        s.sendall(b"QD\x01\x08" + MAX_FRAME.to_bytes(4, "big") + b"\x55" * 1024)
        peers.append(s)
    sync(env, address)
    grown = status_kib(server.popen.pid, "VmRSS") - before
    for s in peers:
        s.close()
    # A few KiB per connection; sized by the announced length it was 16 MiB each.
    check(grown < 24 * 1024, "150 announcers grew the server by %d KiB" % grown)
    return ["150 peers announcing 16 MiB each, 1 KiB sent: +%d KiB" % grown]


def case_hellos(env):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    server, address = start_server(env, "--listen", "tcp::0", "--hello-timeout", "120")
    # Registered before the flood: a new connection during it is turned away.
    bystander = registered(address, b"bystander")
    sync_on(bystander)
    before = status_kib(server.popen.pid, "VmRSS")
    partial = b"QD\x01\x01" + (64 * 1024).to_bytes(4, "big") + b"\0" * 60000
    peers = []
    closed = 0
    for _ in range(1000):
        try:
            s = tcp_connect(address)
            peers.append(s)
            s.sendall(partial)
        except OSError:
            closed += 1
    sync_on(bystander)
    grown = status_kib(server.popen.pid, "VmRSS") - before
    lines = [l for l in server.out if "waiting for their Hello" in l]
    for s in peers:
        s.close()
    # 256 of them at about 64 KiB each; all 1000 held would be 63 MiB.
    check(grown < 40 * 1024, "1000 half Hellos grew the server by %d KiB" % grown)
    check(len(lines) == 1 and "256 connections are waiting for their Hello" in lines[0],
          "the lines of the flood:\n" + server.text())
    return ["1000 connections with 60 KiB of a Hello each: +%d KiB, one line" % grown]


def peak_of_writes(env, watchers):
    """How far three writes of a dyn of 1,100,000 elements (8.8 MB encoded)
    raise a server's peak memory while `watchers` stopped dpctl watch
    processes are subscribed to it, with --max-output 8 MiB; and how many
    of them it dropped as slow."""
    address = "unix:" + os.path.join(env.dir, "output%d.sock" % watchers)
    server, address = start_server(env, "--listen", address, "--max-output", str(8 * MIB))
    stopped = []
    for i in range(watchers):
        w = Proc([env.opts.dpctl, "--server", address, "watch", DATA], "watch%d" % i)
        env.procs.append(w)
        stopped.append(w)
    deadline = time.monotonic() + soak.WAIT
    while sum("connected client" in l for l in server.out) < watchers:
        check(time.monotonic() < deadline, "the watchers did not connect:\n" + server.text())
        time.sleep(0.05)
    sync(env, address)  # their subscriptions are answered by now
    for w in stopped:
        os.kill(w.popen.pid, signal.SIGSTOP)
    before = status_kib(server.popen.pid, "VmHWM")
    big = ",".join(str(i) for i in range(1100000))
    for _ in range(3):
        # The last line is small: the writer reads it back, not the big value.
        writer = subprocess.run([env.opts.writer, "--server", address],
                                input="%s %s\nPVSS00qel_1.heart_beat 5\n" % (DATA, big),
                                capture_output=True, text=True, timeout=soak.WAIT * 3)
        check(writer.returncode == 0 and writer.stdout.strip() == "wrote 2", "writer: %r" % writer)
    peak = status_kib(server.popen.pid, "VmHWM") - before
    for w in stopped:
        os.kill(w.popen.pid, signal.SIGCONT)
    dropped = sum("more than %d bytes of output queued unread" % (8 * MIB) in l for l in server.out)
    server.signal(signal.SIGTERM)
    server.wait_exit()
    return peak, dropped


def case_output(env):
    alone, _ = peak_of_writes(env, 0)
    peak, dropped = peak_of_writes(env, 16)
    check(dropped == 16, "%d of 16 watchers were dropped" % dropped)
    # Each share is over the bound: none is encoded. Encoded in full before
    # the bound was checked, the 16 shares took it about 100 MiB higher.
    check(peak - alone < 32 * 1024,
          "with 16 stopped watchers the writes raised the peak by %d KiB, alone by %d KiB" % (peak, alone))
    return ["3 writes of 8.8 MB: peak +%d KiB alone, +%d KiB with 16 stopped watchers (all dropped)"
            % (alone, peak)]


def case_stall(env):
    server = env.start_server()
    os.kill(server.popen.pid, signal.SIGSTOP)
    try:
        qel = env.start_qel(wait_ready=False)
        # One attempt gives up after 5 s; the next is waiting when the server goes on.
        time.sleep(7)
    finally:
        os.kill(server.popen.pid, signal.SIGCONT)
    qel.wait_line(CONFIG_LINE)
    env.wait_values({"PVSS00qel_1.heart_beat": 1})
    check(qel.running(), "PVSS00qel ended:\n" + qel.text())
    check(not any("refused" in l for l in server.out), "a refusal:\n" + server.text())
    check(any("before it registered: the peer had closed its end before its Hello was handled" in l
              for l in server.out), "no abandoned attempt seen:\n" + server.text())
    return ["a manager connecting through a 7 s stall registers and runs"]


CASES = {"announced": case_announced, "hellos": case_hellos, "output": case_output, "stall": case_stall}


def main():
    opts = soak.options(__doc__.splitlines()[0], [
        (("cases",), {"nargs": "*", "metavar": "CASE", "help": "cases to run (default: all)"})])
    names = opts.cases or list(CASES)
    for name in names:
        if name not in CASES:
            print("hostile_peers.py: no case %r; cases: %s" % (name, ", ".join(CASES)), file=sys.stderr)
            return 2
    failed = 0
    for name in names:
        env = soak.Env(opts)
        try:
            for line in CASES[name](env):
                print("hostile peers: %s: %s" % (name, line), flush=True)
        except Failure as e:
            failed += 1
            print("FAIL hostile peers %s: %s" % (name, e))
            for p in env.procs:
                print("--- %s %s\n%s" % (p.name, " ".join(p.args[:6]), "\n".join(p.text().splitlines()[-40:])))
        finally:
            env.close()
    print("hostile_peers: %d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
