#!/usr/bin/env python3
"""csvdb creates its scratch file only where no entry stands: one planted at the very name it
chose, between the choice and the create, is never followed, written or removed, and the
statement still succeeds with a name of its own.

Usage: planted_scratch.py CSVDB

For CREATE TABLE and ALTER TABLE, a run under strace finds the open that creates the scratch
file; then csvdb is held by strace as it enters that open, the name is read from the trace, an
entry is planted there, and csvdb goes on. The entry is a link to a file outside the start
folder, a link to a name outside that does not exist, or a file of its own. csvdb must print
what it prints unplanted, leave the table as it does unplanted, the entry as it was planted and
the folder outside untouched. Prints one line per failure; exits 1 on any, 77 where strace
cannot hold a process here.
"""
import os
import re
import shutil
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, is_scratch, occurrence, reported, run_traced, snapshot
from held_process import can_watch, let_go, start_held, strace_holds, traced_calls

TABLE = "a,b\nint,int\n"
NEXT = "CREATE DATABASE after;"
STATEMENTS = [
    ("CREATE TABLE", "CREATE TABLE n (x int, y int);", csvdb.table_created("n"),
     {"t.csv": TABLE, "n.csv": "x,y\nint,int\n"}),
    ("ALTER TABLE", "ALTER TABLE t ADD c int;", csvdb.table_modified("t"),
     {"t.csv": "a,b,c\nint,int,int\n"}),
]
# What is planted, made by a function of the name's full path and the outside folder.
PLANTS = [
    ("a link to a file outside", lambda path, outside: os.symlink(
        os.path.join(outside, "secret"), path)),
    ("a link to a missing name outside", lambda path, outside: os.symlink(
        os.path.join(outside, "missing"), path)),
    ("a file", lambda path, outside: write(path, "someone else's\n")),
]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Folder:
    """A start folder holding t.csv, and beside it a folder outside holding a secret."""

    def __init__(self, statement):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-planted-"))
        self.start = os.path.join(self.work, "start")
        self.outside = os.path.join(self.work, "outside")
        os.mkdir(self.start)
        os.mkdir(self.outside)
        write(os.path.join(self.start, "t.csv"), TABLE)
        write(os.path.join(self.outside, "secret"), "not csvdb's\n")
        self.script = os.path.join(self.work, "script.sql")
        write(self.script, statement + "\n" + NEXT + "\n")

    def close(self):
        shutil.rmtree(self.work)


def scratch_open(binary, statement):
    """The number, among csvdb's openat calls, of the one that creates the scratch file."""
    folder = Folder(statement)
    try:
        trace = os.path.join(folder.work, "trace")
        run_traced([binary, folder.script], trace, ["-e", "trace=openat"], folder.start)
        return occurrence(traced_calls(trace, "openat"), "openat", scratch_named)
    finally:
        folder.close()


def scratch_named(line):
    """The scratch name that an openat line of the trace opens, or None."""
    name = re.match(r'openat\(\d+, "([^"]+)"', line)
    return name[1] if name and is_scratch(name[1]) else None


def planted(binary, statement, line, table_files, plant):
    number = scratch_open(binary, statement)
    if number is None:
        return ["csvdb opened no scratch file"]
    folder = Folder(statement)
    process = None
    try:
        trace = os.path.join(folder.work, "trace")
        process, problem = start_held("csvdb", [binary, folder.script], folder.start, trace,
                                      ("openat", "enter", number))
        if problem:
            return [problem]
        name = scratch_named(traced_calls(trace, "openat")[number - 1])
        if not name:
            return ["the open held is not of a scratch file"]
        plant(os.path.join(folder.start, name), folder.outside)
        wanted = snapshot(folder.start)
        outside = snapshot(folder.outside)
        let_go(process)
        status = process.wait()
        problems = []
        if (status, process.lines, process.stderr) != (0, [line, csvdb.database_created("after"),
                                                           csvdb.ALL_DONE], b""):
            problems.append(f"status {status}, printed {process.lines}, {process.stderr!r}")
        found = snapshot(folder.start)
        for path in sorted(set(wanted) | set(found)):
            if path == name and found.get(path) != wanted[path]:
                problems.append(f"the planted {path} is now {found.get(path)}")
            elif path in table_files:
                if found.get(path, ("",))[0:2] != ("file", table_files[path].encode()):
                    problems.append(f"{path} holds {found.get(path)}")
            elif path != name and path != "after" and not csvdb.is_database_lock(path):
                problems.append(f"left {path}: {found[path]}")
        if snapshot(folder.outside) != outside:
            problems.append(f"the folder outside changed: {snapshot(folder.outside)}")
        return problems
    finally:
        if process:
            let_go(process)
            process.wait()
        folder.close()


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    if not strace_holds() or not can_watch():
        print("skipped: strace cannot hold a process here")
        return csvdb.SKIPPED
    failures = []
    for what, statement, line, table_files in STATEMENTS:
        for planting, plant in PLANTS:
            failures += [f"FAIL {what} with {planting} at its scratch name: {problem}"
                         for problem in planted(binary, statement, line, table_files, plant)]
    return reported(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
