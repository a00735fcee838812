#!/usr/bin/env python3
"""DROP DATABASE goes back up the folders it empties through "..", and must never go on in a
folder that is not the one it came down from, or that no longer stands in the database: a folder
that another process moves while csvdb is below it is left where it went, with what was put in it
after the move, nothing around it is touched, and the drop still finishes.

Usage: removal_moved_away.py CSVDB

The database is db/a/b/c. csvdb, reading the drop on its standard input, is held by strace (a
SIGSTOP delivered as it starts its last listing of the folder it is held in, just before it goes
back up from there) and let go once strace reports it stopped; meanwhile a folder is moved, in
each case to another place, and files are made in what was moved; csvdb then reads its input to
its end:
- c, held in c, into the start folder under its own name, beside a database that must stay as
  it is; or up into db, which the drop then removes with the rest;
- a, held in b, into the start folder, and files made in a: the way back up leads into a;
- a, held in c, into the start folder, and files made in a and in b: the way back up leads into
  b, whose own "..", a, is still the folder above it, though no longer in db;
- b, held in c, into the start folder, and another folder b made in a, or a file b: the way
  found again from db stops at a, and what now stands in b's place, in the database, goes with
  the rest;
- a, held in c, into the start folder, and a link to nowhere made at its old name in db: the way
  down again from db by name ends there, and the link goes with db.
Then a chain of folders deeper than the ".." steps csvdb checks in one call is dropped with
nothing moved: each folder is entered once, never found again from the top.
Prints each failing case; exits 1 on a failure, 77 when strace cannot trace here.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from csvdb_test import (ALL_DONE, FOLDER, HANG, binary_or_exit, build, call_lines,
                        database_deleted, is_database_lock, reported, run_traced, snapshot,
                        strace_command)

SCRIPT = "DROP DATABASE db;\n"
# The database, and beside it one that the drop must leave as it is.
FIXTURE = {"db/a/b/c": FOLDER, "keep/t.csv": "a,b\nint,int\n"}
KEEP = {"keep", "keep/t.csv"}
CASES = [
    # (the folder csvdb is held in, the one moved and where to, relative to the start folder;
    # the files made after the move, folders ending in "/", links to nowhere in "@"; what the
    # start folder holds at the end besides the database beside db)
    ("db/a/b/c", "db/a/b/c", "c", [], {"c"}),
    ("db/a/b/c", "db/a/b/c", "db/c", [], set()),
    ("db/a/b", "db/a", "a", ["a/precious", "a/mine/", "a/mine/file"],
     {"a", "a/b", "a/precious", "a/mine", "a/mine/file"}),
    ("db/a/b/c", "db/a", "a", ["a/precious", "a/b/precious", "a/b/mine/"],
     {"a", "a/b", "a/b/c", "a/precious", "a/b/precious", "a/b/mine"}),
    ("db/a/b/c", "db/a/b", "b", ["db/a/b/", "db/a/b/new"], {"b", "b/c"}),
    ("db/a/b/c", "db/a/b", "b", ["db/a/b"], {"b", "b/c"}),
    ("db/a/b/c", "db/a", "a", ["db/a@"], {"a", "a/b", "a/b/c"}),
]
# Deeper than the ".." steps of one check (kStepsPerOpen in storage/names/folder_removal.cc).
CHAIN = 1100


def listings_before_going_up(binary, work, held):
    """Runs the drop once, traced, and returns how many getdents64 calls csvdb makes up to its
    last listing of `held`, or None if it never goes up from there through ".."."""
    start = os.path.join(work, "probe")
    build(start, FIXTURE)
    trace = os.path.join(work, "probe.trace")
    run_traced([binary, os.path.join(work, "script.sql")], trace,
               ["-y", "-e", "trace=getdents64,openat"], start, pids=True).check_returncode()
    subprocess.run(["rm", "-rf", start], check=True)
    going_up = re.compile(r"openat\(\d+<[^>]*/" + re.escape(held) + r'>, "\.\."')
    with open(trace) as f:
        lines = f.read().splitlines()
    up = next((k for k, line in enumerate(lines) if going_up.search(line)), None)
    return None if up is None else len(call_lines(lines[:up], "getdents64"))


def wait_for(condition, what):
    deadline = time.monotonic() + HANG
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"csvdb did not {what} within {HANG} s")
        time.sleep(0.01)


def run_case(binary, work, listings, moved, target, made, expected):
    # Going up wrongly from db/a/b/c, csvdb could reach two folders above db: "start" and "run",
    # and not the trace.
    start = os.path.join(work, "run", "start")
    build(start, FIXTURE)
    keep = snapshot(os.path.join(start, "keep"))
    trace = os.path.join(work, "held.trace")
    # The drop comes on standard input, which csvdb reads on after it: a descriptor that the
    # way found again closes by mistake might be that one.
    with open(os.path.join(work, "script.sql")) as script:
        held = subprocess.Popen(
            strace_command(trace, ["-e", "trace=getdents64",
                                   "-e", f"inject=getdents64:signal=SIGSTOP:when={listings}"],
                           pids=True) + [binary],
            cwd=start, stdin=script, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def stopped():
            with open(trace) as f:
                return "--- stopped by SIGSTOP ---" in f.read()
        wait_for(lambda: os.path.exists(trace) and stopped(), "stop")
        with open(trace) as f:
            pid = int(f.readline().split()[0])
        os.rename(os.path.join(start, moved), os.path.join(start, target))
        for path in made:
            if path.endswith("/"):
                os.mkdir(os.path.join(start, path))
            elif path.endswith("@"):
                os.symlink("nowhere", os.path.join(start, path[:-1]))
            else:
                with open(os.path.join(start, path), "w") as f:
                    f.write("made after the move\n")
        os.kill(pid, signal.SIGCONT)
        stdout, stderr = held.communicate(timeout=HANG)
    finally:
        if held.poll() is None:
            held.kill()
            held.wait()
    problems = []
    if stdout.decode() != f"{database_deleted('db')}\n" or stderr or held.returncode != 0:
        problems.append(f"printed {stdout.decode()!r} and {stderr.decode()!r}, "
                        f"status {held.returncode}")
    left = snapshot(start) if os.path.isdir(start) else None
    if left is not None:
        left = {path: entry for path, entry in left.items() if not is_database_lock(path)}
    if left is None:
        problems.append("removed the start folder")
    elif set(left) != expected | KEEP:
        problems.append(f"left {sorted(left)}, expected {sorted(expected | KEEP)}")
    elif snapshot(os.path.join(start, "keep")) != keep:
        problems.append("changed the database beside it")
    subprocess.run(["rm", "-rf", os.path.join(work, "run")], check=True)
    os.remove(trace)
    return problems


def chain_entered_once(binary, work):
    """Drops a chain of CHAIN folders named d, traced; returns what went wrong, if anything."""
    start = os.path.join(work, "chain")
    folder = os.open(work, os.O_RDONLY)
    for name in ["chain", "db"] + ["d"] * CHAIN:
        os.mkdir(name, dir_fd=folder)
        inner = os.open(name, os.O_RDONLY, dir_fd=folder)
        os.close(folder)
        folder = inner
    os.close(folder)
    trace = os.path.join(work, "chain.trace")
    # A session of its own, so that csvdb and strace both end if the drop hangs.
    drop = subprocess.Popen(strace_command(trace, ["-e", "trace=openat"], pids=True)
                            + [binary, os.path.join(work, "script.sql")], cwd=start,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr = drop.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        os.killpg(drop.pid, signal.SIGKILL)
        drop.communicate()
        subprocess.run(["rm", "-rf", start], check=True)
        return [f"the drop did not end within {HANG} s"]
    problems = []
    if stdout.decode() != f"{database_deleted('db')}\n{ALL_DONE}\n" or stderr:
        problems.append(f"printed {stdout.decode()!r} and {stderr.decode()!r}")
    with open(trace) as f:
        entered = sum(', "d", ' in line for line in f)
    if entered != CHAIN:
        problems.append(f"entered a folder d {entered} times, expected {CHAIN}")
    subprocess.run(["rm", "-rf", start], check=True)
    os.remove(trace)
    return problems


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-moved-"))
    failures = []
    try:
        with open(os.path.join(work, "script.sql"), "w") as f:
            f.write(SCRIPT)
        for held, moved, target, made, expected in CASES:
            listings = listings_before_going_up(binary, work, held)
            if listings is None:
                failures.append(f"FAIL csvdb never went up from {held} through ..")
                continue
            problems = run_case(binary, work, listings, moved, target, made, expected)
            if problems:
                failures.append(f"FAIL {moved} moved to {target} while csvdb was in {held}: "
                                + "; ".join(problems))
        problems = chain_entered_once(binary, work)
        if problems:
            failures.append(f"FAIL chain of {CHAIN} folders: " + "; ".join(problems))
    finally:
        subprocess.run(["rm", "-rf", work], check=True)
    return reported(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
