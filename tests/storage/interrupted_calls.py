#!/usr/bin/env python3
"""A call of a statement that a signal interrupts before it did anything (EINTR) is made again:
csvdb answers and leaves the disk as if nothing had come between. (The shell's reads, waits and
writes: tests/shell/interrupted_calls.py.)

Usage: interrupted_calls.py CSVDB

For each call below, a run under strace finds it among the calls of its kind; a second run makes
that one call fail once with EINTR. The second run must print what the first printed, end with
the same status and leave the same files, byte for byte, and strace must show the failure
landing on that call. Prints one line per failure; exits 1 on any, 77 where strace cannot
inject faults here.
"""
import os
import re
import shutil
import sys
import tempfile

from csvdb_test import (binary_or_exit, build, call_lines, occurrence, reported, run_traced,
                        snapshot)

TABLE = "a,b\nint,int\n" + "a row added by hand\n" * 5000
NEXT = "CREATE DATABASE after;"

# (what is interrupted, the statements, the call's kind, a pattern its line in `strace -y`
# matches, where {start} stands for the start folder's path)
CALLS = [
    ("SELECT's read of the table", ["SELECT * FROM t;"], "read",
     r"read\(\d+<{start}/t\.csv>"),
    ("ALTER's read of the table", ["ALTER TABLE t ADD c int;"], "read",
     r"read\(\d+<{start}/t\.csv>"),
    ("a write of a new table file", ["CREATE TABLE n (a int, b int);"], "write",
     r"write\(\d+<{start}/\.n\.csv\.[0-9A-Za-z]{{6}}>"),
    ("the sync of a new table file", ["CREATE TABLE n (a int, b int);"], "fsync",
     r"fsync\(\d+<{start}/\.n\.csv\.[0-9A-Za-z]{{6}}>"),
    ("the sync of the folder", ["CREATE TABLE n (a int, b int);"], "fsync",
     r"fsync\(\d+<{start}>"),
    ("ALTER's try of the table's lock", ["ALTER TABLE t ADD c int;"], "flock",
     r"flock\(\d+<{start}/t\.csv>"),
]


def run(binary, statements, strace_options):
    """Runs a script of `statements` under strace in a fresh start folder holding t.csv.
    Returns (status, stdout, stderr, files, trace lines, start folder)."""
    # As the kernel names it, which is how the trace shows the descriptors' paths.
    work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-eintr-"))
    try:
        start, script = os.path.join(work, "start"), os.path.join(work, "script.sql")
        build(start, {"t.csv": TABLE})
        with open(script, "w") as f:
            f.write("".join(line + "\n" for line in statements + [NEXT]))
        trace = os.path.join(work, "trace")
        result = run_traced([binary, script], trace, strace_options, start)
        with open(trace) as f:
            lines = f.read().splitlines()
        return result.returncode, result.stdout, result.stderr, snapshot(start), lines, start
    finally:
        shutil.rmtree(work)


def check(binary, what, statements, kind, pattern):
    clean = run(binary, statements, ["-y", "-e", "trace=read,write,fsync,flock"])
    wanted = pattern.format(start=re.escape(clean[5]))
    lines = clean[4]
    number = occurrence(lines, kind, lambda line: re.match(wanted, line))
    if number is None:
        return [f"csvdb made no call matching {wanted}"]
    inject = f"inject={kind}:error=EINTR:when={number}"
    interrupted = run(binary, statements, ["-y", "-e", f"trace={kind}", "-e", inject])
    problems = []
    hit = call_lines(interrupted[4], kind)[number - 1:number]
    if not hit or "(INJECTED)" not in hit[0] or not re.match(
            pattern.format(start=re.escape(interrupted[5])), hit[0]):
        problems.append(f"the EINTR did not land on that call: {hit}")
    for name, index in (("status", 0), ("standard output", 1), ("standard error", 2),
                        ("files", 3)):
        if interrupted[index] != clean[index]:
            problems.append(f"{name} {interrupted[index]!r:.300}, not {clean[index]!r:.300}")
    return [f"FAIL {what}, {inject}: {problem}" for problem in problems]


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    failures = [line for row in CALLS for line in check(binary, *row)]
    return reported(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
