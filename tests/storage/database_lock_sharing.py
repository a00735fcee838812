#!/usr/bin/env python3
"""Who holds a database's lock: another user's table statements, and statements through a link
to the database, against DROP DATABASE.

Usage: database_lock_sharing.py CSVDB

Root makes the database (CREATE DATABASE under umask 077 or 022, then chmod 0777 on its folder,
or by hand with mkdir) and user nobody, who may write the folder but not the start folder, runs
table statements in it. Checked, on events only (a process held by strace in a chosen call, one
seen waiting for a lock in /proc, one ended):
- while root holds the lock file exclusively, each of nobody's statements either waits for it
  and then does its work, or fails with the database-lock line; none ends with its work done
  while the lock is held, and none runs where no lock file is there to hold;
- a database made by hand gets its lock file from the first table statement, with its folder's
  read and write bits; nobody, who cannot make it, fails with the line rather than run unlocked;
- nobody's ALTER held after its read of t.csv, root's DROP DATABASE removing t.csv and failing
  on an entry it cannot remove (an immutable file), root making t again: the ALTER, let go,
  never answers "modified" over root's new table, which stays as root made it;
- a link d2 -> d shares d's lock: DROP DATABASE d waits for an ALTER through d2 held in its
  midst, and statements through d2 wait for a DROP DATABASE d held in its midst, then find no
  database.
Prints each failing scenario with what was printed; names each one that cannot run here
(not root, no user nobody, no setpriv, no immutable files on this file system); exits 1 on any
failure, 77 when nothing failed and something was skipped.
"""
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import SKIPPED, binary_or_exit, build
from database_lock import hold_lock
from database_lock_faults import LOCK, NAMES_LOCK, TABLE, Work, first, number
from held_process import Process, let_go, start_held, strace_holds, wait_until, waits_for_lock

NOBODY = "nobody"
NEW_TABLE = b"x,y\nint,int\n"


def as_nobody():
    """The command prefix that runs a command as nobody, in the same process (no fork), so that
    the process seen is csvdb itself."""
    user = pwd.getpwnam(NOBODY)
    return ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]


class Place(Work):
    """A start folder that root owns and nobody may reach but not write, holding `fixture`."""

    def __init__(self, binary, fixture=None):
        super().__init__(binary, fixture or {})
        os.chmod(self.folder, 0o755)
        os.chmod(self.start, 0o755)

    def create_database(self, umask):
        """Root's CREATE DATABASE d under `umask`, then the folder opened to everyone."""
        old = os.umask(umask)
        try:
            out = self.run(["CREATE DATABASE d;"])[1]
        finally:
            os.umask(old)
        os.chmod(self.path("d"), 0o777)
        return out

    def path(self, relative):
        return os.path.join(self.start, relative)

    def table(self, name, content=TABLE):
        with open(self.path(f"d/{name}.csv"), "wb") as f:
            f.write(content)
        os.chmod(self.path(f"d/{name}.csv"), 0o666)

    def script_of(self, label, statements):
        """The script file of process `label`, which nobody may read; its path."""
        script = os.path.join(self.folder, f"{label}.sql")
        with open(script, "w") as f:
            f.write("".join(s + "\n" for s in statements))
        os.chmod(script, 0o644)
        return script

    def process(self, label, statements, prefix=()):
        return Process(label, list(prefix) + [self.binary, self.script_of(label, statements)],
                       self.start)

    def held(self, label, statements, held, prefix=()):
        """Process `label` held by strace at `held` (see held_process.start_held)."""
        return start_held(label, list(prefix) + [self.binary, self.script_of(label, statements)],
                          self.start, os.path.join(self.folder, f"{label}.trace"), held)

    def remove(self):
        for root, _, files in os.walk(self.start):
            for name in files:
                subprocess.run(["chattr", "-i", os.path.join(root, name)], capture_output=True)
        super().remove()


# nobody's statements, one at a time, and the failure line each gives for a lock it cannot have.
NOBODY_STATEMENTS = [
    ("SELECT * FROM t;", ("select", "table", "t")),
    ("ALTER TABLE t ADD c int;", ("modify", "table", "t")),
    ("CREATE TABLE u (a int, b int);", ("create", "table", "u")),
    ("DROP TABLE t;", ("drop", "table", "t")),
]


def against_held_lock(place, label):
    """Runs each of nobody's statements while root holds d's lock file exclusively; returns the
    problems."""
    problems = []
    lock = place.path(LOCK)
    for statement, (action, kind, name) in NOBODY_STATEMENTS:
        if not os.path.exists(lock):
            out = place.run(["USE d;", statement], prefix=as_nobody())[1]
            if len(out) == 3 and not out[1].startswith("!"):
                problems.append(f"{label}: {statement} ran with no lock file there: {out!r}")
            continue
        holder = hold_lock(lock, "-x")
        try:
            process = place.process("nobody", ["USE d;", statement], as_nobody())
            wait_until(lambda: waits_for_lock(process.pid) or process.popen.poll() is not None)
            waited = process.popen.poll() is None
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        process.wait()
        answer = process.lines[1] if len(process.lines) == 3 else None
        refused = csvdb.failed_for_lock(action, kind, name, LOCK, "Permission denied")
        if waited and (answer is None or answer.startswith("!")):
            problems.append(f"{label}: {statement} waited for the lock, then gave "
                            f"{process.lines!r}")
        elif not waited and answer != refused:
            problems.append(f"{label}: {statement} did not wait for root's lock, and gave "
                            f"{process.lines!r} instead of {refused!r}")
    return problems


def other_user_statements(binary):
    """Root makes d under umask 077 and 022 and opens its folder to all; nobody's statements
    hold the lock or fail with the line."""
    problems = []
    for umask, mode in ((0o077, 0o600), (0o022, 0o644)):
        label = f"umask {umask:03o}"
        place = Place(binary)
        try:
            place.create_database(umask)
            place.table("t")
            lock = place.path(LOCK)
            if not os.path.exists(lock):
                problems.append(f"{label}: CREATE DATABASE made no lock file {LOCK}")
            elif os.stat(lock).st_mode & 0o7777 != mode:
                problems.append(f"{label}: the lock file's mode is "
                                f"{os.stat(lock).st_mode & 0o7777:o}, not {mode:o}")
            problems += against_held_lock(place, label)
        finally:
            place.remove()
    return problems


def database_by_hand(binary):
    """A database made with mkdir, open to all, in a start folder that nobody may not write:
    nobody's first statement cannot make the lock file and fails with the line; root's makes it
    with the folder's bits, 0666, and nobody's statements then hold it."""
    problems = []
    place = Place(binary)
    try:
        os.mkdir(place.path("d"), 0o777)
        os.chmod(place.path("d"), 0o777)
        place.table("t")
        out = place.run(["USE d;", "SELECT * FROM t;"], prefix=as_nobody())[1]
        # The start folder has no names lock yet either, which nobody cannot make.
        refused = [csvdb.failed_for_lock("select", "table", "t", LOCK, "Permission denied"),
                   csvdb.failed_for_lock("select", "table", "t", NAMES_LOCK, "Permission denied",
                                   "names")]
        if len(out) != 3 or out[1] not in refused:
            problems.append(f"nobody's first statement: expected one of {refused!r}, got "
                            f"{out!r}")
        out = place.run(["USE d;", "SELECT * FROM t;"])[1]
        lock = place.path(LOCK)
        if not os.path.exists(lock):
            problems.append(f"root's first statement made no lock file: {out!r}")
            return problems
        mode = os.stat(lock).st_mode & 0o7777
        if mode != 0o666:
            problems.append(f"the lock file made on demand has mode {mode:o}, not 666")
        problems += against_held_lock(place, "made by hand")
    finally:
        place.remove()
    return problems


def immutable_after(place, name):
    """Makes an immutable file in d that the folder lists after `name`, so that a drop removes
    `name` and then fails; its name, or None where chattr +i is refused here."""
    folder = place.path("d")
    for k in range(1000):
        candidate = f"keep{k}"
        open(os.path.join(folder, candidate), "w").close()
        listed = os.listdir(folder)
        if listed.index(candidate) > listed.index(name):
            made = subprocess.run(["chattr", "+i", os.path.join(folder, candidate)],
                                  capture_output=True)
            return candidate if made.returncode == 0 else None
        os.unlink(os.path.join(folder, candidate))
    return None


def alter_against_failing_drop(binary):
    """nobody's ALTER is held after its read of t.csv; root's DROP DATABASE removes t.csv and
    fails on an immutable file; root makes t again; the ALTER is let go. It must have come
    before the drop (the drop waited for it), or fail with the line, and never replace root's
    new table."""
    problems, skipped = [], None
    for umask in (0o077, 0o022):
        label = f"umask {umask:03o}"
        alter = ["USE d;", "ALTER TABLE t ADD c int;"]
        # The number of the scratch file's open, counted in a clean run on a place made alike.
        clean = Place(binary)
        try:
            clean.create_database(umask)
            clean.table("t")
            calls, opened = clean.calls(alter, as_nobody())
            scratch = first(calls, r'^openat\(.*"\.t\.csv\.', opened)
        finally:
            clean.remove()
        place = Place(binary)
        try:
            place.create_database(umask)
            place.table("t")
            if immutable_after(place, "t.csv") is None:
                skipped = "chattr +i is refused on the file system of " + tempfile.gettempdir()
                break
            if scratch is None:
                held, problem = place.process("B", alter, as_nobody()), "opened no scratch file"
            else:
                held, problem = place.held("B", alter, ("openat", "enter",
                                                        number(calls, scratch)), as_nobody())
            if problem:
                # It may only have ended first by failing for the lock.
                held.wait()
                refused = csvdb.failed_for_lock("modify", "table", "t", LOCK, "Permission denied")
                if held.lines != ["Using Database d", refused, csvdb.ALL_DONE]:
                    problems.append(f"{label}: nobody's ALTER {problem}: {held.lines!r}")
            drop = place.process("A", ["DROP DATABASE d;"])
            wait_until(lambda: waits_for_lock(drop.pid) or drop.popen.poll() is not None)
            drop_waited = drop.popen.poll() is None
            if drop_waited:
                let_go(held)
            drop.wait()
            made = place.run(["USE d;", "CREATE TABLE t (x int, y int);"])[1]
            let_go(held)
            held.wait()
            with open(place.path("d/t.csv"), "rb") as f:
                table = f.read()
            if made[1] == csvdb.table_created("t") and table != NEW_TABLE:
                problems.append(f"{label}: root's new table t became {table!r}")
            if csvdb.table_modified("t") in held.lines and not drop_waited:
                problems.append(f"{label}: nobody's ALTER answered modified over root's new "
                                f"table, the drop not having waited for it")
            if problems:
                problems.append(f"{label}: nobody {held.lines!r}, root's drop {drop.lines!r} "
                                f"{drop.stderr!r}, root's create {made!r}")
        finally:
            place.remove()
    return problems, skipped


def link_shares_lock(binary):
    """d2 -> d: a DROP DATABASE d waits for an ALTER through d2 held in its midst, and
    statements through d2 wait for a DROP DATABASE d held in its midst, then find no database."""
    problems = []
    fixture = {"d/t.csv": TABLE, "d/t2.csv": TABLE}
    alter = ["USE d2;", "ALTER TABLE t ADD c int;"]
    place = Place(binary)

    def made_again():
        shutil.rmtree(place.start)
        os.mkdir(place.start)
        build(place.start, fixture)
        os.symlink("d", place.path("d2"))

    try:
        made_again()
        calls, opened = place.calls(alter)
        scratch = first(calls, r'^openat\(.*"\.t\.csv\.', opened)
        drop_calls, drop_opened = place.calls(["DROP DATABASE d;"])
        removal = first(drop_calls, r'^unlinkat\(.*"t2?\.csv"', drop_opened)
        if scratch is None or removal is None:
            return ["the clean runs opened no scratch file or removed no table"]

        made_again()
        held, problem = place.held("B", alter, ("openat", "enter", number(calls, scratch)))
        drop = place.process("A", ["DROP DATABASE d;"])
        wait_until(lambda: waits_for_lock(drop.pid) or drop.popen.poll() is not None)
        if drop.popen.poll() is not None:
            problems.append(f"DROP DATABASE d did not wait for the ALTER through d2 held in its "
                            f"midst ({problem or 'held'}): {drop.lines!r}")
        let_go(held)
        held.wait()
        drop.wait()
        if held.lines != ["Using Database d2", csvdb.table_modified("t"), csvdb.ALL_DONE]:
            problems.append(f"the ALTER through d2 gave {held.lines!r}")
        if drop.lines != [csvdb.database_deleted("d"), csvdb.ALL_DONE]:
            problems.append(f"the drop gave {drop.lines!r} {drop.stderr!r}")

        made_again()
        held, problem = place.held("A", ["DROP DATABASE d;"],
                                   ("unlinkat", "exit", number(drop_calls, removal)))
        if problem:
            let_go(held)
            held.wait()
            return problems + [f"the drop {problem}"]
        c = place.process("C", ["USE d2;", "SELECT * FROM t;", "SELECT * FROM t2;"])
        wait_until(lambda: waits_for_lock(c.pid) or c.popen.poll() is not None)
        if c.popen.poll() is not None:
            problems.append(f"statements through d2 did not wait for the drop of d held in its "
                            f"midst: {c.lines!r}")
        let_go(held)
        held.wait()
        c.wait()
        missing = [csvdb.failed("select", "table", t, csvdb.DOES_NOT_EXIST) for t in ("t", "t2")]
        if c.lines[1:] != missing + [csvdb.ALL_DONE]:
            problems.append(f"through d2 after the drop: expected {missing!r}, got {c.lines!r}")
    finally:
        place.remove()
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    if not strace_holds():
        print("skipped: strace cannot hold a process here")
        return SKIPPED
    checks, skipped = [("link_shares_lock", lambda: link_shares_lock(binary))], []
    try:
        pwd.getpwnam(NOBODY)
        users = os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("chattr")
    except KeyError:
        users = False
    if not users:
        skipped.append(("other_user_statements, database_by_hand, alter_against_failing_drop",
                        "they need root, the user nobody, setpriv and chattr"))
    else:

        def drop_check():
            problems, reason = alter_against_failing_drop(binary)
            if reason and not problems:
                raise csvdb.CannotRun(reason)
            return problems + ([f"  and then skipped: {reason}"] if reason else [])

        checks += [(scenario.__name__, lambda scenario=scenario: scenario(binary))
                   for scenario in (other_user_statements, database_by_hand)]
        checks.append(("alter_against_failing_drop", drop_check))
    return csvdb.run_checks(checks, skipped)


if __name__ == "__main__":
    sys.exit(main())
