#!/usr/bin/env python3
"""Records the seed corpora of the wire harnesses from real sessions.

Usage: record_wire_seeds.py --dpserver BIN --dpctl BIN --qel BIN --project FILE --corpus DIR

Runs dpserver on the project with a recording proxy in front of it, and
sends dpctl commands and one PVSS00qel life through the proxy. Every
connection gives two streams: what the peer sent (a seed of
server_session_fuzz) and what the server sent back (a seed of
client_session_fuzz); wire_frame_fuzz gets both. The harnesses serve and expect the same
example project, so the identifiers in the recordings name real elements.
"""

import argparse
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

INSTANCE = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_01"


class Proxy:
    def __init__(self, listen_path, server_path):
        self.server_path = server_path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(listen_path)
        self.sock.listen(8)
        self.sessions = []  # (peer bytes, server bytes), in order of connection
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.server_path)
            record = (bytearray(), bytearray())
            with self.lock:
                self.sessions.append(record)
            threading.Thread(target=self._pump, args=(peer, server, record[0]), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, peer, record[1]), daemon=True).start()

    def _pump(self, src, dst, record):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            with self.lock:
                record.extend(data)
            try:
                dst.sendall(data)
            except OSError:
                return


def main():
    parser = argparse.ArgumentParser()
    for opt in ("--dpserver", "--dpctl", "--qel", "--project", "--corpus"):
        parser.add_argument(opt, required=True)
    opts = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qel-seeds-")
    server_path = os.path.join(work, "dpserver.sock")
    proxy_path = os.path.join(work, "proxy.sock")
    server = subprocess.Popen([opts.dpserver, "--project", opts.project, "--listen", "unix:" + server_path],
                              stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(server_path):
                break
            time.sleep(0.05)
        proxy = Proxy(proxy_path, server_path)
        via = ["--server", "unix:" + proxy_path]
        direct = ["--server", "unix:" + server_path]

        def dpctl(*args, route=via):
            subprocess.run([opts.dpctl] + route + list(args), check=True, capture_output=True, timeout=20)

        dpctl("list", "PVSS00qel_*", "kvQELDefaultConfig.X.Q1")
        dpctl("get", INSTANCE + ".Register.Readings.Q1.R005", "PVSS00qel_1.heart_beat",
              "kvQELDefaultConfig.X.Q2.R010")
        dpctl("--json", "get", INSTANCE + ".Action.UpdateRegisters.Data", INSTANCE + ".State.WriteError")
        dpctl("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0xA5F0,0,2,0x0A1F,0x12,0")
        watch = subprocess.Popen([opts.dpctl] + via + ["watch", "PVSS00qel_1.heart_beat", "--count", "2"],
                                 stdout=subprocess.DEVNULL)
        n = 0
        while watch.poll() is None and n < 200:
            n += 1
            dpctl("set", "PVSS00qel_1.heart_beat", str(n), route=direct)
            time.sleep(0.05)
        watch.wait(20)
        qel = subprocess.Popen([opts.qel, "-num", "1", "-event", "unix:" + proxy_path,
                                "-first_ID", "V2_01", "-last_ID", "V2_02"], stdout=subprocess.DEVNULL)
        time.sleep(1.0)
        dpctl("set", INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1005,0x1230,0,1,0x2010,0xFFFFFFF6,0",
              route=direct)
        time.sleep(0.5)
        qel.send_signal(signal.SIGTERM)
        qel.wait(20)
        time.sleep(0.5)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(20)
    names = ["list", "get", "get_json", "set", "watch", "qel"]
    sessions = [s for s in proxy.sessions if s[0]]
    for harness in ("server_session_fuzz", "wire_frame_fuzz", "client_session_fuzz"):
        os.makedirs(os.path.join(opts.corpus, harness), exist_ok=True)
    for name, (sent, answered) in zip(names, sessions):
        for harness, file, data in (("server_session_fuzz", name, sent),
                                    ("wire_frame_fuzz", name + "_sent", sent),
                                    ("wire_frame_fuzz", name + "_answered", answered),
                                    ("client_session_fuzz", name, answered)):
            with open(os.path.join(opts.corpus, harness, file), "wb") as f:
                f.write(bytes(data))
    print("recorded %d sessions into %s" % (len(sessions), opts.corpus))


if __name__ == "__main__":
    main()
