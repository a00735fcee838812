#!/usr/bin/env python3
"""The pauses of a statement's wait for a lock that another process holds past its budget: each
pause is twice the one before, from 1 ms up to 50 ms, and the pauses asked for come to no more
than the budget of 10 seconds, which the wait spends whole before it gives up.

Usage: lock_wait_pauses.py CSVDB

The pauses are read from the sleeps csvdb asks for under strace, not from the clock, so that a
busy machine changes none of what is checked; the budget spent whole is the run lasting at least
10 seconds, which a busy machine only lengthens. The lock is held by util-linux flock. Prints each
failing check; exits 1 on a failure, 77 (skipped) where strace or flock is missing.
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time

import csvdb_test as csvdb
from csvdb_test import SKIPPED, binary_or_exit, build
from database_lock import hold_lock

TABLE = b"a,b\nint,int\n"
BUDGET_NS = 10 * 10**9
LONGEST_NS = 50 * 10**6
GROWING_NS = [2**k * 10**6 for k in range(6)] + [LONGEST_NS]
# The span a sleep asks for, as strace shows nanosleep and clock_nanosleep.
ASKED = re.compile(r"(?:clock_)?nanosleep\(.*\{tv_sec=(\d+), tv_nsec=(\d+)\}")


def asked_pauses(binary, work):
    """The spans, in nanoseconds, of the sleeps of SELECT in a database whose lock another
    process holds exclusive; the seconds csvdb ran; and what it printed."""
    start = os.path.join(work, "start")
    build(start, {"d/t.csv": TABLE, ".d.csvdb-lock": b""})
    script = os.path.join(work, "s.sql")
    with open(script, "w") as f:
        f.write("USE d;\nSELECT * FROM t;\n")
    trace = os.path.join(work, "trace")
    holder = hold_lock(os.path.join(start, ".d.csvdb-lock"), "-x")
    began = time.monotonic()
    try:
        run = csvdb.run_traced([binary, script], trace,
                               ["-e", "trace=nanosleep,clock_nanosleep"], start)
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    seconds = time.monotonic() - began
    with open(trace) as f:
        spans = [int(m[1]) * 10**9 + int(m[2]) for m in map(ASKED.search, f) if m]
    return spans, seconds, run.stdout.decode()


def pauses_grow_to_the_bound_within_the_budget(binary):
    work = tempfile.mkdtemp(prefix="csvdb-pauses-")
    try:
        spans, seconds, printed = asked_pauses(binary, work)
    finally:
        shutil.rmtree(work)
    problems = []
    locked = csvdb.failed("select", "table", "t", "it is locked by another process")
    if locked not in printed:
        problems.append(f"SELECT did not say the table is locked: {printed!r}")
    if spans[:len(GROWING_NS)] != GROWING_NS:
        problems.append(f"the first pauses are {spans[:len(GROWING_NS)]} ns, not {GROWING_NS}")
    if any(span > LONGEST_NS for span in spans):
        problems.append(f"a pause is longer than {LONGEST_NS} ns: {max(spans)}")
    if sum(spans) > BUDGET_NS:
        problems.append(f"the pauses come to {sum(spans)} ns, more than the budget {BUDGET_NS}")
    if seconds < BUDGET_NS / 10**9:
        problems.append(f"the wait gave up after {seconds:.1f} s, within its budget")
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    if shutil.which("flock") is None:
        print("util-linux flock is missing; skipped")
        sys.exit(SKIPPED)
    sys.exit(csvdb.run_checks([(check.__name__, lambda check=check: check(binary))
                               for check in [pauses_grow_to_the_bound_within_the_budget]]))


if __name__ == "__main__":
    main()
