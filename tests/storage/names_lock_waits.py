#!/usr/bin/env python3
"""The waits for the start folder's names lock, held by another process, and CREATE DATABASE's
mkdir meeting a folder another program made:
- a stop signal while CREATE DATABASE, DROP DATABASE or USE waits for the names lock ends csvdb
  as the signal would, printing nothing and changing nothing, whether it comes in a pause or
  with a try's answer;
- DROP DATABASE whose first look waits past its budget says the database is locked, and
  changes nothing;
- DROP DATABASE whose wait for the names lock, once the tables are removed, runs past its
  budget says so on standard error, as the folder is half emptied, and DROP DATABASE again
  finishes it;
- CREATE DATABASE whose mkdir meets a folder made meanwhile that this user may not open takes
  it for another's: "it already exists", the folder left as it was and no lock file made.

Usage: names_lock_waits.py CSVDB

A process is seen waiting for a lock in its pause between two tries (/proc), a statement held
by strace at its call; the lock is held by util-linux flock. Prints each failing check; exits
1 on a failure, 77 (skipped) where strace cannot hold a process.
"""
import functools
import os
import shutil
import signal
import sys
import tempfile

import csvdb_test as csvdb
import held_process
from csvdb_test import binary_or_exit, build, snapshot
from database_lock import Csvdb, finished, hold_lock, occurrence

TABLE = b"a,b\nint,int\n"
NAMES_LOCK = ".csvdb-lock-names"
FIXTURE = {"d/t.csv": TABLE, ".d.csvdb-lock": b"", NAMES_LOCK: b""}
LOCKED = "it is locked by another process"


def in_start(check):
    """Runs `check(binary, start)` in a start folder of its own holding FIXTURE, removed
    after."""
    @functools.wraps(check)
    def checked(binary):
        work = tempfile.mkdtemp(prefix="csvdb-names-waits-")
        start = os.path.join(work, "start")
        build(start, FIXTURE)
        try:
            return check(binary, start)
        finally:
            shutil.rmtree(work)
    return checked


class NamesLockHeld:
    """The names lock of `start` held exclusive by another process while in the block."""

    def __init__(self, start):
        self.path = os.path.join(start, NAMES_LOCK)

    def __enter__(self):
        self.holder = hold_lock(self.path, "-x")
        return self

    def __exit__(self, *_):
        os.killpg(self.holder.pid, signal.SIGKILL)
        self.holder.wait()


STOPPED = [
    (["CREATE DATABASE e;"], signal.SIGTERM),
    (["DROP DATABASE d;"], signal.SIGINT),
    (["USE d;"], signal.SIGHUP),
]


@in_start
def stop_in_names_waits(binary, start):
    """A stop signal during each wait for the names lock."""
    problems = []
    before = snapshot(start)
    for statements, stop in STOPPED:
        with NamesLockHeld(start):
            process = Csvdb(binary, start, statements)
            seen = process.waiting_for_lock()
            process.signal(stop)
            status, out, err = process.finish()
        if seen != "seen":
            problems.append(f"{statements[0]} did not wait for the names lock")
        if (status, out, err) != (-stop, [], ""):
            problems.append(f"{statements[0]} stopped by {stop.name}: expected its death by the "
                            f"signal and nothing printed, got {status} {out!r} {err!r}")
        if snapshot(start) != before:
            problems.append(f"{statements[0]} stopped by {stop.name} changed the start folder")
    return problems


@in_start
def stop_at_a_try(binary, start):
    """A stop signal that comes during a try of the held names lock, not in a pause between
    two: strace makes it arrive with the first try's answer."""
    before = snapshot(start)
    with NamesLockHeld(start):
        status, out, err = Csvdb(binary, start, ["CREATE DATABASE e;"],
                                 injections=["flock:signal=SIGTERM:when=1"]).finish()
    problems = []
    if (status, out, err) != (-signal.SIGTERM, [], ""):
        problems.append(f"expected its death by SIGTERM and nothing printed, got {status} "
                        f"{out!r} {err!r}")
    if snapshot(start) != before:
        problems.append("the stopped CREATE DATABASE changed the start folder")
    return problems


@in_start
def drop_locked_at_its_look(binary, start):
    """DROP DATABASE whose first look waits for the names lock past the budget."""
    before = snapshot(start)
    with NamesLockHeld(start):
        status, out, err = Csvdb(binary, start, ["DROP DATABASE d;"]).finish()
    expected = [csvdb.failed("drop", "database", "d", LOCKED), csvdb.ALL_DONE]
    problems = []
    if (status, out, err) != (0, expected, ""):
        problems.append(f"expected {expected!r}, got {status} {out!r} {err!r}")
    if snapshot(start) != before:
        problems.append("the locked drop changed the start folder")
    return problems


@in_start
def drop_locked_once_emptied(binary, start):
    """DROP DATABASE held at the removal of its table, the names lock then taken by another
    process for longer than the drop's budget."""
    statements = ["DROP DATABASE d;"]
    unlink = occurrence(binary, FIXTURE, statements, "unlinkat", "t.csv")
    script = os.path.join(os.path.dirname(start), "drop.sql")
    with open(script, "w") as f:
        f.write("DROP DATABASE d;\n")
    process, problem = held_process.start_held("drop", [binary, script], start, script + ".trace",
                                               ("unlinkat", "enter", unlink))
    if problem:
        finished(process)
        return [problem]
    with NamesLockHeld(start):
        status, out, err = finished(process)
    problems = []
    expected = (0, [csvdb.ALL_DONE], csvdb.removal_failed(LOCKED) + "\n")
    if (status, out, err) != expected:
        problems.append(f"expected {expected!r}, got {status} {out!r} {err!r}")
    if sorted(os.listdir(os.path.join(start, "d"))) != []:
        problems.append(f"d holds {sorted(os.listdir(os.path.join(start, 'd')))}, not nothing")
    again = Csvdb(binary, start, statements).finish()
    if again != (0, [csvdb.database_deleted("d"), csvdb.ALL_DONE], ""):
        problems.append(f"DROP DATABASE again printed {again!r}")
    if os.path.exists(os.path.join(start, "d")):
        problems.append("DROP DATABASE again left d")
    return problems


NOBODY = 65534


@in_start
def mkdir_meets_an_unopenable_folder(binary, start):
    """CREATE DATABASE held at its mkdir while another program makes the folder, which this
    user may not open: run as nobody where the test is root, the folder root's."""
    command = [binary]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            raise csvdb.CannotRun("setpriv (util-linux) is missing, to run csvdb as another user")
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", binary]
        for name in (".", NAMES_LOCK):
            os.chown(os.path.join(start, name), NOBODY, NOBODY)
        os.chmod(os.path.dirname(start), 0o755)
    script = os.path.join(os.path.dirname(start), "create.sql")
    with open(script, "w") as f:
        f.write("CREATE DATABASE e;\n")
    os.chmod(script, 0o644)
    process, problem = held_process.start_held("create", command + [script], start,
                                               script + ".trace", ("mkdirat", "enter", 1))
    if problem:
        finished(process)
        return [problem]
    folder = os.path.join(start, "e")
    os.mkdir(folder, 0o700)
    if os.geteuid() != 0:
        os.chmod(folder, 0)
    before = snapshot(start)
    status, out, err = finished(process)
    os.chmod(folder, 0o700)
    expected = (0, [csvdb.failed("create", "database", "e", csvdb.ALREADY_EXISTS),
                    csvdb.ALL_DONE], "")
    problems = []
    if (status, out, err) != expected:
        problems.append(f"expected {expected!r}, got {status} {out!r} {err!r}")
    if snapshot(start) != before:
        problems.append("the start folder changed")
    return problems


CHECKS = [stop_in_names_waits, stop_at_a_try, drop_locked_at_its_look, drop_locked_once_emptied,
          mkdir_meets_an_unopenable_folder]


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    if not held_process.strace_holds():
        print("skipped: strace cannot hold a process in a call here")
        return csvdb.SKIPPED
    os.umask(0o022)
    return csvdb.run_checks([(check.__name__, lambda check=check: check(binary))
                             for check in CHECKS], parallel=True)


if __name__ == "__main__":
    sys.exit(main())
