#!/usr/bin/env python3
"""Every program has a manual page that describes every option and command
its help lists, and man reads the page without a warning.

Usage: man_pages_test.py MAN_DIR COMPLETION PROGRAM=PATH...

The options and commands are taken from the program's --help (-help for
PVSS00qel) by the bash completion's own reader of help texts, so a page
falls behind its program, and the completion knows what the page says.
"""
import os
import re
import shutil
import subprocess
import sys


def help_table(completion, path, name):
    option = "-help" if name.startswith("PVSS00") else "--help"
    script = 'source "$1" && "$2" "$3" | _qel_help_table'
    out = subprocess.run(["bash", "-c", script, "_", completion, path, option],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    options, commands = set(), set()
    for line in out.splitlines():
        words = line.split()
        if words[0] == "command":
            commands.add(words[1])
        else:
            options.add(words[0])
    return options, commands


def page_text(page):
    """The page's text with the roff escapes of dashes and fonts undone."""
    text = open(page, encoding="utf-8").read()
    text = text.replace("\\-", "-")
    return re.sub(r"\\f[BIRP]", "", text)


def main():
    man_dir, completion = sys.argv[1:3]
    failures = []
    for pair in sys.argv[3:]:
        name, path = pair.split("=", 1)
        page = os.path.join(man_dir, name + ".1")
        if not os.path.exists(page):
            failures.append("%s has no manual page %s" % (name, page))
            continue
        text = page_text(page)
        options, commands = help_table(completion, path, name)
        if not options:
            failures.append("no options read from the help of %s" % name)
        for word in sorted(options | commands):
            if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(word), text):
                failures.append("%s does not describe %s, which the help of %s lists"
                                % (page, word, name))
        if shutil.which("man"):
            env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
            run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                 capture_output=True, text=True, env=env, timeout=30)
            if run.returncode != 0 or run.stderr.strip():
                failures.append("man warns about %s: %s" % (page, run.stderr.strip()))
    for line in failures:
        print("FAIL: " + line)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
