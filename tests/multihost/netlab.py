"""A small network of hosts on one Linux machine, for tests and benchmarks.

Every host is a network namespace with one interface, eth0, whose other end
is a port of a bridge in a switch namespace of its own. Nothing is made in
the machine's own namespace, so a lab cannot disturb the machine's network,
and two labs never collide: every name carries the pid of the process that
made it (qmh<pid>-<host>). close() deletes the namespaces, which takes the
bridge and the veth pairs with them; sweep_stale() removes what a killed
run left behind.

A partition drops every frame to and from a host's bridge port with an
nftables table in the switch namespace, as a cut link would: the hosts get
no error, their packets just vanish. heal() deletes the table.

Needs root, iproute2 (ip) and nftables (nft).
"""

import os
import re
import shutil
import subprocess

PREFIX = "qmh"
SUBNET = "10.66.0."
PARTITION_TABLE = "qmh_partition"
# Stale labs of this program (or another user of this module) are told by
# their pid's command line.
OWNER_MARK = "multihost"


class LabError(Exception):
    pass


def run(*args, check=True):
    r = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise LabError("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
    return r


def unavailable():
    """Why no lab can be built here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install-deps.sh installs it)" % tool
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    r = run("ip", "netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot create a network namespace: %s" % r.stderr.strip()
    try:
        for what, args in (("a bridge", ["link", "add", "br0", "type", "bridge"]),
                           ("a veth pair", ["link", "add", "v0", "type", "veth", "peer", "name", "v1"])):
            r = run("ip", "-n", probe, *args, check=False)
            if r.returncode != 0:
                return "cannot create %s in a namespace: %s" % (what, r.stderr.strip())
        r = subprocess.run(["ip", "netns", "exec", probe, "nft", "-f", "-"], capture_output=True, text=True,
                           timeout=30, input="table bridge probe {\n  chain cut { type filter hook forward"
                           " priority 0; policy accept; }\n}\n")
        if r.returncode != 0:
            return "nftables bridge filtering does not work in a namespace: %s" % r.stderr.strip()
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


def _kill_namespace_processes(ns):
    r = run("ip", "netns", "pids", ns, check=False)
    for pid in r.stdout.split():
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass


def _delete_namespace(ns):
    _kill_namespace_processes(ns)
    run("ip", "netns", "del", ns, check=False)


def _owner_alive(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return OWNER_MARK.encode() in f.read()
    except OSError:
        return False


def sweep_stale():
    """Deletes the namespaces of labs whose process is gone."""
    r = run("ip", "netns", "list", check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(r"^%s(\d+)-" % PREFIX, name)
        if m and int(m.group(1)) != os.getpid() and not _owner_alive(int(m.group(1))):
            _delete_namespace(name)


class Lab:
    """Hosts on one bridge; host i gets the address SUBNET + its number."""

    def __init__(self):
        self.tag = "%s%d" % (PREFIX, os.getpid())
        self.switch = self.tag + "-sw"
        self.hosts = {}  # name -> (namespace, address)
        self.ports = {}  # name -> the host's port on the bridge
        self.namespaces = []
        try:
            self._add_namespace(self.switch)
            run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
            run("ip", "-n", self.switch, "link", "set", "br0", "up")
        except Exception:
            self.close()
            raise

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")

    def add_host(self, name, number):
        """A host with address SUBNET + number; returns the address."""
        ns = "%s-%s" % (self.tag, name)
        address = SUBNET + str(number)
        self._add_namespace(ns)
        port = "p%d" % number  # the switch's end; interface names hold 15 characters
        run("ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", self.switch)
        run("ip", "-n", self.switch, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        self.hosts[name] = (ns, address)
        self.ports[name] = port
        return address

    def namespace(self, host):
        return self.hosts[host][0]

    def address(self, host):
        return self.hosts[host][1]

    def command(self, host, args):
        """The command line that runs `args` on the host."""
        return ["ip", "netns", "exec", self.namespace(host)] + list(args)

    def _partition_table(self, host):
        return "%s_%s" % (PARTITION_TABLE, host)

    def partition(self, host):
        """Cuts the host off: its switch port drops every frame both ways, as
        a pulled cable or a dead link would, so neither end gets an error."""
        port = self.ports[host]
        rules = ("table bridge %s {\n"
                 "  chain cut { type filter hook forward priority 0; policy accept;"
                 " iifname \"%s\" drop; oifname \"%s\" drop; }\n"
                 "}\n" % (self._partition_table(host), port, port))
        r = subprocess.run(["ip", "netns", "exec", self.switch, "nft", "-f", "-"], input=rules,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise LabError("nft: %s" % r.stderr.strip())

    def heal(self, host):
        run("ip", "netns", "exec", self.switch, "nft", "delete", "table", "bridge", self._partition_table(host))

    def close(self):
        for ns in reversed(self.namespaces):
            _delete_namespace(ns)
        self.namespaces = []
