#!/usr/bin/env python3
"""DROP DATABASE gets its turn among busy users: while processes run ALTER or SELECT back to back
in the database, a drop is told "deleted" rather than "locked", every statement a user sends once
the drop has answered finds no database, and no lock file of the database stays behind.

And a drop killed while it waits for its turn holds no one back, and leaves the holder it waited
for in view of the next drop: with the database's lock held shared by the test itself, a drop
that claims its turn (past the new lock file that an earlier drop, killed, left unmoved) makes
a SELECT that comes after it wait; killed, the SELECT answers; a second drop then waits for the
test's lock, which it finds under its earlier name, and drops the database once the test lets
go.

Usage: drop_turn.py CSVDB
Prints each failing case; exits 1 on a failure.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import csvdb_test as csvdb
import held_process
from csvdb_test import binary_or_exit, reported

USERS = 6
# Answers each user must have had before the drop starts, so that all of them are at work.
WARM = 5
TABLE = "a,b\nint,int\n"


class User:
    """A csvdb process in database d that sends `statement(i)` and reads its answer, over and
    over, until told to stop; its answers are kept, those after `mark` set apart."""

    def __init__(self, binary, start, statement):
        self.proc = subprocess.Popen([binary], cwd=start, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1)
        self.statement = statement
        self.answers = []
        self.after_drop = []
        self.dropped = threading.Event()
        self.warm = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def _run(self):
        self._ask("USE d;")
        i = 0
        while not self.stop.is_set():
            after = self.dropped.is_set()
            answer = self._ask(self.statement(i))
            if not answer:
                return
            (self.after_drop if after else self.answers).append(answer)
            i += 1
            if i >= WARM:
                self.warm.set()

    def end(self):
        self.stop.set()
        self.thread.join(timeout=120)
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def run_case(binary, name, statement, gone):
    problems = []
    start = tempfile.mkdtemp(prefix="csvdb-drop-turn-")
    users = []
    try:
        subprocess.run([binary], cwd=start, input="CREATE DATABASE d;\n", text=True, check=True,
                       capture_output=True)
        for i in range(USERS):
            with open(os.path.join(start, "d", f"t{i}.csv"), "w") as f:
                f.write(TABLE)
        users = [User(binary, start, lambda n, i=i: statement(i, n)) for i in range(USERS)]
        for user in users:
            if not user.warm.wait(timeout=120):
                problems.append(f"{name}: a user answered fewer than {WARM} statements")
                return problems
        drop = subprocess.run([binary], cwd=start, input="DROP DATABASE d;\n", text=True,
                              capture_output=True, timeout=120)
        for user in users:
            user.dropped.set()
        wanted = csvdb.database_deleted("d") + "\n"
        if drop.stdout != wanted or drop.stderr:
            problems.append(f"{name}: the drop printed {drop.stdout!r} {drop.stderr!r}, "
                            f"wanted {wanted!r}")
        # Each user's statement under way as the drop answered may have come before it.
        for user in users:
            user.warm.clear()
        for i, user in enumerate(users):
            user.end()
            late = user.after_drop[1:]
            wrong = [answer for answer in late if answer != gone(i)]
            if wrong:
                problems.append(f"{name}: user {i} was answered {wrong[0]!r} after the drop")
        left = sorted(entry for entry in os.listdir(start)
                      if entry.startswith(".d.csvdb-lock") or entry == "d")
        if left:
            problems.append(f"{name}: left {left}")
    finally:
        for user in users:
            if user.proc.poll() is None:
                user.proc.kill()
                user.proc.wait()
        shutil.rmtree(start)
    return problems


def killed_drop(binary):
    """The second part of the module's doc; its problems."""
    problems = []
    start = tempfile.mkdtemp(prefix="csvdb-drop-killed-")
    procs = []

    def run(label, script):
        proc = held_process.Process(label, [binary], start, stdin=subprocess.PIPE)
        proc.popen.stdin.write(script.encode())
        proc.popen.stdin.close()
        procs.append(proc)
        return proc

    try:
        subprocess.run([binary], cwd=start, input="CREATE DATABASE d;\n", text=True, check=True,
                       capture_output=True)
        with open(os.path.join(start, "d", "t.csv"), "w") as f:
            f.write(TABLE)
        holder = open(os.path.join(start, ".d.csvdb-lock"))
        fcntl.flock(holder, fcntl.LOCK_SH)
        # What a drop killed between making its new lock file and moving it into place leaves.
        with open(os.path.join(start, ".d.csvdb-lock-next"), "w"):
            pass
        first = run("first drop", "DROP DATABASE d;\n")
        earlier = os.path.join(start, ".d.csvdb-lock-1")
        if not held_process.wait_until(lambda: first.ended() or (
                os.path.exists(earlier) and held_process.waits_for_lock(first.pid))):
            return ["the first drop neither claimed its turn nor ended"]
        if first.ended():
            return [f"the first drop ended while the test held the lock: {first.lines}"]
        select = run("select", "USE d;\nSELECT * FROM t;\n")
        # While the drop waits, the SELECT after it must wait too; seen answering with the
        # drop still there, it went before the drop's turn.
        held_process.wait_until(lambda: len(select.lines) > 1 or select.ended()
                                or held_process.waits_for_lock(select.pid))
        if len(select.lines) > 1 and first.popen.poll() is None:
            problems.append(f"a SELECT answered while a drop waited for its turn: {select.lines}")
        first.popen.kill()
        first.wait()
        select.wait()
        if select.lines != [csvdb.using_database("d"), csvdb.columns(["a", "b"], ["int", "int"])]:
            problems.append(f"the SELECT after the killed drop printed {select.lines}")
        second = run("second drop", "DROP DATABASE d;\n")
        if not held_process.wait_until(lambda: second.ended()
                                       or held_process.waits_for_lock(second.pid)):
            problems.append("the second drop neither waited nor ended")
        if second.ended() and second.lines != [csvdb.failed("drop", "database", "d",
                                                            csvdb.LOCKED)]:
            problems.append(f"the second drop did not wait for the earlier lock's holder: "
                            f"{second.lines}")
        holder.close()
        second.wait()
        if second.lines == [csvdb.failed("drop", "database", "d", csvdb.LOCKED)]:
            # A machine slow enough to spend the drop's budget first: the drop is made again.
            second = run("second drop again", "DROP DATABASE d;\n")
            second.wait()
        if second.lines != [csvdb.database_deleted("d")]:
            problems.append(f"the second drop printed {second.lines}")
        left = sorted(entry for entry in os.listdir(start) if entry.startswith(".d.csvdb-lock")
                      or entry == "d")
        if left:
            problems.append(f"after the second drop, left {left}")
    finally:
        for proc in procs:
            if proc.popen.poll() is None:
                proc.popen.kill()
            proc.wait()
        shutil.rmtree(start)
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__, needs_strace=False)
    cases = [
        ("busy ALTER users", lambda i, n: f"ALTER TABLE t{i} ADD c{n} int;",
         lambda i: csvdb.failed("select", "table", f"t{i}", csvdb.DOES_NOT_EXIST)),
        ("busy SELECT users", lambda i, n: f"SELECT * FROM t{i};",
         lambda i: csvdb.failed("select", "table", f"t{i}", csvdb.DOES_NOT_EXIST)),
    ]
    problems = []
    for name, statement, gone in cases:
        problems += run_case(binary, name, statement, gone)
    if held_process.can_watch():
        problems += killed_drop(binary)
    else:
        print("skipped: the killed drop, as this machine shows no process's system call")
    return reported(problems)


if __name__ == "__main__":
    sys.exit(main())
