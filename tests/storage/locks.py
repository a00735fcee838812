#!/usr/bin/env python3
"""The locks of csvdb as another process meets them: how long a statement waits for one, how
long it keeps its own, and the folder lock that stands in for a rename that cannot refuse to
replace.

Usage: locks.py CSVDB

1. A lock that this test holds on a table file (as another csvdb would, for ALTER and DROP), on the
   folder (for CREATE TABLE, run under strace as on a file system with neither RENAME_NOREPLACE nor
   hard links) or on the start folder's names lock (for USE, which looks at its database under it,
   and CREATE DATABASE) is waited for: held 3 s once the statement is seen waiting, the statement
   then succeeds. Held past the bound of 10 s, until the statement ends (or for 30 s, when csvdb
   would wait longer), it fails in its own words, "it is locked by another process", changing
   nothing.
2. DROP TABLE and ALTER TABLE keep the table's lock until their line is printed: with their
   standard output a full pipe, they are seen blocked writing the line while this test still
   cannot lock the file they locked; once the pipe is read they print the line and let it go.
3. SELECT takes no lock: it answers at once while this test holds the table's lock.
4. Two CREATE TABLE of one name where neither RENAME_NOREPLACE nor hard links work: A is held by
   strace with the folder lock just taken, B is let run until it is seen waiting for it, then A
   goes on. One says "created", the other "it already exists", and the table is A's.
Every wait ends on an event; the times in 1 are the scenario (how long the holder holds), and
the statement has the rest of its 10 s to notice. Prints one line per failure; exits 1 on any,
77 (skipped) where this machine does not show which call a process is in, or, for what needs
strace, where strace cannot hold a process, and nothing failed.
"""
import fcntl
import os
import shutil
import sys
import tempfile
import threading
import time

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, build, holds_scratch, snapshot, strace_command
from held_process import (POLL, Process, can_watch, let_go, start_held, strace_holds, wait_until,
                          waits_for_lock, waits_on_descriptor)

TABLE = "a,b\nint,int\n"
# The statement's script, and a marker line whose answer shows that csvdb went on.
NEXT = "CREATE DATABASE after;"
# A holder that means to outlast the statement's wait gives up after this long, so that a
# csvdb that waits longer than its bound is told by its line, not left waiting.
PAST_THE_BOUND = 30
# As on FUSE or NFS without hard links.
NO_SAFE_RENAME = ("inject=renameat2:error=EINVAL", "inject=linkat:error=EPERM")
CREATE = "CREATE TABLE t (x int, y char(1));"
CREATED_TEXT = "x,y\nint,char(1)\n"
NAMES_LOCK = ".csvdb-lock-names"
# Where the test holds the names lock: a database d with its lock file, and a marker that needs no
# names lock, a table made in the database in use, in d or in the start folder.
NAMES_FIXTURE = {NAMES_LOCK: "", "d": csvdb.FOLDER, ".d.csvdb-lock": ""}
NAMES_NEXT = "CREATE TABLE after (a int, b int);"
AFTER_TEXT = "a,b\nint,int\n"


class Folder:
    """A start folder of the test's own, with the fixture written in it."""

    def __init__(self, fixture):
        self.work = tempfile.mkdtemp(prefix="csvdb-locks-")
        self.start = os.path.join(self.work, "start")
        build(self.start, fixture)

    def script(self, label, statements):
        path = os.path.join(self.work, label + ".sql")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in statements))
        return path

    def close(self):
        shutil.rmtree(self.work)


def untraced(binary, script):
    return [binary, script]


def without_safe_rename(binary, script):
    """csvdb under strace, as on a file system with neither RENAME_NOREPLACE nor hard links."""
    options = ["-e", "trace=renameat2,linkat"]
    for option in NO_SAFE_RENAME:
        options += ["-e", option]
    # Held (-D), so that the process this test watches is csvdb itself.
    return strace_command(os.devnull, options, held=True) + [binary, script]


def lock(path):
    """Opens `path` (a file or a folder) and takes its exclusive lock; closing it lets go."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def run_out(process):
    """Waits for the process; returns its problems: a status other than 0, anything on
    standard error, a hang."""
    status = process.wait()
    problems = [f"status {status}"] if status else []
    problems += [f"standard error {process.stderr!r}"] if process.stderr else []
    problems += ["it hung and was killed"] if process.hung else []
    return problems


def outcome_problems(lines, wanted, after_line=csvdb.database_created("after")):
    wanted = [wanted, after_line, csvdb.ALL_DONE]
    return [] if lines == wanted else [f"printed {lines}, wanted {wanted}"]


def files_problems(start, wanted):
    """What the start folder holds beyond or instead of `wanted` ({name: text}), "after" and
    the script left out."""
    found = {name: entry[1].decode() for name, entry in snapshot(start).items()
             if entry[0] == "file" and not csvdb.is_database_lock(name)}
    scratch = sorted(name for name in snapshot(start) if holds_scratch(name))
    problems = [f"scratch files left: {scratch}"] if scratch else []
    if found != wanted:
        problems.append(f"the folder holds {found}, wanted {wanted}")
    return problems


def lock_wait(binary, statement, locked, held_for, wanted, wanted_files, command=untraced):
    """Runs `statement` while the test holds the lock of `locked` (the table file "t.csv", there
    from the start, "." for the folder, or the names lock): for `held_for` seconds once the
    statement is seen waiting, or, with None, until it ends. Returns the problems."""
    names = locked == NAMES_LOCK
    fixture = NAMES_FIXTURE if names else {"t.csv": TABLE} if locked == "t.csv" else {}
    after, after_line = ((NAMES_NEXT, csvdb.table_created("after")) if names
                         else (NEXT, csvdb.database_created("after")))
    folder = Folder(fixture)
    holder = lock(os.path.join(folder.start, locked))
    try:
        process = Process("csvdb", command(binary, folder.script("s", [statement, after])),
                          folder.start)
        if not wait_until(lambda: waits_for_lock(process.pid) or process.ended()):
            problems = ["it neither waited nor ended"]
        elif process.ended():
            problems = ["it did not wait for the lock"]
        else:
            problems = []
            if held_for is None:
                deadline = time.monotonic() + PAST_THE_BOUND
                while not process.ended() and time.monotonic() < deadline:
                    time.sleep(POLL)
            else:
                time.sleep(held_for)
        os.close(holder)
        holder = None
        problems += run_out(process)
        problems += outcome_problems(process.lines, wanted, after_line)
        problems += files_problems(folder.start, wanted_files)
        return problems
    finally:
        if holder is not None:
            os.close(holder)
        folder.close()


def select_while_locked(binary):
    """Runs SELECT while the test holds the table's lock: it must answer without waiting."""
    folder = Folder({"t.csv": TABLE})
    holder = lock(os.path.join(folder.start, "t.csv"))
    try:
        process = Process("csvdb", [binary, folder.script("s", ["SELECT * FROM t;", NEXT])],
                          folder.start)
        wait_until(lambda: process.ended() or waits_for_lock(process.pid))
        problems = [] if process.ended() else ["it waited for the lock"]
        os.close(holder)
        holder = None
        problems += run_out(process)
        problems += outcome_problems(process.lines, csvdb.columns("ab", ["int", "int"]))
        return problems + files_problems(folder.start, {"t.csv": TABLE})
    finally:
        if holder is not None:
            os.close(holder)
        folder.close()


def full_pipe():
    """A pipe whose buffer is full, so that the next write to it blocks; returns (read end,
    write end, the bytes in it)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = bytearray()
    for size in (65536, 1):
        try:
            while True:
                filler += b"." * os.write(write_end, b"." * size)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end, bytes(filler)


def keeps_lock_until_line(binary, statement, wanted, wanted_files):
    """Runs `statement` with standard output a full pipe; while it is blocked writing its line,
    the table it locked must still be locked. Returns the problems."""
    folder = Folder({"t.csv": TABLE})
    # Opened before csvdb runs: the file csvdb locks, even once removed or replaced.
    probe = os.open(os.path.join(folder.start, "t.csv"), os.O_RDONLY)
    read_end, write_end, filler = full_pipe()
    output = bytearray()
    try:
        process = Process("csvdb", [binary, folder.script("s", [statement, NEXT])],
                          folder.start, stdout=write_end)
        os.close(write_end)
        problems = []
        if not wait_until(lambda: waits_on_descriptor(process.pid, 1) or process.ended()):
            problems.append("it neither wrote its line nor ended")
        elif process.ended():
            problems.append("it ended though its output could not be written")
        else:
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                problems.append("it let the table's lock go before its line was printed")
                fcntl.flock(probe, fcntl.LOCK_UN)
            except BlockingIOError:
                pass
        reader = threading.Thread(target=lambda: output.extend(read_all(read_end)))
        reader.start()
        problems += run_out(process)
        reader.join()
        if not output.startswith(filler):
            problems.append("its output came before the pipe was read")
        lines = output[len(filler):].decode(errors="replace").splitlines()
        problems += outcome_problems(lines, wanted)
        problems += files_problems(folder.start, wanted_files)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            problems.append("the table is still locked after csvdb ended")
        return problems
    finally:
        os.close(probe)
        os.close(read_end)
        folder.close()


def read_all(fd):
    data = bytearray()
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


def creates_under_folder_lock(binary):
    """Two CREATE TABLE of one name where the move must take the folder lock. Returns the
    problems."""
    folder = Folder({})
    held, others = None, []
    try:
        held, problem = start_held("A", [binary, folder.script("A", [CREATE])], folder.start,
                                   os.path.join(folder.work, "A.trace"), ("flock", "exit", 1),
                                   strace_options=NO_SAFE_RENAME)
        problems = [problem] if problem else []
        if not problems:
            others.append(Process("B", without_safe_rename(
                binary, folder.script("B", ["CREATE TABLE t (p int, q int);"])), folder.start))
            if not wait_until(lambda: waits_for_lock(others[0].pid) or others[0].ended()):
                problems.append("B neither waited for the folder lock nor ended")
            elif others[0].ended():
                problems.append("B did not wait for the folder lock that A holds")
        let_go(held)
        for process in [held] + others:
            problems += [f"{process.label}: {p}" for p in run_out(process)]
        if problems:
            return problems
        lines = [held.lines, others[0].lines]
        wanted = [[csvdb.table_created("t"), csvdb.ALL_DONE],
                  [csvdb.failed("create", "table", "t", csvdb.ALREADY_EXISTS), csvdb.ALL_DONE]]
        if lines != wanted:
            problems.append(f"A and B printed {lines}, wanted {wanted}")
        return problems + files_problems(folder.start, {"t.csv": CREATED_TEXT})
    finally:
        if held:
            let_go(held)
            held.wait()
        folder.close()


def scenarios(binary):
    """(name, needs strace, function returning the problems)."""
    modified = {"t.csv": "a,b,c\nint,int,int\n"}
    unchanged = {"t.csv": TABLE}
    waits = [
        ("ALTER TABLE", "ALTER TABLE t ADD c int;", "t.csv", csvdb.table_modified("t"),
         modified, csvdb.failed("modify", "table", "t", csvdb.LOCKED), unchanged, False),
        ("DROP TABLE", "DROP TABLE t;", "t.csv", csvdb.table_deleted("t"), {},
         csvdb.failed("drop", "table", "t", csvdb.LOCKED), unchanged, False),
        ("CREATE TABLE without a safe rename", CREATE, ".", csvdb.table_created("t"),
         {"t.csv": CREATED_TEXT}, csvdb.failed("create", "table", "t", csvdb.LOCKED), {}, True),
        ("USE", "USE d;", NAMES_LOCK, csvdb.using_database("d"), {"d/after.csv": AFTER_TEXT},
         csvdb.failed("use", "database", "d", csvdb.LOCKED), {"after.csv": AFTER_TEXT}, False),
        ("CREATE DATABASE", "CREATE DATABASE e;", NAMES_LOCK, csvdb.database_created("e"),
         {"after.csv": AFTER_TEXT}, csvdb.failed("create", "database", "e", csvdb.LOCKED),
         {"after.csv": AFTER_TEXT}, False),
    ]
    found = []
    for name, statement, locked, done, done_files, refused, refused_files, traced in waits:
        command = without_safe_rename if traced else untraced
        what = {".": "the folder", NAMES_LOCK: "the names lock"}.get(locked, "the table")
        found.append((f"{name} waits for a lock on {what} held 3 s", traced,
                      lambda s=statement, l=locked, w=done, f=done_files, c=command:
                      lock_wait(binary, s, l, 3, w, f, c)))
        found.append((f"{name} gives up on a lock on {what} held past the bound", traced,
                      lambda s=statement, l=locked, w=refused, f=refused_files, c=command:
                      lock_wait(binary, s, l, None, w, f, c)))
    found.append(("SELECT reads a table that another process holds, waiting for nothing", False,
                  lambda: select_while_locked(binary)))
    found.append(("DROP TABLE keeps the lock until its line is printed", False,
                  lambda: keeps_lock_until_line(binary, "DROP TABLE t;",
                                                csvdb.table_deleted("t"), {})))
    found.append(("ALTER TABLE keeps the lock until its line is printed", False,
                  lambda: keeps_lock_until_line(binary, "ALTER TABLE t ADD c int;",
                                                csvdb.table_modified("t"), modified)))
    found.append(("two CREATE TABLE of one name under the folder lock", True,
                  lambda: creates_under_folder_lock(binary)))
    return found


def main(argv):
    binary = binary_or_exit(argv, __doc__, needs_strace=False)
    if not can_watch():
        print("skipped: this machine does not show which system call a process is in")
        return csvdb.SKIPPED
    holds = strace_holds()
    runnable = [(name, run) for name, traced, run in scenarios(binary) if holds or not traced]
    skipped = [(name, "strace cannot hold a process here")
               for name, traced, _ in scenarios(binary) if traced and not holds]
    return csvdb.run_checks(runnable, skipped, parallel=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
