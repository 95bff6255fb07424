#!/usr/bin/env python3
"""The guide shows the example manager's code as it is: fails when one of
docs/apilib.md's code blocks is not the whole of echo_manager.cpp.
Usage: guide_example_test.py GUIDE SOURCE"""
import re
import sys

guide, source = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
blocks = re.findall(r"```cpp\n(.*?)```", guide, flags=re.S)
if source not in blocks:
    print("FAIL: no cpp block of %s is the whole of %s" % (sys.argv[1], sys.argv[2]))
    sys.exit(1)
print("ok")
