#!/usr/bin/env python3
"""A read, wait or write that a signal interrupts with no stop asked (EINTR: another signal's
handler, a debugger attaching) is made again: nothing is lost and csvdb ends as without it.

Usage: interrupted_calls.py CSVDB

For each call (the script's read and its wait, standard input's read and its wait, the write of
a line to standard output) a traced run finds its first occurrence, and strace then makes that
one fail with EINTR. The output, the status and the folders must be those of a run without it.
Prints one line per failing scenario; exit status 0 when all pass, 1 when one fails, 77 when
strace cannot trace here.
"""
import os
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass

from csvdb_test import binary_or_exit, call_lines, occurrence, reported, run_traced

SCRIPT = "CREATE DATABASE a;\nSELECT * FROM t;\n"


@dataclass
class Scenario:
    name: str
    mode: str  # "script" or "input"
    call: str
    target: str  # a pattern that the traced call's line matches from the call's name on


SCENARIOS = [
    Scenario("a read of the script", "script", "read", r"read\(\d+</[^>]*/s\.sql>"),
    Scenario("a read of standard input", "input", "read", r"read\(0<"),
    Scenario("a wait for standard input", "input", "poll", r"poll\(\[\{fd=0<[^>]*>, events=POLLIN"),
    Scenario("a write to standard output", "script", "write", r"write\(1<"),
]


def run(csvdb, mode, log, inject=None):
    """Runs csvdb under strace in a fresh start folder: (status, stdout, folders)."""
    start = tempfile.mkdtemp()
    try:
        with open(os.path.join(start, "s.sql"), "w") as f:
            f.write(SCRIPT)
        options = ["-y", "-e", "trace=read,write,poll"] + (["-e", "inject=" + inject] if inject
                                                            else [])
        done = run_traced([csvdb, "s.sql"] if mode == "script" else [csvdb], log, options, start,
                          input=SCRIPT.encode() if mode == "input" else b"")
        return done.returncode, done.stdout, sorted(os.listdir(start))
    finally:
        shutil.rmtree(start)


def calls(log, name):
    with open(log) as f:
        return call_lines(f.read().splitlines(keepends=True), name)


def check(csvdb, work, scenario):
    log = os.path.join(work, "trace")
    clean = run(csvdb, scenario.mode, log)
    lines = calls(log, scenario.call)
    number = occurrence(lines, scenario.call, lambda line: re.match(scenario.target, line))
    if number is None:
        return [f"{scenario.name}: no such call in the trace"]
    interrupted = run(csvdb, scenario.mode, log, f"{scenario.call}:error=EINTR:when={number}")
    problems = []
    hit = calls(log, scenario.call)[number - 1]
    if not re.match(scenario.target, hit) or "(INJECTED)" not in hit:
        problems.append(f"{scenario.name}: the injection hit {hit.strip()}")
    if interrupted != clean:
        problems.append(f"{scenario.name}: {interrupted} where the run without EINTR gave {clean}")
    return problems


def main():
    csvdb = binary_or_exit(sys.argv, __doc__)
    work = tempfile.mkdtemp(prefix="csvdb-interrupted-")
    try:
        problems = [p for scenario in SCENARIOS for p in check(csvdb, work, scenario)]
    finally:
        shutil.rmtree(work)
    return reported(problems)


if __name__ == "__main__":
    sys.exit(main())
