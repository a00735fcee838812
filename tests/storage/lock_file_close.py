#!/usr/bin/env python3
"""CREATE DATABASE whose new lock file's close fails (EIO): the statement fails with the error,
and the database's folder is not made.

Usage: lock_file_close.py CSVDB

The close is found in a clean run's trace, as the first close of the descriptor the lock file
was made on, and strace fails it in a second run. Prints each failing check; exits 1 on a
failure, 77 (skipped) where strace cannot inject faults.
"""
import os
import re
import shutil
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, build

LOCK = ".e.csvdb-lock"
MADE = re.compile(r'openat\(.*"' + re.escape(LOCK) + r'", .*O_CREAT.*\) = (\d+)$')


def run_in(binary, work, options):
    """Runs CREATE DATABASE e in a fresh start folder under `work` with the strace options
    `options`; returns the run, the trace's lines and the start folder's entries."""
    start = os.path.join(work, "start")
    shutil.rmtree(start, ignore_errors=True)
    build(start, {})
    script = os.path.join(work, "s.sql")
    with open(script, "w") as f:
        f.write("CREATE DATABASE e;\n")
    trace = os.path.join(work, "trace")
    run = csvdb.run_traced([binary, script], trace, options, start)
    with open(trace) as f:
        return run, f.read().splitlines(), sorted(os.listdir(start))


def failed_close_fails(binary, work):
    _, lines, _ = run_in(binary, work, ["-e", "trace=openat,close"])
    made = [(i, MADE.search(line)) for i, line in enumerate(lines) if MADE.search(line)]
    if not made:
        return [f"CREATE DATABASE made no {LOCK}"]
    index, match = made[0]
    when = csvdb.occurrence(lines, "close", f"close({match[1]})", after=index)
    inject = f"inject=close:error=EIO:when={when}"
    run, _, entries = run_in(binary, work, ["-e", "trace=close", "-e", inject])
    problems = []
    expected = [csvdb.failed("create", "database", "e", "Input/output error"), "All Done."]
    if run.stdout.decode().splitlines() != expected:
        problems.append(f"printed {run.stdout.decode()!r}, not {expected!r}")
    if "e" in entries:
        problems.append("the failed CREATE DATABASE made e")
    return problems


def checked(binary):
    work = tempfile.mkdtemp(prefix="csvdb-lock-close-")
    try:
        return failed_close_fails(binary, work)
    finally:
        shutil.rmtree(work)


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    sys.exit(csvdb.run_checks([("failed_close_fails", lambda: checked(binary))]))


if __name__ == "__main__":
    main()
