#!/usr/bin/env python3
"""Answers of the file system that a statement meets only in a race with another machine or
program, or from a failing disk, each made by failing one call with strace (-e
inject=CALL:error=E:when=N), N counted in a clean traced run on the same fixture:
- USE of a symbolic link whose target cannot be read, whose next link cannot be looked at, or
  whose start folder, named by its absolute path, cannot be looked at, fails with the system's
  words;
- DROP DATABASE of a folder that its open finds no folder, as where a file replaced it, answers
  that the database does not exist, and changes nothing;
- CREATE DATABASE whose mkdir is answered "File exists" for a name that is free when looked at
  again changes nothing and says so with the system's words;
- the names lock file refused a few times, as to the loser of a race to make it before the
  winner gives it its bits, is opened once its bits come, and refused every time fails CREATE
  DATABASE with the names-lock line;
- a database lock file that may not be opened, whose look again under the names lock meets a
  failing names lock, fails the statement with that failure, and changes nothing.

Usage: rare_answers.py CSVDB

Prints each failing case; exits 1 on a failure, 77 (skipped) where strace cannot inject.
"""
import os
import sys
from dataclasses import dataclass, field

import csvdb_test as csvdb
from csvdb_test import binary_or_exit
from database_lock_faults import Work, first, number

TABLE = b"a,b\nint,int\n"
NAMES_LOCK = ".csvdb-lock-names"
DATABASE = {"d/t.csv": TABLE, ".d.csvdb-lock": b"", NAMES_LOCK: b""}
EIO = "Input/output error"


@dataclass
class Fault:
    """The call to fail: the first of the clean run whose strace line matches `pattern`, past
    the script's open and any fault before; with no `error`, only a mark the next one is looked
    for after."""
    pattern: str
    error: str = None


@dataclass
class Case:
    label: str
    statements: list
    faults: list
    out: list
    fixture: dict = field(default_factory=lambda: dict(DATABASE))
    links: dict = field(default_factory=dict)  # name -> target; "$START" is the start folder


def failed(action, kind, name, reason):
    return csvdb.failed(action, kind, name, reason)


CASES = [
    Case("USE of a link whose target cannot be read", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "d"}),
    Case("USE of a link to a link that cannot be looked at", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"'), Fault(r'^(newfstatat|statx)\(AT_FDCWD[^,]*, "m"', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "m", "m": "d"}),
    Case("USE of a link by an absolute path whose start folder cannot be looked at", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"'), Fault(r'^(newfstatat|statx)\(AT_FDCWD[^,]*, "\."', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "$START/d"}),
    Case("DROP DATABASE of a folder that its open finds no folder", ["DROP DATABASE d;"],
         [Fault(r'^openat\(.*"d", [^)]*O_DIRECTORY', "ENOTDIR")],
         [failed("drop", "database", "d", csvdb.DOES_NOT_EXIST)]),
    Case("CREATE DATABASE whose mkdir finds a name taken that is free when looked at",
         ["CREATE DATABASE e;"], [Fault(r'^mkdirat\(.*"e"', "EEXIST")],
         [failed("create", "database", "e", "File exists")]),
    # The flock that fails is the names lock's, taken for the look again: the second flock of
    # the run, after USE's.
    Case("a database lock file that may not be opened, and a failing names lock",
         ["USE d;", "SELECT * FROM t;"],
         [Fault(r'^openat\(.*"\.d\.csvdb-lock"', "EACCES"),
          Fault(r'^flock\(\d+<[^>]*\.d\.csvdb-lock>', "EIO")],
         ["Using Database d", failed("select", "table", "t", EIO)]),
]

# The names lock file refused to the first opens (strace's when=), then opened: what CREATE
# DATABASE prints, and whether the database is made.
NAMES_LOCK_REFUSED = [
    ("1..3", [csvdb.database_created("e")], True),
    ("1+", [csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK, "Permission denied",
                                  which="names")], False),
]


def make_links(work, links):
    for name, target in links.items():
        os.symlink(target.replace("$START", work.start), os.path.join(work.start, name))


def injections(calls, opened, faults):
    """strace's options that fail the calls of `faults`, found in the clean run's `calls`."""
    options, traced, after = [], [], opened
    for fault in faults:
        at = first(calls, fault.pattern, after)
        if at is None:
            raise AssertionError(f"no call matching {fault.pattern} in the clean run")
        after = at + 1
        if fault.error is None:
            continue
        name = calls[at][0]
        traced.append(name)
        options += ["-e", f"inject={name}:error={fault.error}:when={number(calls, at)}"]
    return ["-e", "trace=" + ",".join(dict.fromkeys(traced))] + options


def checked(binary, case):
    """Runs the case with its faults; returns its problems."""
    work = Work(binary, case.fixture)
    try:
        make_links(work, case.links)
        calls, opened = work.calls(case.statements)
        options = injections(calls, opened, case.faults)
        work.rebuild(case.fixture)
        make_links(work, case.links)
        before = work.state()
        status, out, err, trace = work.run(case.statements, options)
        expected = case.out + [csvdb.ALL_DONE]
        hits = sum("(INJECTED)" in line for line in trace)
        wanted_hits = sum(fault.error is not None for fault in case.faults)
        problems = []
        if hits != wanted_hits:
            problems.append(f"{case.label}: the faults hit {hits} calls, not {wanted_hits}")
        if (status, out, err) != (0, expected, ""):
            problems.append(f"{case.label}: expected {expected!r}, got {status} {out!r} {err!r}")
        if work.state() != before:
            problems.append(f"{case.label}: the start folder changed")
        return problems
    finally:
        work.remove()


def names_lock_refused(binary):
    """The names lock file refused to its first opens, or to every one."""
    problems = []
    for when, out, made in NAMES_LOCK_REFUSED:
        work = Work(binary, {NAMES_LOCK: b""})
        try:
            status, lines, err, trace = work.run(["CREATE DATABASE e;"], [
                "-P", NAMES_LOCK, "-e", "trace=openat", "-e",
                f"inject=openat:error=EACCES:when={when}"])
            expected = out + [csvdb.ALL_DONE]
            if (status, lines, err) != (0, expected, ""):
                problems.append(f"names lock refused at opens {when}: expected {expected!r}, "
                                f"got {status} {lines!r} {err!r}")
            if os.path.isdir(os.path.join(work.start, "e")) != made:
                problems.append(f"names lock refused at opens {when}: the database is "
                                f"{'not ' if made else ''}there")
        finally:
            work.remove()
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    os.umask(0o022)
    checks = [(case.label, lambda case=case: checked(binary, case)) for case in CASES]
    checks.append(("names lock refused", lambda: names_lock_refused(binary)))
    return csvdb.run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
