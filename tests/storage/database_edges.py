#!/usr/bin/env python3
"""DROP DATABASE and CREATE DATABASE at the edges of the lock protocol: no drop empties a
database while a statement is inside it, whatever drops came and went before; every database,
whatever its name's length, has a lock file of its own; every name that CREATE DATABASE takes
can be used and dropped; CREATE DATABASE does not claim a folder that another program made; a
drop that cannot finish changes nothing, and one stopped once it has begun says so; a removal
whose name still stands is not answered done.

Usage: database_edges.py CSVDB

A statement "inside" a database is held by strace at the open of its table file, past its lock.
Prints each failing check; exits 1 on a failure, 77 (skipped) where strace cannot hold or
inject.
"""
import functools
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import csvdb_test as csvdb
import held_process
from csvdb_test import CannotRun, binary_or_exit, build, snapshot
from database_lock import Csvdb, finished, hold_lock, occurrence

TABLE = b"a,b\nint,int\n"
COLUMNS = "a int | b int"
LOCKED = "!Failed to drop database {} because it is locked by another process."
NOBODY = 65534


def run(binary, start, statements):
    """Runs `statements` as a script in `start`; returns (status, stdout lines, stderr)."""
    return Csvdb(binary, start, statements).finish()


def lock_files(start):
    """The lock files of databases in `start`, the names lock left out."""
    return sorted(n for n in os.listdir(start) if csvdb.is_database_lock(n)
                  and n != ".csvdb-lock-names")


def made_by_csvdb(binary, start, name):
    """Makes the database `name` with the table t in it, through csvdb."""
    status, out, err = run(binary, start, [f"CREATE DATABASE {name};", f"USE {name};",
                                           "CREATE TABLE t (a int, b int);"])
    if out[:1] != [csvdb.database_created(name)] or err:
        raise AssertionError(f"could not make the database {name[:20]}: {out} {err}")


def inside(binary, start, label, name):
    """A SELECT of t in the database `name`, held at the open of its table file, past its lock;
    returns the Process, which the caller lets go (finished)."""
    statements = [f"USE {name};", "SELECT * FROM t;"]
    fixture = {f"{name}/t.csv": TABLE, f".{name}.csvdb-lock": b"",
               ".csvdb-lock-names": b""}
    if len(f".{name}.csvdb-lock") > 255:
        fixture = {f"{name}/t.csv": TABLE}
        fixture.update({n: b"" for n in os.listdir(start) if csvdb.is_database_lock(n)})
    table_open = occurrence(binary, fixture, statements, "openat", "t.csv")
    fd, script = tempfile.mkstemp(suffix=".sql", prefix=label, dir=os.path.dirname(start))
    with open(fd, "w") as f:
        f.write("".join(s + "\n" for s in statements))
    process, problem = held_process.start_held(label, [binary, script], start, script + ".trace",
                                               ("openat", "enter", table_open))
    if problem:
        held_process.let_go(process)
        process.wait()
        raise AssertionError(problem)
    return process


def selected(process):
    """Lets the held SELECT go; returns its problem, if it did not print its columns."""
    status, lines, err = finished(process)
    if lines[-2:] != [COLUMNS, "All Done."]:
        return [f"the held SELECT printed {lines!r} {err!r}"]
    return []


def in_start(check):
    """Runs `check(start)` in a start folder of its own, removed after."""
    @functools.wraps(check)
    def checked(binary):
        work = tempfile.mkdtemp(prefix="csvdb-edges-")
        start = os.path.join(work, "start")
        os.mkdir(start)
        try:
            return check(binary, start)
        finally:
            shutil.rmtree(work)
    return checked


@in_start
def drops_beside_statements(binary, start):
    """Drops come and go while SELECTs are held inside the database, in the order that once left
    a gap among a drop's turns: each drop is locked out, the database stays whole, and the drop
    after the last SELECT removes it and every lock file."""
    made_by_csvdb(binary, start, "d")
    problems = []
    whole = snapshot(os.path.join(start, "d"))

    def drop(label):
        out = run(binary, start, ["DROP DATABASE d;"])[1]
        if out != [LOCKED.format("d"), "All Done."]:
            problems.append(f"{label} with a SELECT inside printed {out!r}")
        if snapshot(os.path.join(start, "d")) != whole:
            problems.append(f"{label} changed the database while a SELECT was inside it")

    first = inside(binary, start, "S1", "d")
    drop("the first drop")
    second = inside(binary, start, "S2", "d")
    drop("the second drop")
    problems += selected(first)
    drop("the third drop")
    drop("the fourth drop")
    problems += selected(second)
    out = run(binary, start, ["DROP DATABASE d;"])[1]
    if out != [csvdb.database_deleted("d"), "All Done."]:
        problems.append(f"the drop after the SELECTs printed {out!r}")
    if os.path.exists(os.path.join(start, "d")) or lock_files(start):
        problems.append(f"left behind: {sorted(os.listdir(start))}")
    return problems


@in_start
def long_names_lock_apart(binary, start):
    """Two databases whose names are too long for ".NAME.csvdb-lock" each have a lock file of
    their own: a SELECT inside the first keeps its drop out, also once the second was made."""
    first, second = "a" * 250, "b" * 250
    made_by_csvdb(binary, start, first)
    select = inside(binary, start, "S", first)
    out = run(binary, start, [f"CREATE DATABASE {second};"])[1]
    problems = [] if out == [csvdb.database_created(second), "All Done."] else [
        f"CREATE DATABASE of the second long name printed {out!r}"]
    if len(lock_files(start)) != 2:
        problems.append(f"two long names, lock files {lock_files(start)}")
    out = run(binary, start, [f"DROP DATABASE {first};"])[1]
    if out != [LOCKED.format(first), "All Done."]:
        problems.append(f"the drop of the first with a SELECT inside printed {out!r}")
    if not os.path.exists(os.path.join(start, first, "t.csv")):
        problems.append("the first database was emptied under its SELECT")
    problems += selected(select)
    out = run(binary, start, [f"DROP DATABASE {first};", f"DROP DATABASE {second};"])[1]
    if out != [csvdb.database_deleted(first), csvdb.database_deleted(second), "All Done."]:
        problems.append(f"the drops after the SELECT printed {out!r}")
    if lock_files(start):
        problems.append(f"lock files left behind: {lock_files(start)}")
    return problems


@in_start
def lock_file_kept_for_its_holder(binary, start):
    """A lock file left beside no database is kept by CREATE DATABASE: a statement that took it
    before, and is past its check, about to open the folder, keeps a drop of the new database out
    until its line is printed."""
    fixture = {"d/x.csv": TABLE, ".d.csvdb-lock": b"", ".csvdb-lock-names": b""}
    build(start, fixture)
    # Counted in a script's run, which opens the script first; this one reads standard input.
    folder_open = occurrence(binary, fixture, ["USE d;", "CREATE TABLE t (a int, b int);"],
                             "openat", '"d"') - 1
    trace = os.path.join(os.path.dirname(start), "T.trace")
    process = held_process.Process("T", held_process_strace(trace, folder_open) + [binary], start,
                                   stdin=subprocess.PIPE)
    process.popen.stdin.write(b"USE d;\n")
    process.popen.stdin.flush()
    problems = []
    if not held_process.wait_until(lambda: process.lines):
        problems.append("the table statement's USE never answered")
    # The database goes by other means than a drop, its lock file left.
    shutil.rmtree(os.path.join(start, "d"))
    process.popen.stdin.write(b"CREATE TABLE t (a int, b int);\n")
    process.popen.stdin.flush()
    if not held_process.wait_until(lambda: held_process.is_held(trace, "openat", "enter",
                                                                folder_open)):
        problems.append("the table statement was never held at the open of its folder")
    out = run(binary, start, ["CREATE DATABASE d;"])[1]
    if out != [csvdb.database_created("d"), "All Done."]:
        problems.append(f"CREATE DATABASE beside a lock file left printed {out!r}")
    drop = Csvdb(binary, start, ["DROP DATABASE d;"])
    if drop.waiting_for_lock() == "ended":
        problems.append("the drop ended while a statement holding the lock file was past its "
                        f"check: {drop.finish()[1]!r}")
    held_process.let_go(process)
    process.popen.stdin.close()
    process.wait()
    if process.lines != [csvdb.using_database("d"), csvdb.table_created("t")]:
        problems.append(f"the held statement printed {process.lines!r}")
    out = drop.finish()[1]
    if out != [csvdb.database_deleted("d"), "All Done."]:
        problems.append(f"the drop after the statement printed {out!r}")
    return problems


def held_process_strace(trace, folder_open):
    """strace holding its process at the `folder_open`-th openat, to be let go by the test."""
    return csvdb.strace_command(trace, ["-e", "trace=openat", "-e",
                                        f"inject=openat:delay_enter={held_process.HOLD}"
                                        f":when={folder_open}"], held=True)


@in_start
def every_length_dropped(binary, start):
    """A database of every name length near the limit of a lock file's name is made, used and
    dropped; one of them is locked out for a while by a statement inside, not refused."""
    problems = []
    for length in (238, 239, 240, 241, 242, 243, 244, 254, 255):
        name = "n" * length
        made_by_csvdb(binary, start, name)
        out = run(binary, start, [f"USE {name};", "SELECT * FROM t;", f"DROP DATABASE {name};"])[1]
        expected = [csvdb.using_database(name), COLUMNS, csvdb.database_deleted(name), "All Done."]
        if out != expected:
            problems.append(f"a name of {length} bytes: {out!r}")
    if os.listdir(start) != [".csvdb-lock-names"]:
        problems.append(f"left behind: {sorted(os.listdir(start))}")
    name = "m" * 241
    made_by_csvdb(binary, start, name)
    select = inside(binary, start, "S", name)
    out = run(binary, start, [f"DROP DATABASE {name};"])[1]
    if out != [LOCKED.format(name), "All Done."]:
        problems.append(f"a drop of a name of 241 bytes with a SELECT inside printed {out!r}")
    return problems + selected(select)


def create_held_at_mkdir(binary, start, make):
    """CREATE DATABASE d held at its mkdir, while `make(path)` makes d as another program;
    returns what it printed."""
    fixture = {".csvdb-lock-names": b""}
    build(start, fixture)
    mkdir = occurrence(binary, fixture, ["CREATE DATABASE d;"], "mkdirat", '"d"')
    fd, script = tempfile.mkstemp(suffix=".sql", prefix="C", dir=os.path.dirname(start))
    with open(fd, "w") as f:
        f.write("CREATE DATABASE d;\n")
    process, problem = held_process.start_held("C", [binary, script], start, script + ".trace",
                                               ("mkdirat", "enter", mkdir))
    if problem:
        held_process.let_go(process)
        process.wait()
        raise AssertionError(problem)
    make(os.path.join(start, "d"))
    return finished(process)[1]


def folder_with_a_file(path):
    os.mkdir(path)
    with open(os.path.join(path, "theirs.txt"), "w") as f:
        f.write("kept\n")


def someone_elses_folder(path):
    os.mkdir(path)
    os.chown(path, NOBODY, NOBODY)


def checks_of_claims():
    cases = [("a folder holding a file", folder_with_a_file, "already exists")]
    if os.geteuid() == 0:
        cases.append(("another user's empty folder", someone_elses_folder, "already exists"))
    cases.append(("an empty folder of this user's", os.mkdir, "created"))

    def check(binary, make, outcome):
        @in_start
        def claimed(binary, start):
            out = create_held_at_mkdir(binary, start, make)
            wanted = (csvdb.database_created("d") if outcome == "created" else
                      csvdb.failed("create", "database", "d", csvdb.ALREADY_EXISTS))
            problems = [] if out == [wanted, "All Done."] else [f"printed {out!r}"]
            if outcome != "created" and lock_files(start):
                problems.append(f"made a lock file for a folder it did not make: "
                                f"{lock_files(start)}")
            if make is folder_with_a_file and not os.path.exists(
                    os.path.join(start, "d", "theirs.txt")):
                problems.append("the other program's file is gone")
            return problems
        return claimed(binary)

    return [(f"create_over_{label.replace(' ', '_')}",
             lambda binary, make=make, outcome=outcome: check(binary, make, outcome))
            for label, make, outcome in cases]


@in_start
def stop_after_removal_began(binary, start):
    """A drop stopped by a signal while it waits for the names lock, its tables removed, says
    that the folder was not removed instead of nothing."""
    fixture = {"d/t1.csv": TABLE, "d/t2.csv": TABLE, ".d.csvdb-lock": b"",
               ".csvdb-lock-names": b""}
    build(start, fixture)
    drop = ["DROP DATABASE d;"]
    last = occurrence(binary, fixture, drop, "unlinkat", "t2.csv")
    first = occurrence(binary, fixture, drop, "unlinkat", "t1.csv")
    fd, script = tempfile.mkstemp(suffix=".sql", prefix="D", dir=os.path.dirname(start))
    with open(fd, "w") as f:
        f.write("DROP DATABASE d;\n")
    process, problem = held_process.start_held("D", [binary, script], start, script + ".trace",
                                               ("unlinkat", "exit", max(first, last)))
    if problem:
        held_process.let_go(process)
        process.wait()
        raise AssertionError(problem)
    holder = hold_lock(os.path.join(start, ".csvdb-lock-names"), "-x")
    try:
        held_process.let_go(process)
        if not held_process.wait_until(lambda: held_process.waits_for_lock(process.pid)):
            return ["the drop was never seen waiting for the names lock"]
        os.kill(process.pid, signal.SIGTERM)
        status = process.wait()
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    problems = []
    if process.stderr.decode() != csvdb.removal_failed("Interrupted system call") + "\n":
        problems.append(f"stderr {process.stderr!r}, expected the failed removal")
    if process.lines or status != -signal.SIGTERM:
        problems.append(f"status {status}, stdout {process.lines!r}")
    return problems


def as_nobody(binary):
    """The command that runs csvdb as another user than root: the user nobody, no groups."""
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", binary]


@in_start
def drop_where_the_name_cannot_go(binary, start):
    """In a start folder where this user may not remove an entry, DROP DATABASE of a database it
    may empty is refused before it removes anything."""
    made_by_csvdb(binary, start, "d")
    command = [binary]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            raise CannotRun("setpriv (util-linux) is missing, to run csvdb as another user")
        for root, dirs, files in os.walk(start):
            for name in dirs + files + ["."]:
                os.chown(os.path.join(root, name), NOBODY, NOBODY)
        os.chown(start, 0, 0)
        os.chmod(os.path.dirname(start), 0o755)
        command = as_nobody(binary)
    os.chmod(start, 0o555)
    try:
        before = snapshot(start)
        result = subprocess.run(command, input=b"DROP DATABASE d;\n", cwd=start,
                                capture_output=True, timeout=csvdb.HANG)
        after = snapshot(start)
    finally:
        os.chmod(start, 0o755)
    problems = []
    wanted = csvdb.failed("drop", "database", "d", "Permission denied")
    if result.stdout.decode().splitlines() != [wanted] or result.stderr:
        problems.append(f"printed {result.stdout!r} {result.stderr!r}, expected {wanted!r}")
    if after != before:
        problems.append("the refused drop changed the start folder")
    return problems


def injected(binary, start, statements, injection, umask=None):
    """Runs `statements` under strace with `injection`, under `umask` where one is given;
    returns (stdout lines, stderr)."""
    trace = os.path.join(os.path.dirname(start), "trace")
    script = os.path.join(os.path.dirname(start), "s.sql")
    with open(script, "w") as f:
        f.write("".join(s + "\n" for s in statements))
    command = [binary, script]
    if umask:
        command = ["sh", "-c", f'umask {umask} && exec "$0" "$@"'] + command
    result = csvdb.run_traced(command, trace, ["-e", "inject=" + injection], start, pids=True)
    return result.stdout.decode().splitlines(), result.stderr.decode()


@in_start
def drop_on_a_read_only_start(binary, start):
    """Where the start folder's file system is read-only, DROP DATABASE fails with the system's
    reason and removes nothing, its lock file there or not."""
    build(start, {"d/t.csv": TABLE, ".d.csvdb-lock": b"", ".csvdb-lock-names": b""})
    before = snapshot(start)
    out, err = injected(binary, start, ["DROP DATABASE d;"], "faccessat2:error=EROFS")
    wanted = csvdb.failed("drop", "database", "d", "Read-only file system")
    problems = [] if out == [wanted, "All Done."] and not err else [f"printed {out!r} {err!r}"]
    if snapshot(start) != before:
        problems.append("the refused drop changed the start folder")
    return problems


@in_start
def chmod_refused(binary, start):
    """On a file system that refuses chmod, CREATE DATABASE and a table statement in a database
    made by hand work where the lock files' bits as made let every user of the folder take the
    lock, and fail where they do not; where the bits are as wanted, no chmod is asked at all."""
    os.chmod(start, 0o775)
    for hand, mode in (("hand", 0o775), ("mine", 0o700)):
        os.mkdir(os.path.join(start, hand))
        os.chmod(os.path.join(start, hand), mode)
    statements = ["CREATE DATABASE d;", "USE hand;", "CREATE TABLE t (a int, b int);",
                  "SELECT * FROM t;"]
    wanted = [csvdb.database_created("d"), csvdb.using_database("hand"), csvdb.table_created("t"),
              COLUMNS, "All Done."]
    # Under umask 002 every lock file here is made with the bits its folder gives: any chmod
    # asked for would fail the statement.
    out, err = injected(binary, start, statements, "fchmod:error=EINVAL", umask="002")
    problems = [] if out == wanted and not err else [f"bits as wanted: {out!r} {err!r}"]
    # Bits beyond the folder's own, which every user of the folder may still read by.
    out, err = injected(binary, start, ["USE mine;", "CREATE TABLE t (a int, b int);"],
                        "fchmod:error=EPERM", umask="002")
    if out != [csvdb.using_database("mine"), csvdb.table_created("t"), "All Done."] or err:
        problems.append(f"bits beyond the folder's: {out!r} {err!r}")
    os.mkdir(os.path.join(start, "group"))
    os.chmod(os.path.join(start, "group"), 0o770)
    # Made under a umask that takes the group's bits, the lock file cannot be read by the group
    # that may change the folder.
    out, err = injected(binary, start, ["USE group;", "CREATE TABLE t (a int, b int);"],
                        "fchmod:error=EPERM", umask="077")
    failure = csvdb.failed_for_lock("create", "table", "t", ".group.csvdb-lock",
                                    "Operation not permitted")
    if out != [csvdb.using_database("group"), failure, "All Done."]:
        problems.append(f"a lock file its folder's group may not read printed {out!r} {err!r}")
    return problems


@in_start
def dropped_database_left_clean(binary, start):
    """A statement in a database dropped meanwhile, made by hand and so without a lock file,
    finds it missing and leaves no lock file behind."""
    os.mkdir(os.path.join(start, "d"))
    out = run(binary, start, ["USE d;", "DROP DATABASE d;", "SELECT * FROM t;",
                              "CREATE TABLE t (a int, b int);"])[1]
    wanted = [csvdb.using_database("d"), csvdb.database_deleted("d"),
              csvdb.failed("select", "table", "t", csvdb.DOES_NOT_EXIST),
              csvdb.failed("create", "table", "t", csvdb.NO_SUCH_FOLDER), "All Done."]
    problems = [] if out == wanted else [f"printed {out!r}"]
    if lock_files(start):
        problems.append(f"lock files left behind: {lock_files(start)}")
    return problems


@in_start
def lock_lost_after_the_removal(binary, start):
    """A drop whose lock the file system let go of once the folder is removed, as its look
    before the lock file's removal finds (EBADFD, as GlusterFS answers), leaves the lock file,
    which another drop may hold by then; the database is gone, and the drop says so."""
    fixture = {"d/t.csv": TABLE, ".d.csvdb-lock": b"", ".csvdb-lock-names": b""}
    build(start, fixture)
    probe = os.path.join(os.path.dirname(start), "probe")
    shutil.copytree(start, probe)
    trace = os.path.join(os.path.dirname(start), "probe.trace")
    script = os.path.join(os.path.dirname(start), "s.sql")
    with open(script, "w") as f:
        f.write("DROP DATABASE d;\n")
    csvdb.run_traced([binary, script], trace, ["-y", "-e", "trace=newfstatat"], probe, pids=True)
    with open(trace) as f:
        lines = csvdb.call_lines(f.read().splitlines(), "newfstatat")
    looks = [i for i, line in enumerate(lines, 1)
             if ".d.csvdb-lock>" in line and "AT_EMPTY_PATH" in line]
    out, err = injected(binary, start, ["DROP DATABASE d;"],
                        f"newfstatat:error=EBADFD:when={looks[-1]}")
    problems = [] if out == [csvdb.database_deleted("d"), "All Done."] and not err else [
        f"printed {out!r} {err!r}"]
    if os.path.exists(os.path.join(start, "d")) or lock_files(start) != [".d.csvdb-lock"]:
        problems.append(f"left {sorted(os.listdir(start))}, expected the lock file alone")
    return problems


@in_start
def removal_answered_missing(binary, start):
    """A removal answered ENOENT whose name still stands is a failure, not the statement done:
    the rmdir of DROP DATABASE, the unlink of DROP TABLE."""
    build(start, {"d/t.csv": TABLE, ".d.csvdb-lock": b"", ".csvdb-lock-names": b""})
    problems = []
    out, err = injected(binary, start, ["USE d;", "DROP TABLE t;"],
                        "unlinkat:error=ENOENT:when=1")
    wanted = csvdb.failed("drop", "table", "t", "No such file or directory")
    if out != [csvdb.using_database("d"), wanted, "All Done."] or err:
        problems.append(f"DROP TABLE printed {out!r} {err!r}")
    if not os.path.exists(os.path.join(start, "d", "t.csv")):
        problems.append("t.csv is gone")
    rmdir = occurrence(binary, {"d/t.csv": TABLE, ".d.csvdb-lock": b"",
                                ".csvdb-lock-names": b""}, ["DROP DATABASE d;"], "unlinkat",
                       "AT_REMOVEDIR")
    out, err = injected(binary, start, ["DROP DATABASE d;"],
                        f"unlinkat:error=ENOENT:when={rmdir}")
    if out != ["All Done."] or err != csvdb.removal_failed("No such file or directory") + "\n":
        problems.append(f"DROP DATABASE printed {out!r} {err!r}")
    if not os.path.isdir(os.path.join(start, "d")):
        problems.append("d is gone")
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    if not held_process.strace_holds():
        print("skipped: strace cannot hold a process here")
        sys.exit(csvdb.SKIPPED)
    checks = [drops_beside_statements, long_names_lock_apart, lock_file_kept_for_its_holder,
              every_length_dropped,
              stop_after_removal_began, drop_where_the_name_cannot_go, drop_on_a_read_only_start,
              chmod_refused, dropped_database_left_clean, lock_lost_after_the_removal,
              removal_answered_missing]
    named = [(check.__name__, lambda check=check: check(binary)) for check in checks]
    named += [(name, lambda check=check: check(binary)) for name, check in checks_of_claims()]
    sys.exit(csvdb.run_checks(named, parallel=True))


if __name__ == "__main__":
    main()
