"""What the soak runs share: the programs of a build, the example project's
configuration read back from a running server, random register dumps and
the parameter values a dump must decode to, and the memory of a process.

The processes and waits are the end-to-end harness's (tests/e2e/qel_e2e.py).
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import qel_e2e  # noqa: E402

from qel_e2e import Env, Failure, Proc, check, check_exit_lines  # noqa: E402,F401

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIG_DP = "kvQELDefaultConfig"
INSTANCE_FORMAT = "KVQELDEFAULTCONFIG/kvQELDefaultConfigV2_%02d"
# Kind 3 is no register kind: the receiver skips such a record.
SKIPPED_KIND = 3


def options(description, extra):
    """The command line of a soak script: where the programs are, plus `extra`."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"),
                        help="build directory with the programs (default: build/dev)")
    parser.add_argument("--project", default=os.path.join(ROOT, "examples", "project.json"))
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    for args, kwargs in extra:
        parser.add_argument(*args, **kwargs)
    opts = parser.parse_args()
    opts.dpserver = os.path.join(opts.build, "server", "dpserver")
    opts.dpctl = os.path.join(opts.build, "tools", "dpctl")
    opts.qel = os.path.join(opts.build, "handler", "PVSS00qel")
    opts.writer = os.path.join(opts.build, "tests", "soak_writer")
    for program in (opts.dpserver, opts.dpctl, opts.qel, opts.writer):
        if not os.access(program, os.X_OK):
            parser.error("%s is missing; build first (cmake --build --preset dev)" % program)
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 31)
    return opts


def read_decimal(text):
    """A number field of a parameter record: blanks, a sign, then digits; none gives 0."""
    s = text.lstrip(" \t\n\r\f\v")
    sign = 1
    if s[:1] in ("+", "-"):
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    digits = ""
    for c in s:
        if not c.isdigit():
            break
        digits += c
    value = sign * int(digits) if digits else 0
    return max(-(1 << 31), min((1 << 31) - 1, value))


def parse_records(records):
    """The fields of a leaf's records, each [offset, count, type, group, parameter].

    Seven passes over each record; fields a record does not set keep what
    the one before left.
    """
    state = [0, 0, 0, "", "", 0, 0]
    fields = []
    for record in records:
        work = record
        for step in range(7):
            if "," in work:
                piece, work = work.split(",", 1)
                if step < 6:
                    state[step] = piece if step in (3, 4) else read_decimal(piece)
            else:
                state[6] = read_decimal(work)
        fields.append([state[6], state[5], state[2], state[4], state[3]])
    return fields


def field_mask(count):
    if count <= 1:
        return 1
    return 0xFFFFFFFF if count >= 32 else (1 << count) - 1


def decode(value, field):
    """The (element, value) a field writes for a register value, or None."""
    offset, count, kind, group, parameter = field
    x = (value >> (offset % 32)) & field_mask(count)
    element = ".Parameter.Readings.%s.%s" % (group, parameter)
    if kind == 1:
        return element, x - (1 << 32) if x & 0x80000000 else x
    if kind == 6:
        return element, bool(x & 1)
    if kind in (8, 12):
        return element, x
    return None


class Configuration:
    """The registers of the configuration datapoint and their fields, as the server holds them."""

    def __init__(self, env):
        self.registers = []  # (kind, address, readings element, fields)
        for leaf, records in sorted(env.get_json([CONFIG_DP]).items()):
            path = leaf[leaf.index(".", len(CONFIG_DP) + 1):]  # from the second '.' on
            unit, register = path[1:].split(".")
            if unit.startswith("I2C_"):
                kind, address = 2, (int(unit[4:], 16) << 8) | int(register[1:], 16)
            else:
                kind, address = 1, (int(unit[1:], 16) << 12) | int(register[1:], 16)
            self.registers.append((kind, address, ".Register.Readings" + path, parse_records(records)))
        check(self.registers, "the configuration has no registers")

    def parameters(self):
        names = []
        for _, _, _, fields in self.registers:
            for f in fields:
                d = decode(0, f)
                if d is not None and d[0] not in names:
                    names.append(d[0])
        return names

    def random_dump(self, rng):
        """A dump text for dpctl and the values it must leave, {element: value}.

        Every register gets a value; some twice (the later wins) and a
        record of no register kind in between, which is skipped.
        """
        records = [(kind, address, rng.getrandbits(32), fields)
                   for kind, address, _, fields in self.registers]
        for _ in range(rng.randrange(3)):
            kind, address, _, fields = rng.choice(self.registers)
            records.append((kind, address, rng.getrandbits(32), fields))
        rng.shuffle(records)
        records.insert(rng.randrange(len(records) + 1), (SKIPPED_KIND, 0x1234, 0xDEAD, []))
        expected = {}
        for kind, address, value, fields in records:
            if kind == SKIPPED_KIND:
                continue
            readings = next(r[2] for r in self.registers if r[0] == kind and r[1] == address)
            expected[readings] = value
            # Decoders run in the order of the register writes.
            for f in fields:
                d = decode(value, f)
                if d is not None:
                    expected[d[0]] = d[1]
        text = ",".join("%d,0x%X,0x%X,0" % (kind, address, value) for kind, address, value, _ in records)
        return text, expected


def instance_values(instance, expected):
    return {instance + element: value for element, value in expected.items()}


def rss_kib(pid):
    """The resident memory of a process in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for process %d" % pid)


def core_files(directory):
    return [name for name in os.listdir(directory) if name == "core" or name.startswith("core.")]


WAIT = qel_e2e.WAIT
