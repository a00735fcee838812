#!/usr/bin/env python3
"""Races between csvdb processes on one start folder, staged on events so that each runs the same
way however slow or busy the machine is.

Usage: races.py CSVDB

In each race one csvdb process (A) is held by strace in a chosen system call, before or after
it, while the others (B, C) run on the same folder. A is held for as long as the race needs:
until each other process has ended or, where the others must wait for a lock that A holds, until
each is seen waiting for it (asleep between its tries, or blocked in a lock call). Only then is A
let go. Where a table is locked by this test instead (a shared flock), no process is traced and
the lock is kept until the others have ended. Then:
- every process ended with status 0 and "All Done.", with nothing on standard error;
- each other process ended while A was held, or, in a race where it needs A's lock, was seen
  waiting for it;
- the lines printed are true: each statement takes effect at one moment between its start and
  its own line, and in some such order, one after the other, the statements give every line
  that was printed and leave the disk as it is, each table file's bytes exact. Only what the
  events show orders two statements of different processes: the lines A printed before it was
  held come before everything B and C do, which starts after that; the lines that B and C
  printed before A was let go come before everything A does after its held statement; a
  statement held while another ran may fall on either side;
- no scratch file (".NAME.csv.XXXXXX", ".csvdb.XXXXXX") is left anywhere;
- the race's own checks hold.
No time decides a result: HANG seconds (csvdb_test) bound each wait only so that a csvdb that
hangs fails its race instead of the whole run. Prints each failure with the lines printed and
the state on disk; exits 1 on any failure, 77 (skipped) when strace cannot hold a process here
and nothing failed.
"""
import fcntl
import os
import shutil
import sys
import tempfile
import time

import csvdb_test as csvdb
import held_process
from csvdb_test import HANG, HardLink, binary_or_exit, build, is_scratch, run_traced
from held_process import POLL, Process, let_go, strace_holds, waits_for_lock
from statement_model import describe, of_fixture, run_statement

TABLE = "a,b\nint,int\n"

# The start folder's names lock, which stays once made, and the end of a database's lock file.
NAMES_LOCK = ".csvdb-lock-names"
LOCK_SUFFIX = ".csvdb-lock"


def read_disk(start):
    """Returns (state, scratch entries, entries that are neither table nor database)."""
    state, other = csvdb.tables(csvdb.snapshot(start))
    scratch = [rel for rel in other if is_scratch(os.path.basename(rel))]
    # A database's lock file stands beside it from its CREATE DATABASE on.
    strange = [rel for rel in other
               if not is_scratch(os.path.basename(rel)) and rel != NAMES_LOCK
               and not (rel.startswith(".") and rel.endswith(LOCK_SUFFIX)
                        and rel[1:-len(LOCK_SUFFIX)] in state)]
    return state, scratch, strange


class Race:
    def __init__(self, name, fixture, slow, others, delayed=None, wait_for_slow=False,
                 locked=(), own_check=None):
        if delayed:
            call, when_kind, occurrence = delayed
            held = ("before " if when_kind == "enter" else "after ") + call
            if isinstance(occurrence, str):
                held += f" of {occurrence}"
            elif occurrence > 1:
                held += f" #{occurrence}"
            name = name.format(held=held)
        self.name = name
        self.fixture = fixture
        self.slow = slow  # A's statements, or None
        self.others = others  # the statements of each other process
        # (call, "enter" or "exit", which: its number, or text its first such call holds)
        self.delayed = delayed
        self.wait_for_slow = wait_for_slow  # the others wait for A's lock
        self.locked = locked  # tables this test holds a shared lock on, as (folder, table)
        self.own_check = own_check


def write_script(work, label, statements):
    path = os.path.join(work, f"{label}.sql")
    with open(path, "w") as f:
        f.write("".join(s + "\n" for s in statements))
    return path


def hold_lock(start, folder, table):
    """Takes a shared lock on a table file, as a program that reads it might; returns the open
    file, whose close lets the lock go."""
    holder = open(os.path.join(start, folder, table + ".csv"))
    fcntl.flock(holder, fcntl.LOCK_SH)
    return holder


def occurrence_holding(binary, race, call, text):
    """Returns the number of A's first `call` whose arguments hold `text`, run alone on the
    race's fixture; it is the same call in the race, where nothing else acts before it."""
    work = tempfile.mkdtemp(prefix="csvdb-races-")
    try:
        start = os.path.join(work, "start")
        os.mkdir(start)
        build(start, race.fixture)
        trace = os.path.join(work, "trace")
        run_traced([binary, write_script(work, "A", race.slow)], trace, ["-e", "trace=" + call],
                   start)
        with open(trace) as f:
            return csvdb.occurrence(f.read().splitlines(), call, text) or 0
    finally:
        shutil.rmtree(work)


def start_held(binary, race, work, start, clock):
    """Starts A under strace and waits until it is held in its call. Returns A, or None, and a
    problem, or None when A is held."""
    call, when_kind, occurrence = race.delayed
    if isinstance(occurrence, str):
        text, occurrence = occurrence, occurrence_holding(binary, race, call, occurrence)
        if not occurrence:
            return None, f"A makes no {call} of {text}; the race was not run"
    return held_process.start_held("A", [binary, write_script(work, "A", race.slow)], start,
                                   os.path.join(work, "A.trace"), (call, when_kind, occurrence),
                                   clock=clock)


def hold_while_others_run(others):
    """Waits until each of `others` has ended, every line read, or is seen waiting for a lock.
    Returns the labels of those seen waiting and of those neither ended nor waiting after
    HANG seconds."""
    deadline = time.monotonic() + HANG
    waiting, pending = set(), list(others)
    while pending and time.monotonic() < deadline:
        for process in list(pending):
            if process.ended():
                pending.remove(process)
            elif waits_for_lock(process.pid):
                waiting.add(process.label)
                pending.remove(process)
        if pending:
            time.sleep(POLL)
    return waiting, {p.label for p in pending}


def run_race(binary, race):
    work = tempfile.mkdtemp(prefix="csvdb-races-")
    try:
        return race_in(work, binary, race)
    finally:
        shutil.rmtree(work)


def race_in(work, binary, race):
    start = os.path.join(work, "start")
    os.mkdir(start)
    build(start, race.fixture)
    holders = [hold_lock(start, *table) for table in race.locked]
    clock = time.monotonic()
    processes, problems, held, released = [], [], None, None
    try:
        if race.slow:
            held, problem = start_held(binary, race, work, start, clock)
            processes += [held] if held else []
            problems += [problem] if problem else []
        if not problems:
            others = [Process(label, [binary, write_script(work, label, statements)], start,
                              clock) for label, statements in zip("BC", race.others)]
            processes += others
        if held and not problems:
            waiting, stuck = hold_while_others_run(others)
            problems += [f"{label} neither ended nor waited in {HANG} s while A was held"
                         for label in sorted(stuck)]
            for process in others:
                if race.wait_for_slow and process.label not in waiting | stuck:
                    problems.append(f"{process.label} ended while A was held; it never waited "
                                    "for the lock A holds")
                if not race.wait_for_slow and process.label in waiting:
                    problems.append(f"{process.label} waited for a lock while A was held, "
                                    "though A holds none it needs")
            released = held.now()
    finally:
        if held:
            let_go(held)
        statuses = [p.wait() for p in processes]
        for holder in holders:
            holder.close()
    problems += [f"{p.label} did not end in {HANG} s and was killed"
                 for p in processes if p.hung]
    if problems and not any(p.label != "A" for p in processes):
        return problems
    return problems + check_race(race, processes, statuses, released, start)


def check_race(race, processes, statuses, released, start):
    problems = []
    scripts = {"A": race.slow} if race.slow else {}
    scripts.update(zip("BC", race.others))
    for process, status in zip(processes, statuses):
        if status != 0:
            problems.append(f"{process.label} ended with status {status}")
        if process.stderr:
            problems.append(f"{process.label} wrote on standard error: {process.stderr!r}")
        if not process.lines or process.lines[-1] != csvdb.ALL_DONE:
            problems.append(f"{process.label} did not reach the end of its script")
        else:
            process.lines.pop()
            process.times.pop()
        if len(process.lines) != len(scripts[process.label]):
            problems.append(f"{process.label} printed {len(process.lines)} lines for "
                            f"{len(scripts[process.label])} statements")
    disk, scratch, strange = read_disk(start)
    if scratch:
        problems.append(f"scratch files left: {scratch}")
    if strange:
        problems.append(f"entries that are neither a table nor a database: {strange}")
    if race.own_check:
        problems += race.own_check([line for p in processes for line in p.lines])
    if problems:
        return problems + transcript(processes, scripts)
    initial = of_fixture(race.fixture)
    if not some_order_explains(processes, scripts, initial, disk, set(race.locked), released):
        problems.append("no order of the statements that the events allow explains the lines "
                        "printed")
        problems += transcript(processes, scripts)
        problems += printed_order_mismatch(processes, scripts, initial, disk, set(race.locked))
    return problems


def began_after(process, k, released):
    """The time that statement k of `process` is known to have begun after: the process's
    start, or for A's statements after the held one the moment A was let go."""
    if process.held_index is not None and k > process.held_index and released is not None:
        return max(process.started, released)
    return process.started


def some_order_explains(processes, scripts, initial, disk, locked, released):
    """Tells whether the statements, run in an order that keeps each process's order and puts
    first every statement whose line was read before another one is known to have begun, print
    those lines and end at `disk`."""
    count = len(processes)

    def search(positions, state, folders):
        if all(positions[i] == len(processes[i].lines) for i in range(count)):
            return state == disk
        for i, process in enumerate(processes):
            k = positions[i]
            if k == len(process.lines):
                continue
            began = began_after(process, k, released)
            earlier = any(positions[j] < len(processes[j].lines)
                          and processes[j].times[positions[j]] < began
                          for j in range(count) if j != i)
            if earlier:
                continue
            line, after, folder = run_statement(state, folders[i], scripts[process.label][k],
                                                locked)
            if line != process.lines[k]:
                continue
            if search(positions[:i] + [k + 1] + positions[i + 1:], after,
                      folders[:i] + [folder] + folders[i + 1:]):
                return True
        return False

    return search([0] * count, initial, [""] * count)


def printed(processes, scripts):
    """Every printed line with its time, process and statement, in the order read."""
    lines = []
    for p in processes:
        statements = scripts[p.label] + ["(no statement)"] * len(p.lines)
        lines += [(at, p.label, statement, line)
                  for at, statement, line in zip(p.times, statements, p.lines)]
    return sorted(lines)


def transcript(processes, scripts):
    lines = ["  printed (seconds, process, statement -> line):"]
    for at, label, statement, line in printed(processes, scripts):
        lines.append(f"    {at:6.3f} {label} {statement} -> {line}")
    return lines


def printed_order_mismatch(processes, scripts, initial, disk, locked):
    state, folders = initial, {p.label: "" for p in processes}
    for at, label, statement, line in printed(processes, scripts):
        wanted, state, folders[label] = run_statement(state, folders[label], statement, locked)
        if wanted != line:
            return [f"  in that order, {label}'s {statement} would print: {wanted}"]
    return (["  in that order the disk would hold:"]
            + ["    " + line for line in describe(state)]
            + ["  it holds:"] + ["    " + line for line in describe(disk)])


def one_each(*wanted):
    """A check that each of `wanted` lines was printed exactly once among all processes."""
    def check(lines):
        return [f"{line!r} printed {lines.count(line)} times, not once"
                for line in wanted if lines.count(line) != 1]
    return check


def no_line_holding(text):
    def check(lines):
        return [f"printed {line!r}" for line in lines if text in line]
    return check


ALTER_T = ["ALTER TABLE t ADD c float;"]
DROP_CREATE_T = ["DROP TABLE t;", "CREATE TABLE t (x int, y char(1));", "SELECT * FROM t;"]
CREATE_IN_D = ["USE d", "CREATE TABLE t (a int, b int);"]
T_TEMP = ["SELECT * FROM t_temp;", "ALTER TABLE t_temp ADD X int;", "DROP TABLE t_temp;",
          "CREATE TABLE t_temp (x int, y int);", "ALTER TABLE t_temp ADD X int;",
          "SELECT * FROM t_temp;", "DROP TABLE t_temp;", "SELECT * FROM t_temp;"]
TWO_TABLES = {"d/t1.csv": TABLE, "d/t2.csv": "x,y\nfloat,char(3)\n"}

RACES = [
    # An ALTER's scratch file is no other table's name, nor touches one, whether that table is
    # there or not.
    *(Race("ALTER of t held {held} against t_temp's statements, t_temp " + there,
           {"t.csv": TABLE, **fixture}, ALTER_T + ["SELECT * FROM t;"], [T_TEMP],
           delayed=(call, "enter", 1))
      for call in ("fsync", "renameat")
      for there, fixture in (("there", {"t_temp.csv": "x,y\nint,int\n"}), ("missing", {}))),
    # A DROP that opened t while an ALTER held it waits for its lock, and an ALTER for a DROP's,
    # so the one that waited acts on what the other left.
    *(Race("ALTER of t held {held} against DROP and CREATE of t",
           {"t.csv": TABLE}, ALTER_T + ["SELECT * FROM t;"], [DROP_CREATE_T],
           delayed=(call, "enter", 1), wait_for_slow=True)
      for call in ("fsync", "renameat")),
    Race("DROP of t held {held} against ALTER of t", {"t.csv": TABLE}, ["DROP TABLE t;"],
         [ALTER_T + ["SELECT * FROM t;"]], delayed=("unlinkat", "enter", 1), wait_for_slow=True),
    # Once the change is made, the name leads to the new file or to none, which nobody holds:
    # a statement that opens it then has nothing to wait for, even before the line is printed.
    Race("ALTER of t held {held} (its line) against DROP and CREATE of t", {"t.csv": TABLE},
         ALTER_T + ["SELECT * FROM t;"], [DROP_CREATE_T], delayed=("write", "enter", 2)),
    Race("DROP of t held {held} (its line) against ALTER of t", {"t.csv": TABLE},
         ["DROP TABLE t;"], [ALTER_T + ["SELECT * FROM t;"]], delayed=("write", "enter", 1)),
    # A table file with a second name keeps one after it is replaced, so an ALTER that waited
    # for its lock must still see that the name now holds another file.
    Race("ALTER of a table with a second name held {held} against ALTER of it",
         {"t.csv": TABLE, "backup.csv": HardLink("t.csv", TABLE)}, ALTER_T,
         [["ALTER TABLE t ADD d int;", "SELECT * FROM t;"]], delayed=("fsync", "enter", 1),
         wait_for_slow=True),
    # Two drops of one database: one removes it, the other waits for its lock and then finds it
    # gone.
    *(Race("DROP DATABASE held {held} against DROP DATABASE", TWO_TABLES,
           ["DROP DATABASE d;"], [["DROP DATABASE d;"]], delayed=(call, "enter", when),
           wait_for_slow=True,
           own_check=one_each(csvdb.database_deleted("d"),
                              csvdb.failed("drop", "database", "d", csvdb.DOES_NOT_EXIST)))
      for call, when in (("getdents64", 1), ("unlinkat", 1), ("unlinkat", 3))),
    # A drop of a database waits for a table statement in it to answer, and a table statement
    # for a drop under way: no statement sees the database partly emptied.
    *(Race("CREATE TABLE in d held {held} against DROP DATABASE d", {"d/u.csv": TABLE},
           CREATE_IN_D, [["DROP DATABASE d;"]], delayed=(call, when_kind, 1),
           wait_for_slow=True, own_check=no_line_holding("not empty"))
      for call, when_kind in (("fsync", "enter"), ("renameat2", "enter"),
                              ("renameat2", "exit"))),
    *(Race("DROP DATABASE d held {held} against CREATE TABLE in d", {"d/u.csv": TABLE},
           ["DROP DATABASE d;"], [CREATE_IN_D + ["SELECT * FROM t;"]],
           delayed=(call, "enter", when), wait_for_slow=True,
           own_check=no_line_holding("not empty"))
      for call, when in (("getdents64", 1), ("unlinkat", 2))),
    # Two creates of one name: the one that names it first is told "created", the other that
    # it already exists. A database's name is made and removed under the start folder's names
    # lock, so each waits for another's change of a database name.
    Race("CREATE DATABASE held {held} against CREATE DATABASE", {}, ["CREATE DATABASE d;"],
         [["CREATE DATABASE d;"]], delayed=("mkdirat", "enter", 1), wait_for_slow=True),
    Race("CREATE TABLE held {held} against CREATE TABLE", {}, ["CREATE TABLE t (p int, q int);"],
         [["CREATE TABLE t (x int, y char(1));"]], delayed=("renameat2", "enter", 1)),
    # A create and a drop of one name, each held before and after its change of the name.
    # A create looks at the name before its mkdir, under the names lock.
    Race("CREATE DATABASE held {held} (its look) against DROP DATABASE", {"d/u.csv": TABLE},
         ["CREATE DATABASE d;"], [["DROP DATABASE d;"]], delayed=("newfstatat", "enter", '"d"'),
         wait_for_slow=True),
    Race("CREATE DATABASE held {held} against DROP DATABASE", {},
         ["CREATE DATABASE d;"], [["DROP DATABASE d;", "USE d"]],
         delayed=("mkdirat", "exit", 1), wait_for_slow=True),
    Race("CREATE DATABASE held {held} (its look, which finds d there) against DROP DATABASE",
         {"d/u.csv": TABLE}, ["CREATE DATABASE d;"], [["DROP DATABASE d;"]],
         delayed=("newfstatat", "exit", '"d"'), wait_for_slow=True),
    Race("DROP DATABASE held {held} (its rmdir) against CREATE DATABASE and a table in it",
         {"d/u.csv": TABLE}, ["DROP DATABASE d;"],
         [["CREATE DATABASE d;"] + CREATE_IN_D], delayed=("unlinkat", "enter", 2),
         wait_for_slow=True),
    Race("DROP DATABASE held {held} (its rmdir) against CREATE DATABASE", {"d/u.csv": TABLE},
         ["DROP DATABASE d;"], [["CREATE DATABASE d;", "USE d"]],
         delayed=("unlinkat", "exit", 2), wait_for_slow=True),
    *(Race("CREATE TABLE held {held} against " + what, {},
           ["CREATE TABLE t (p int, q int);", "SELECT * FROM t;"], [others],
           delayed=("renameat2", "enter", 1))
      for what, others in (
          ("CREATE and DROP of t", ["CREATE TABLE t (x int, y char(1));", "DROP TABLE t;"]),
          ("CREATE, DROP, CREATE of t", ["CREATE TABLE t (x int, y char(1));", "DROP TABLE t;",
                                         "CREATE TABLE t (z int, w int);"]))),
    Race("CREATE TABLE held {held} (its look, finding t there) against DROP of t",
         {"t.csv": TABLE}, ["CREATE TABLE t (p int, q int);", "SELECT * FROM t;"],
         [["DROP TABLE t;"]], delayed=("newfstatat", "exit", '"t.csv"')),
    Race("CREATE TABLE held {held} against DROP of t", {},
         ["CREATE TABLE t (p int, q int);"], [["DROP TABLE t;", "SELECT * FROM t;"]],
         delayed=("renameat2", "exit", 1)),
    *(Race("DROP TABLE held {held} against CREATE of t", {"t.csv": TABLE},
           ["DROP TABLE t;"], [["CREATE TABLE t (x int, y char(1));", "SELECT * FROM t;"]],
           delayed=("unlinkat", when_kind, 1))
      for when_kind in ("enter", "exit")),
    # A lock held elsewhere: ALTER and DROP give up after their wait and the next line runs.
    Race("ALTER and DROP of a table another program holds", {"t.csv": TABLE}, None,
         [["ALTER TABLE t ADD c float;", "SELECT * FROM t;"],
          ["DROP TABLE t;", "SELECT * FROM t;"]], locked=(("", "t"),)),
]


def main(argv):
    binary = binary_or_exit(argv, __doc__, needs_strace=False)
    holds = strace_holds()
    runnable = [(race.name, lambda race=race: run_race(binary, race))
                for race in RACES if holds or not race.slow]
    skipped = [(race.name, "strace cannot hold a process here")
               for race in RACES if race.slow and not holds]
    return csvdb.run_checks(runnable, skipped, parallel=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
