#!/usr/bin/env python3
"""The user documents say what the programs do:

- every whole project in docs/project-file.md loads and checks clean, and
  its refused variant gives the error line the page shows;
- every qelcheck command of the documents that reads a project file runs
  as written, in order, from a folder that holds the examples (and
  small.json, the page's project), with status 0;
- every option on a command line of dpserver, dpctl, PVSS00qel or
  qelview in the documents is one that the program's help lists;
- the README says how many warnings the example project's check gives;
- the README's pieces by hand run as written: server, manager, dpctl.

Usage: docs_test.py SOURCE_DIR COMPLETION PROGRAM=PATH...
(dpserver, dpctl, qelcheck and PVSS00qel at least)
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DOCUMENTS = ["README.md", "docs/configuration.md", "docs/deployment.md", "docs/project-file.md",
             "docs/apilib.md", "docs/performance.md", "examples/README.md", "examples/echo_manager/README.md",
             "packaging/systemd/README.md"]
# How the documents name each program.
PROGRAM_PATHS = {
    "qelcheck": ("build/release/tools/qelcheck", "qelcheck"),
    "dpctl": ("build/release/tools/dpctl", "dpctl", "$dpctl", "sudo -u pvss-qel dpctl"),
    "dpserver": ("build/release/server/dpserver", "dpserver"),
    "PVSS00qel": ("build/release/handler/PVSS00qel", "PVSS00qel"),
    "qelview": ("build/release/tools/qelview", "qelview"),
}


def code_lines(text):
    """The command lines of the indented code blocks, continuations joined."""
    lines, pending = [], ""
    in_fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence or not re.match(r"^ {4,}\S", line):
            if pending:
                lines.append(pending)
                pending = ""
            continue
        stripped = line.strip()
        if pending:
            stripped = pending + " " + stripped
            pending = ""
        if stripped.endswith("\\"):
            pending = stripped[:-1].rstrip()
            continue
        lines.append(stripped)
    if pending:
        lines.append(pending)
    return lines


def program_of(line):
    """(program, the rest of the line) when the line runs one of ours."""
    for program, spellings in PROGRAM_PATHS.items():
        for spelling in spellings:
            if line.startswith(spelling + " "):
                return program, line[len(spelling):].strip()
    return None, None


def help_options(completion, path, program):
    option = "-help" if program.startswith("PVSS00") else "--help"
    script = 'source "$1" && "$2" "$3" | _qel_help_table'
    out = subprocess.run(["bash", "-c", script, "_", completion, path, option],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if not line.startswith("command ")}


def main():
    source, completion = sys.argv[1:3]
    binaries = dict(pair.split("=", 1) for pair in sys.argv[3:])
    failures = []
    work = tempfile.mkdtemp(prefix="qel-docs-test-")
    try:
        failures += check_project_page(source, binaries, work)
        failures += check_commands(source, completion, binaries, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print("FAIL: " + line)
    if failures:
        return 1
    print("ok")
    return 0


def check_project_page(source, binaries, work):
    failures = []
    page = open(os.path.join(source, "docs/project-file.md"), encoding="utf-8").read()
    projects = [b for b in re.findall(r"```json\n(.*?)```", page, flags=re.S)
                if "datapoints" in json.loads(b)]
    if not projects:
        return ["docs/project-file.md shows no whole project"]
    for number, project in enumerate(projects, 1):
        path = os.path.join(work, "small.json" if number == 1 else "project-%d.json" % number)
        with open(path, "w", encoding="utf-8") as f:
            f.write(project)
        run = subprocess.run([binaries["qelcheck"], "--project", path, "-first_ID", "V2_01",
                              "-last_ID", "V2_01", "check"], capture_output=True, text=True,
                             timeout=30)
        if run.returncode != 0 or "0 errors, 0 warnings" not in run.stdout:
            failures.append("the project %d of docs/project-file.md does not check clean: %s%s"
                            % (number, run.stdout, run.stderr))
    # The refused variant the page describes, and the line it shows.
    shown = re.search(r"^    (dpserver: small\.json:\d+:\d+: .*)$", page, flags=re.M)
    if not shown:
        return failures + ["docs/project-file.md shows no refused project"]
    bad_dir = os.path.join(work, "refused")
    os.mkdir(bad_dir)
    with open(os.path.join(bad_dir, "small.json"), "w", encoding="utf-8") as f:
        f.write(projects[0].replace('"dyn_text"', '"double"', 1))
    run = subprocess.run([binaries["dpserver"], "--project", "small.json", "--listen",
                          "unix:" + os.path.join(bad_dir, "s.sock")], cwd=bad_dir,
                         capture_output=True, text=True, timeout=30)
    if run.returncode != 1 or run.stderr.strip() != shown.group(1):
        failures.append("the refused project gives status %d and %r, the page shows %r"
                        % (run.returncode, run.stderr.strip(), shown.group(1)))
    return failures


def check_commands(source, completion, binaries, work):
    failures = []
    options = {p: help_options(completion, b, p) for p, b in binaries.items()}
    bin_dir = os.path.join(work, "bin")
    os.mkdir(bin_dir)
    os.symlink(binaries["qelcheck"], os.path.join(bin_dir, "qelcheck"))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
    ran = 0
    for document in DOCUMENTS:
        # Each document's commands run in order in a folder of their own
        # that holds the examples and the project page's small.json.
        folder = os.path.join(work, document.replace("/", "_"))
        shutil.copytree(os.path.join(source, "examples"), os.path.join(folder, "examples"))
        shutil.copy(os.path.join(work, "small.json"), folder)
        text = open(os.path.join(source, document), encoding="utf-8").read()
        for line in code_lines(text):
            program, rest = program_of(line)
            if program not in binaries:
                continue
            command = re.sub(r"\s+#.*$", "", rest)
            for word in shlex.split(command.split(">")[0]):
                if re.match(r"^--?[A-Za-z]", word) and word.split("=")[0] not in options[program]:
                    failures.append("%s: %s has no option %s: %s" % (document, program, word, line))
            # Only the offline commands run; one that reads a server
            # (an installed service's) has its options checked alone.
            if program != "qelcheck" or "--project" not in command:
                continue
            ran += 1
            run = subprocess.run("qelcheck " + command, shell=True, cwd=folder, env=env,
                                 capture_output=True, text=True, timeout=60)
            if run.returncode != 0:
                failures.append("%s: status %d: %s\n%s" % (document, run.returncode, line,
                                                           run.stderr.strip()))
    if ran == 0:
        failures.append("no qelcheck command found in the documents")
    failures += check_stated_warnings(source, binaries)
    failures += run_readme_pieces(source, binaries, work)
    return failures


# Where the README's pieces by hand find the programs.
RELEASE_PATHS = {"dpserver": "server/dpserver", "PVSS00qel": "handler/PVSS00qel",
                 "dpctl": "tools/dpctl"}


def run_readme_pieces(source, binaries, work):
    """The README's pieces by hand, run as written from a folder whose
    build/release holds the programs under test, with the socket moved into
    that folder: the server, the manager, then every dpctl line but the
    watch (it waits for heartbeats 15 s apart; its options are checked
    above); then SIGTERM ends the manager with its "Exiting... " line."""
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    block = readme[readme.index("The pieces by hand"):]
    block = block[:block.index("# 4. Stop")]
    folder = os.path.join(work, "readme-pieces")
    shutil.copytree(os.path.join(source, "examples"), os.path.join(folder, "examples"))
    for program, path in RELEASE_PATHS.items():
        target = os.path.join(folder, "build/release", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.symlink(binaries[program], target)
    socket = "unix:" + os.path.join(folder, "qel.sock")
    lines = [line.replace("unix:/tmp/qel.sock", socket) for line in code_lines(block)
             if not line.startswith("#")]
    server = [l for l in lines if l.startswith("build/release/server/dpserver ")]
    manager = [l for l in lines if l.startswith("build/release/handler/PVSS00qel ")]
    others = [l for l in lines if l not in server + manager and " watch " not in l]
    if len(server) != 1 or len(manager) != 1 or not any(l.startswith("$dpctl ") for l in others):
        return ["README.md's pieces by hand lack the server, the manager or dpctl"]
    def heartbeat():
        run = subprocess.run([binaries["dpctl"], "--server", socket, "get",
                              "PVSS00qel_1.heart_beat"], capture_output=True, text=True)
        return run.stdout.split()[-1] if run.returncode == 0 else None

    procs = []
    try:
        # The server is up once it answers; the manager once it wrote its
        # first heartbeat.
        for line, ready in ((server[0], lambda: heartbeat() is not None),
                            (manager[0], lambda: heartbeat() == "1")):
            procs.append(subprocess.Popen(line, shell=True, cwd=folder, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True,
                                          start_new_session=True))
            if not wait_for(ready):
                return ["README.md: %s did not come up" % line]
        script = "set -e\n" + "\n".join(others) + "\n"
        # A user reads the decoded values a moment after the write.
        script = script.replace("Data 1,0x1005,0xA5F0,0\n", "Data 1,0x1005,0xA5F0,0\nsleep 1\n", 1)
        run = subprocess.run(["bash", "-c", script], cwd=folder, capture_output=True, text=True,
                             timeout=60)
        if run.returncode != 0 or "Group1.Param1 95" not in run.stdout:
            return ["README.md's dpctl lines give status %d:\n%s%s"
                    % (run.returncode, run.stdout, run.stderr)]
        os.killpg(procs[1].pid, signal.SIGTERM)
        out = procs[1].communicate(timeout=30)[0]
        if "\tExiting... " not in out:
            return ["README.md: SIGTERM does not end PVSS00qel with its Exiting line:\n" + out]
    finally:
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.communicate(timeout=30)
    return []


def wait_for(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def check_stated_warnings(source, binaries):
    """The README says how many warnings the example's check gives."""
    numbers = {"no": 0, "one": 1, "two": 2, "three": 3, "four": 4, "five": 5}
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    stated = re.search(r"example project[\s#]+gives[\s#]+(\w+)[\s#]+warnings?[\s#]+on purpose", readme)
    if not stated or stated.group(1) not in numbers:
        return ["README.md does not say how many warnings the example project gives"]
    run = subprocess.run([binaries["qelcheck"], "--project",
                          os.path.join(source, "examples/project.json"), "-first_ID", "V2_01",
                          "-last_ID", "V2_04", "check"], capture_output=True, text=True, timeout=30)
    summary = "0 errors, %d warning" % numbers[stated.group(1)]
    if summary not in run.stdout:
        return ["README.md says the example gives %s warnings; check says %s"
                % (stated.group(1), run.stdout.strip().splitlines()[-1:])]
    return []


if __name__ == "__main__":
    sys.exit(main())
