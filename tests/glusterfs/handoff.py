#!/usr/bin/env python3
"""Each client sees at once every change the other client acknowledged.

Usage: handoff.py CSVDB BED, run on client c1 of the test bed in the folder BED
(tests/glusterfs/bed.sh). One csvdb process on each client, both using database d, take turns
statement by statement, so that every answer is known beforehand: a column one adds the other
selects, a table one drops the other finds missing, and then there once the first has made it
anew; a database one makes the other finds there and drops; every fifth round one drops d
while the other uses it, the other makes it again, and the first creates a table in it. Any
cache that keeps a name, an attribute, a missing name or a file's content past another
client's change shows as a wrong answer. Prints the first one; exits 1 if there is one.
"""
import os
import sys

import csvdb_test as csvdb
from glusterfs.session import Session, on

ROUNDS = 30
ANSWER_SECONDS = 60
NAMES = ("c1", "c2")
# The answer wanted of a SELECT: the table's columns as they stand.
COLUMNS = "the table's columns"


def missing(action, kind, name):
    return csvdb.failed(action, kind, name, csvdb.DOES_NOT_EXIST)


def round_steps(i):
    """The statements of round i, each (who runs it, 0 for the round's first client or 1,
    statement, the answer wanted, a function giving the table's columns after it from those
    before, or None where they stay)."""
    steps = [
        (0, f"ALTER TABLE t ADD a{i} int;", csvdb.table_modified("t"),
         lambda c: c + [(f"a{i}", "int")]),
        (1, "SELECT * FROM t;", COLUMNS, None),
        (1, f"ALTER TABLE t ADD b{i} int;", csvdb.table_modified("t"),
         lambda c: c + [(f"b{i}", "int")]),
        (0, "SELECT * FROM t;", COLUMNS, None),
        (0, "DROP TABLE t;", csvdb.table_deleted("t"), lambda c: []),
        (1, "SELECT * FROM t;", missing("select", "table", "t"), None),
        (1, "ALTER TABLE t ADD z int;", missing("select", "table", "t"), None),
        (0, f"CREATE TABLE t (x{i} int, y char(1));", csvdb.table_created("t"),
         lambda c: [(f"x{i}", "int"), ("y", "char(1)")]),
        (1, "SELECT * FROM t;", COLUMNS, None),
        (1, "CREATE TABLE t (x int, y char(1));",
         csvdb.failed("create", "table", "t", csvdb.ALREADY_EXISTS), None),
        (1, f"USE e{i};", missing("use", "database", f"e{i}"), None),
        (0, f"CREATE DATABASE e{i};", csvdb.database_created(f"e{i}"), None),
        (1, f"USE e{i};", csvdb.using_database(f"e{i}"), None),
        (1, "USE d;", csvdb.using_database("d"), None),
        (1, f"CREATE DATABASE e{i};",
         csvdb.failed("create", "database", f"e{i}", csvdb.ALREADY_EXISTS), None),
        (1, f"DROP DATABASE e{i};", csvdb.database_deleted(f"e{i}"), None),
        (0, f"USE e{i};", missing("use", "database", f"e{i}"), None),
        (0, f"DROP DATABASE e{i};", missing("drop", "database", f"e{i}"), None),
    ]
    if i % 5 == 4:
        steps += [
            (0, "DROP DATABASE d;", csvdb.database_deleted("d"), lambda c: []),
            (1, "SELECT * FROM t;", missing("select", "table", "t"), None),
            (1, "CREATE DATABASE d;", csvdb.database_created("d"), None),
            (0, "CREATE TABLE t (a int, b int);", csvdb.table_created("t"),
             lambda c: [("a", "int"), ("b", "int")]),
            (1, "SELECT * FROM t;", COLUMNS, None),
        ]
    return steps


def take_turns(sessions):
    """The first wrong answer, as a problem, or None."""
    for k, session in enumerate(sessions):
        lines = session.answer("USE d;", ANSWER_SECONDS)
        if lines != [csvdb.using_database("d")]:
            return f"{NAMES[k]}: 'USE d;' printed {lines}"
    shown = [("a", "int"), ("b", "int")]
    for i in range(ROUNDS):
        for who, statement, wanted, then in round_steps(i):
            k = (who + i) % 2
            if wanted is COLUMNS:
                wanted = csvdb.columns([name for name, _ in shown], [type_ for _, type_ in shown])
            lines = sessions[k].answer(statement, ANSWER_SECONDS)
            if lines != [wanted]:
                return (f"round {i + 1}, {NAMES[k]}: {statement!r} printed {lines}, wanted "
                        f"{[wanted]}")
            if then:
                shown = then(shown)
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary, bed_folder = os.path.abspath(sys.argv[1]), sys.argv[2]
    start = os.path.join(bed_folder, "mnt", "start")
    os.makedirs(os.path.join(start, "d"))
    with open(os.path.join(start, "d", "t.csv"), "w") as f:
        f.write("a,b\nint,int\n")
    sessions = [Session(on(client, bed_folder), binary, start) for client in NAMES]
    problem = take_turns(sessions)
    for name, session in zip(NAMES, sessions):
        status = session.end(ANSWER_SECONDS)
        if status != 0 and not problem:
            problem = f"{name} ended with status {status}"
    if problem:
        print(f"FAIL handoff: {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
