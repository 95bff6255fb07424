#!/usr/bin/env python3
"""The build and test presets run in parallel: `cmake --build --preset P`
and `ctest --preset P`, as the README writes them, set a job count above 1.
Usage: presets_test.py CMakePresets.json"""
import json
import sys

presets = json.load(open(sys.argv[1], encoding="utf-8"))
failures = []
for preset in presets["buildPresets"]:
    if preset.get("jobs", 0) < 2:
        failures.append("build preset %s sets no parallel jobs" % preset["name"])
for preset in presets["testPresets"]:
    if preset.get("execution", {}).get("jobs", 0) < 2:
        failures.append("test preset %s sets no parallel jobs" % preset["name"])
for line in failures:
    print("FAIL: " + line)
sys.exit(1 if failures else 0)
