#!/usr/bin/env python3
"""A names lock file that may never be opened (EACCES at every open): CREATE DATABASE opens it
for writing once, then looks at it five times read-only, as its maker may not have given it its
bits yet, and then fails for it, making no folder.

Usage: names_lock_looks.py CSVDB

strace fails only the opens of the names lock file (-P). Prints each failing check; exits 1 on a
failure, 77 (skipped) where strace cannot inject faults.
"""
import os
import shutil
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, build

NAMES_LOCK = ".csvdb-lock-names"
LOOKS = 5


def looks_then_fails(binary):
    work = tempfile.mkdtemp(prefix="csvdb-looks-")
    try:
        start = os.path.join(work, "start")
        build(start, {NAMES_LOCK: b""})
        script = os.path.join(work, "s.sql")
        with open(script, "w") as f:
            f.write("CREATE DATABASE e;\n")
        trace = os.path.join(work, "trace")
        run = csvdb.run_traced([binary, script], trace,
                               ["-P", NAMES_LOCK, "-e", "trace=openat",
                                "-e", "inject=openat:error=EACCES"], start)
        with open(trace) as f:
            opens = csvdb.call_lines(f.read().splitlines(), "openat")
        made = os.path.exists(os.path.join(start, "e"))
    finally:
        shutil.rmtree(work)
    problems = []
    expected = [csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK,
                                      "Permission denied", which="names"), "All Done."]
    if run.stdout.decode().splitlines() != expected:
        problems.append(f"printed {run.stdout.decode()!r}, not {expected!r}")
    writable = ["O_RDWR" in line for line in opens]
    if writable != [True] + [False] * LOOKS:
        problems.append(f"opens (True: for writing) {writable}, not one for writing and "
                        f"{LOOKS} looks")
    if made:
        problems.append("the refused CREATE DATABASE made e")
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    sys.exit(csvdb.run_checks([("looks_then_fails", lambda: looks_then_fails(binary))]))


if __name__ == "__main__":
    main()
