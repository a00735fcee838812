#!/usr/bin/env python3
"""csvdb works in the folder it started in for as long as it runs, whatever happens to the path
that led there.

Usage: start_folder_moved.py CSVDB

csvdb reads statements from a pipe, each sent once the one before has its line. Between two
statements the test changes what the start folder's path names:
- renamed: every kind of statement goes on in the folder under its new name, and nothing is
  made under the old one;
- removed, and another folder made under its name: csvdb finds nothing, and writes nothing into
  the newcomer.
Prints one line per failure; exits 1 on any.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, run_checks

TWO_COLUMNS = "a,b\nint,int\n"


class Session:
    """csvdb in `start`, answering one statement at a time."""

    def __init__(self, binary, start):
        self.proc = subprocess.Popen([binary], cwd=start, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1)

    def answer(self, statement):
        self.proc.stdin.write(statement + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def end(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        return self.proc.wait(), rest


def talk(session, exchanges):
    """Sends each (statement, wanted line); returns a problem for each other line."""
    problems = []
    for statement, wanted in exchanges:
        line = session.answer(statement)
        if line != wanted:
            problems.append(f"{statement!r} printed {line!r}, wanted {wanted!r}")
    return problems


def renamed(binary, parent):
    start, moved = os.path.join(parent, "start"), os.path.join(parent, "moved")
    os.mkdir(start)
    session = Session(binary, start)
    problems = talk(session, [("CREATE DATABASE d;", csvdb.database_created("d")),
                              ("USE d;", csvdb.using_database("d")),
                              ("CREATE TABLE t (a int, b int);", csvdb.table_created("t"))])
    os.rename(start, moved)
    problems += talk(session, [
        ("SELECT * FROM t;", csvdb.columns("ab", ["int", "int"])),
        ("ALTER TABLE t ADD c int;", csvdb.table_modified("t")),
        ("CREATE TABLE u (a int, b int);", csvdb.table_created("u")),
        ("DROP TABLE t;", csvdb.table_deleted("t")),
        ("CREATE DATABASE e;", csvdb.database_created("e")),
        ("USE e;", csvdb.using_database("e")),
        ("DROP DATABASE d;", csvdb.database_deleted("d")),
    ])
    status, rest = session.end()
    if status != 0 or rest:
        problems.append(f"ended with status {status}, printing {rest!r}")
    tree = sorted(path for path in csvdb.snapshot(moved) if not csvdb.is_database_lock(path))
    if tree != ["e"]:
        problems.append(f"the moved folder holds {tree}, wanted only e")
    if os.path.exists(start):
        problems.append(f"the old name holds {sorted(os.listdir(start))}")
    return problems


def removed(binary, parent):
    start = os.path.join(parent, "start")
    os.mkdir(start)
    os.mkdir(os.path.join(start, "d"))
    with open(os.path.join(start, "d", "t.csv"), "w") as f:
        f.write(TWO_COLUMNS)
    session = Session(binary, start)
    problems = talk(session, [("USE d;", csvdb.using_database("d"))])
    shutil.rmtree(start)
    os.mkdir(start)
    os.mkdir(os.path.join(start, "d"))
    problems += talk(session, [
        ("CREATE TABLE u (a int, b int);",
         csvdb.failed("create", "table", "u", csvdb.NO_SUCH_FOLDER)),
        ("DROP TABLE t;", csvdb.failed("drop", "table", "t", csvdb.DOES_NOT_EXIST)),
        ("CREATE DATABASE e;", csvdb.failed("create", "database", "e", csvdb.NO_SUCH_FOLDER)),
    ])
    status, rest = session.end()
    if status != 0 or rest:
        problems.append(f"ended with status {status}, printing {rest!r}")
    tree = sorted(csvdb.snapshot(start))
    if tree != ["d"]:
        problems.append(f"the newcomer under the old name holds {tree}, wanted only d")
    return problems


def main(argv):
    binary = binary_or_exit(argv, __doc__, needs_strace=False)
    def in_a_folder(scenario):
        with tempfile.TemporaryDirectory(prefix="csvdb-moved-") as parent:
            return scenario(binary, parent)
    return run_checks([(scenario.__name__, lambda scenario=scenario: in_a_folder(scenario))
                       for scenario in (renamed, removed)])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
