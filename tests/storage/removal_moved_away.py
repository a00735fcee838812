#!/usr/bin/env python3
"""DROP DATABASE goes back up the folders it empties through "..", and must never go on in a
folder that is not the one it came down from: a folder that another process moves while csvdb
is in it is left where it went, nothing around it is touched, and the drop still finishes.

Usage: removal_moved_away.py CSVDB

The database is db/a/b/c. csvdb is held by strace (a SIGSTOP delivered as it leaves its last
listing of c, just before it goes back up) and let go once strace reports it stopped; meanwhile
c is moved, in each case to another place:
- into the start folder under its own name, beside a database that must stay as it is;
- up into db, which the drop then removes with the rest.
Prints each failing case; exits 1 on a failure, 77 when strace cannot trace here.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from csvdb_test import binary_or_exit, is_database_lock, reported, snapshot

SCRIPT = "DROP DATABASE db;\n"
# The longest csvdb may take to reach the call it is held after, or to finish.
DEADLINE = 30
CASES = [
    # (where c goes, relative to the start folder; what the start folder holds at the end)
    ("c", {"c", "keep", "keep/t.csv"}),
    ("db/c", {"keep", "keep/t.csv"}),
]


def build(start):
    os.makedirs(os.path.join(start, "db", "a", "b", "c"))
    os.mkdir(os.path.join(start, "keep"))
    with open(os.path.join(start, "keep", "t.csv"), "w") as f:
        f.write("a,b\nint,int\n")


def listings_before_going_up(binary, work):
    """Runs the drop once, traced, and returns how many getdents64 calls csvdb makes up to its
    last listing of c, or None if it never goes up from c through ".."."""
    start = os.path.join(work, "probe")
    build(start)
    trace = os.path.join(work, "probe.trace")
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=getdents64,openat",
                    binary, os.path.join(work, "script.sql")], cwd=start, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    listings = 0
    with open(trace) as f:
        for line in f:
            if re.search(r"openat\(\d+<[^>]*/db/a/b/c>, \"\.\.\"", line):
                return listings
            listings += " getdents64(" in line
    return None


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"csvdb did not {what} within {DEADLINE} s")
        time.sleep(0.01)


def run_case(binary, work, listings, target, expected):
    # Going up wrongly from db/a/b/c, csvdb could reach two folders above db: "start" and "run",
    # and not the trace.
    start = os.path.join(work, "run", "start")
    build(start)
    keep = snapshot(os.path.join(start, "keep"))
    trace = os.path.join(work, "held.trace")
    held = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-e", "trace=getdents64",
         "-e", f"inject=getdents64:signal=SIGSTOP:when={listings}", binary,
         os.path.join(work, "script.sql")],
        cwd=start, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def stopped():
            with open(trace) as f:
                return "--- stopped by SIGSTOP ---" in f.read()
        wait_for(lambda: os.path.exists(trace) and stopped(), "stop")
        with open(trace) as f:
            pid = int(f.readline().split()[0])
        os.rename(os.path.join(start, "db", "a", "b", "c"), os.path.join(start, target))
        os.kill(pid, signal.SIGCONT)
        stdout, stderr = held.communicate(timeout=DEADLINE)
    finally:
        if held.poll() is None:
            held.kill()
            held.wait()
    problems = []
    if stdout.decode() != "Database db deleted.\nAll Done.\n" or stderr:
        problems.append(f"printed {stdout.decode()!r} and {stderr.decode()!r}")
    left = snapshot(start) if os.path.isdir(start) else None
    if left is not None:
        left = {path: entry for path, entry in left.items() if not is_database_lock(path)}
    if left is None:
        problems.append("removed the start folder")
    elif set(left) != expected:
        problems.append(f"left {sorted(left)}, expected {sorted(expected)}")
    elif snapshot(os.path.join(start, "keep")) != keep:
        problems.append("changed the database beside it")
    shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
    os.remove(trace)
    return problems


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-moved-"))
    failures = []
    try:
        with open(os.path.join(work, "script.sql"), "w") as f:
            f.write(SCRIPT)
        listings = listings_before_going_up(binary, work)
        if listings is None:
            print("FAIL csvdb never went up from db/a/b/c through ..")
            return 1
        for target, expected in CASES:
            problems = run_case(binary, work, listings, target, expected)
            if problems:
                failures.append(f"FAIL c moved to {target}: " + "; ".join(problems))
    finally:
        shutil.rmtree(work)
    return reported(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
