#!/usr/bin/env python3
"""A call that a signal interrupts before it did anything (EINTR) is made again: csvdb answers
and leaves the disk as if nothing had come between.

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
import subprocess
import sys
import tempfile

from csvdb_test import binary_or_exit, snapshot

TABLE = "a,b\nint,int\n" + "a row added by hand\n" * 5000
NEXT = "CREATE DATABASE after;"
TIMEOUT = 60

# (what is interrupted, the statements, read from standard input rather than a script, the
# call's kind, a pattern its line in `strace -y` matches; {start} and {script} stand for paths)
CALLS = [
    ("SELECT's read of the table", ["SELECT * FROM t;"], False, "read",
     r"read\(\d+<{start}/t\.csv>"),
    ("ALTER's read of the table", ["ALTER TABLE t ADD c int;"], False, "read",
     r"read\(\d+<{start}/t\.csv>"),
    ("a read of the script", ["SELECT * FROM t;"], False, "read", r"read\(\d+<{script}>"),
    ("a read of standard input", ["SELECT * FROM t;"], True, "read", r"read\(0<"),
    ("the write of a line", ["SELECT * FROM t;"], False, "write", r"write\(1<"),
    ("a write of a new table file", ["CREATE TABLE n (a int, b int);"], False, "write",
     r"write\(\d+<{start}/\.n\.csv\.[0-9A-Za-z]{{6}}>"),
    ("the sync of a new table file", ["CREATE TABLE n (a int, b int);"], False, "fsync",
     r"fsync\(\d+<{start}/\.n\.csv\.[0-9A-Za-z]{{6}}>"),
    ("the sync of the folder", ["CREATE TABLE n (a int, b int);"], False, "fsync",
     r"fsync\(\d+<{start}>"),
    ("ALTER's try of the table's lock", ["ALTER TABLE t ADD c int;"], False, "flock",
     r"flock\(\d+<{start}/t\.csv>"),
]


def run(binary, statements, from_stdin, strace_options):
    """Runs csvdb under strace in a fresh start folder holding t.csv. Returns (status, stdout,
    stderr, files, trace lines, start folder, script)."""
    # As the kernel names it, which is how the trace shows the descriptors' paths.
    work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-eintr-"))
    try:
        start, script = os.path.join(work, "start"), os.path.join(work, "script.sql")
        os.mkdir(start)
        with open(os.path.join(start, "t.csv"), "w") as f:
            f.write(TABLE)
        with open(script, "w") as f:
            f.write("".join(line + "\n" for line in statements + [NEXT]))
        trace = os.path.join(work, "trace")
        command = ["strace", "-qq", "-o", trace] + strace_options + [binary]
        with open(script) as stdin:
            result = subprocess.run(command + ([] if from_stdin else [script]), cwd=start,
                                    stdin=stdin if from_stdin else subprocess.DEVNULL,
                                    capture_output=True, timeout=TIMEOUT)
        with open(trace) as f:
            lines = f.read().splitlines()
        return (result.returncode, result.stdout, result.stderr, snapshot(start), lines, start,
                script)
    finally:
        shutil.rmtree(work)


def occurrence(lines, kind, pattern):
    """The number, among the calls of `kind`, of the first whose line matches `pattern`."""
    calls = [line for line in lines if line.startswith(kind + "(")]
    return next((k + 1 for k, line in enumerate(calls) if re.match(pattern, line)), None)


def check(binary, what, statements, from_stdin, kind, pattern):
    clean = run(binary, statements, from_stdin, ["-y", "-e", "trace=read,write,fsync,flock"])
    status, stdout, stderr, files, lines, start, script = clean
    wanted = pattern.format(start=re.escape(start), script=re.escape(script))
    number = occurrence(lines, kind, wanted)
    if number is None:
        return [f"csvdb made no call matching {wanted}"]
    inject = f"inject={kind}:error=EINTR:when={number}"
    interrupted = run(binary, statements, from_stdin, ["-y", "-e", f"trace={kind}", "-e", inject])
    problems = []
    hit = [line for line in interrupted[4] if line.startswith(kind + "(")][number - 1:number]
    if not hit or "(INJECTED)" not in hit[0] or not re.match(
            pattern.format(start=re.escape(interrupted[5]), script=re.escape(interrupted[6])),
            hit[0]):
        problems.append(f"the EINTR did not land on that call: {hit}")
    for name, index in (("status", 0), ("standard output", 1), ("standard error", 2),
                        ("files", 3)):
        if interrupted[index] != clean[index]:
            problems.append(f"{name} {interrupted[index]!r:.300}, not {clean[index]!r:.300}")
    return [f"FAIL {what}, {inject}: {problem}" for problem in problems]


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    failures = [line for row in CALLS for line in check(binary, *row)]
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
