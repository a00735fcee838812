#!/usr/bin/env python3
"""Answers of the file system that a statement meets only in a race with another machine or
program, or from a failing disk, each made by failing calls with strace (-e
inject=CALL:error=E:when=N), N counted in a clean traced run on the same fixture:
- USE of a symbolic link whose target cannot be read, whose next link cannot be looked at, or
  whose start folder, named by its absolute path, cannot be looked at, fails with the system's
  words;
- DROP DATABASE of a folder that its open finds no folder, as where a file replaced it, answers
  that the database does not exist, and changes nothing;
- CREATE DATABASE whose mkdir, and CREATE TABLE whose rename, is answered "File exists" for a
  name that is free when looked at again: the table is made on the next try; the database, and
  the table whose every try is so answered, are not, with the system's words;
- the names lock file refused a few times, as to the loser of a race to make it before the
  winner gives it its bits, is opened once its bits come; refused every time, or its name
  refused as too long, it fails CREATE DATABASE with the names-lock line; made and gone at
  every try, it fails it with the system's words;
- the names lock file made in a start folder of another group: a group refused (EPERM) leaves
  the process's own, any other failure fails the statement and the file goes again;
- a database lock file that may not be opened, whose look again under the names lock meets a
  failing names lock, fails the statement with that failure; one kept by CREATE DATABASE that
  cannot be looked at fails it, the new folder gone again; one that DROP DATABASE must open
  again for writing, as NFS wants for an exclusive flock, and may not, fails the drop with the
  database-lock line; SELECT of a table that may not be read, whose look then fails, tells
  that failure; DROP TABLE of a name that would not open, a link to nothing or a folder, whose
  look fails, or of a file that would not open, or whose unlink is answered missing while the
  table stands or the look again fails, fails with the system's words; so does ALTER TABLE whose every scratch name
  tried is taken. None of these changes anything;
- USE of a link by an absolute path, or through it, that cannot be looked at fails with the
  system's words, and one missing by that path names a database of the link's own name; DROP
  DATABASE of a link that cannot be looked through, or whose folder's removal is answered
  missing and cannot be looked at again, says the folder was not removed;
- races held on an event, the statement stopped at a call (strace's signal=SIGSTOP) while the
  test changes the start folder: CREATE DATABASE of a name freed between its two looks makes
  the database, and one whose mkdir meets a folder made meanwhile that cannot be read takes it
  for another's; CREATE TABLE of a name another program takes once the scratch file is written,
  whose look at the scratch name then fails, answers that the table exists; DROP TABLE whose table another program replaces once it is locked, and whose
  unlink is then answered missing, counts as done, the other file left; DROP DATABASE of a link whose folder goes once the drop holds its lock answers
  that the database does not exist; DROP DATABASE inside d/a/b when b is moved to d/b2 looks
  for its way down from d again, and a failing open or look at a there stops it, saying the
  folder was not removed;
- SELECT of a table whose open is answered "would block", as under another program's lease,
  answers that the table is locked;
- races held on an event as above on a name that a FIFO holds, looked at again through the
  name as a link is: CREATE DATABASE of one gone once the entry has been looked at twice makes
  the database; USE of one that is a link to a database by the look through it uses the link.

DROP DATABASE of a link whose look at the link itself fails says the folder was not removed,
with that failure; ALTER TABLE whose rename is answered "No such file or directory" while the
table and its scratch file stand fails with the system's words; a stop signal while the names
lock file is refused ends CREATE DATABASE printing nothing.

Usage: rare_answers.py CSVDB

Prints each failing case; exits 1 on a failure, 77 (skipped) where strace cannot inject.
"""
import os
import shutil
import signal
import sys
from dataclasses import dataclass, field

import csvdb_test as csvdb
from csvdb_test import binary_or_exit
from database_lock import Csvdb
from database_lock_faults import Work, first, number

TABLE = b"a,b\nint,int\n"
NAMES_LOCK = ".csvdb-lock-names"
DATABASE = {"d/t.csv": TABLE, ".d.csvdb-lock": b"", NAMES_LOCK: b""}
EIO = "Input/output error"
OTHER_GROUP = 1234
# The scratch names a statement tries before it gives up.
SCRATCH_TRIES = 100
# The look at t.csv itself, not through a link.
LOOK_AT_TABLE = r'^newfstatat\(\d+<[^>]*>, "t\.csv", .*AT_SYMLINK_NOFOLLOW'


@dataclass
class Fault:
    """The call to fail: the first of the clean run whose strace line matches `pattern`, past
    the script's open and any fault before; with no `error`, only a mark the next one is looked
    for after. With no `pattern`, the faulted run's next `call` after the fault before, which
    the clean run does not make there, or `skip` calls of its kind later. `times` calls of its
    kind in a row fail from there."""
    pattern: str
    error: str = None
    call: str = None
    times: int = 1
    skip: int = 0


@dataclass
class Case:
    label: str
    statements: list
    faults: list
    out: list
    fixture: dict = field(default_factory=lambda: dict(DATABASE))
    links: dict = field(default_factory=dict)  # name -> target; "$START" is the start folder
    made: list = field(default_factory=list)  # the entries the statement adds; none changes
    group: int = None  # the start folder's group, where not the test's own
    gone: list = field(default_factory=list)  # the entries the statement removes
    err: str = ""  # what it prints on standard error


def failed(action, kind, name, reason):
    return csvdb.failed(action, kind, name, reason)


CASES = [
    Case("USE of a link whose target cannot be read", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "d"}),
    Case("USE of a link to a link that cannot be looked at", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"'), Fault(r'^(newfstatat|statx)\(AT_FDCWD[^,]*, "m"', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "m", "m": "d"}),
    Case("USE of a link by an absolute path whose start folder, as \".\", cannot be looked at",
         ["USE l;"],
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
    Case("the names lock file's name refused as too long", ["CREATE DATABASE e;"],
         [Fault(r'^openat\(.*"\.csvdb-lock-names"', "ENAMETOOLONG")],
         [csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK, "File name too long",
                                which="names")], fixture={NAMES_LOCK: b""}),
    Case("CREATE TABLE whose rename finds a name taken that is free when looked at",
         ["CREATE TABLE t (a int, b int);"], [Fault(r'^renameat2\(.*"t\.csv"', "EEXIST")],
         [csvdb.table_created("t")], fixture={}, made=["t.csv"]),
    Case("CREATE DATABASE over a kept lock file that cannot be looked at", ["CREATE DATABASE e;"],
         [Fault(r'^openat\(.*"\.e\.csvdb-lock", O_RDONLY'), Fault(r'^newfstatat\(\d+<', "EIO")],
         [failed("create", "database", "e", EIO)],
         fixture={".e.csvdb-lock": b"", NAMES_LOCK: b""}),
    # NFS refuses an exclusive flock through a descriptor not open for writing; the lock file
    # is opened again for writing, which is refused here.
    Case("DROP DATABASE whose lock file may not be opened for writing where NFS wants it",
         ["DROP DATABASE d;"],
         [Fault(r'^flock\(\d+<[^>]*\.d\.csvdb-lock>, LOCK_EX', "EBADF"),
          Fault(r'^openat', "EACCES")],
         [csvdb.failed_for_lock("drop", "database", "d", ".d.csvdb-lock", "Permission denied")]),
    Case("USE of a link by an absolute path whose start folder, by that path, cannot be "
         "looked at", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"'), Fault(r'^(newfstatat|statx)\(AT_FDCWD[^,]*, "/', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "$START/d"}),
    # A folder missing by that path is not the start folder: the link leads elsewhere, and
    # names a database of its own name.
    Case("USE of a link by an absolute path that is missing when looked at", ["USE l;"],
         [Fault(r'^readlink(at)?\(.*"l"'),
          Fault(r'^(newfstatat|statx)\(AT_FDCWD[^,]*, "/', "ENOENT")],
         [csvdb.using_database("l")], links={"l": "$START/d"}),
    Case("USE of a link whose look through it fails", ["USE l;"],
         [Fault(r'^newfstatat\(AT_FDCWD[^,]*, "l", .*AT_SYMLINK_NOFOLLOW'),
          Fault(r'^newfstatat\(AT_FDCWD[^,]*, "l"', "EIO")],
         [failed("use", "database", "l", EIO)], links={"l": "d"}),
    # Past its lock, a drop tells no failure line, which would say that nothing changed; its
    # lock file, made on demand, stays.
    Case("DROP DATABASE of a link whose look through it fails", ["DROP DATABASE l;"],
         [Fault(r'^openat\(.*"l", .*O_DIRECTORY'),
          Fault(r'^newfstatat\(\d+<[^>]*>, "l", .*, 0\) = 0', "EIO")],
         [], links={"l": "d"}, made=[".l.csvdb-lock"],
         err=csvdb.removal_failed(EIO) + "\n"),
    # A removal answered "No such file or directory" is looked at: a look that fails tells
    # nothing, and the removal counts as failed.
    Case("DROP DATABASE whose folder's removal is answered missing, and the look after fails",
         ["DROP DATABASE d;"],
         [Fault(r'^unlinkat\(.*"d", AT_REMOVEDIR', "ENOENT"), Fault(None, "EIO", "newfstatat")],
         [], gone=["d/t.csv"], err=csvdb.removal_failed(EIO) + "\n"),
    Case("CREATE DATABASE over a kept lock file that may not be opened", ["CREATE DATABASE e;"],
         [Fault(r'^openat\(.*"\.e\.csvdb-lock", O_RDONLY', "EACCES")],
         [csvdb.failed_for_lock("create", "database", "e", ".e.csvdb-lock", "Permission denied")],
         fixture={".e.csvdb-lock": b"", NAMES_LOCK: b""}),
    # A table that may not be read is passed over in silence, but a failing look for it is told.
    Case("SELECT of a table that may not be read, whose look fails", ["USE d;", "SELECT * FROM t;"],
         [Fault(r'^openat\(.*"d/t\.csv"', "EACCES"), Fault(None, "EIO", "newfstatat")],
         ["Using Database d", failed("select", "table", "t", EIO)]),
    # DROP TABLE of a name that would not open looks at its entry: a link to nothing goes by
    # its name, a folder as a folder, a file that would not open stays with its failure; a
    # failing look at it stops the drop.
    Case("DROP TABLE of a link to nothing whose look fails", ["DROP TABLE t;"],
         [Fault(r'^openat\(.*"t\.csv"'), Fault(LOOK_AT_TABLE, "EIO")],
         [failed("drop", "table", "t", EIO)], fixture={}, links={"t.csv": "nowhere"}),
    Case("DROP TABLE of a folder whose look fails", ["DROP TABLE t;"],
         [Fault(r'^openat\(.*"t\.csv"'), Fault(LOOK_AT_TABLE, "EIO")],
         [failed("drop", "table", "t", EIO)], fixture={"t.csv": csvdb.FOLDER}),
    Case("DROP TABLE of a file that would not open", ["DROP TABLE t;"],
         [Fault(r'^openat\(.*"t\.csv"', "ELOOP")],
         [failed("drop", "table", "t", "Too many levels of symbolic links")],
         fixture={"t.csv": TABLE}),
    # An unlink answered "No such file or directory" is looked at again: a failing look is the
    # failure.
    Case("DROP TABLE whose unlink is answered missing while the table stands", ["DROP TABLE t;"],
         [Fault(r'^unlinkat\(.*"t\.csv"', "ENOENT")],
         [failed("drop", "table", "t", csvdb.NO_SUCH_FOLDER)], fixture={"t.csv": TABLE}),
    Case("DROP TABLE whose unlink is answered missing, and the look after fails", ["DROP TABLE t;"],
         [Fault(r'^unlinkat\(.*"t\.csv"', "ENOENT"), Fault(None, "EIO", "newfstatat")],
         [failed("drop", "table", "t", EIO)], fixture={"t.csv": TABLE}),
    # The look at the table after a rename answered "File exists" fails: the rename is not
    # taken for made, and the name, free when looked at again, is tried once more.
    Case("CREATE TABLE whose rename is answered taken, and whose look after fails",
         ["CREATE TABLE t (a int, b int);"],
         [Fault(r'^renameat2\(.*"t\.csv"', "EEXIST"), Fault(None, "EIO", "newfstatat")],
         [csvdb.table_created("t")], fixture={}, made=["t.csv"]),
    # Every scratch name tried is taken, as far as the bound of tries.
    Case("ALTER TABLE whose every scratch name is taken", ["ALTER TABLE t ADD c int;"],
         [Fault(r'^openat\(.*"\.t\.csv\.', "EEXIST", times=SCRATCH_TRIES)],
         [failed("modify", "table", "t", "File exists")], fixture={"t.csv": TABLE}),
    # A look at the link itself failing is that failure, as any other look of the drop's.
    Case("DROP DATABASE of a link whose look at the link itself fails", ["DROP DATABASE l;"],
         [Fault(r'^openat\(.*"l", .*O_DIRECTORY'),
          Fault(r'^newfstatat\(\d+<[^>]*>, "l", .*AT_SYMLINK_NOFOLLOW', "EIO")],
         [], links={"l": "d"}, made=[".l.csvdb-lock"], err=csvdb.removal_failed(EIO) + "\n"),
    # A rename answered "No such file or directory" while the table and the scratch file both
    # stand was not made: it fails with the system's words, the table being there.
    # A move answered "Stale file handle" was not made: the statement runs once more from its
    # paths, as after any stale handle before its change, and makes the table.
    Case("CREATE TABLE whose move is answered stale", ["CREATE TABLE t (a int, b int);"],
         [Fault(r'^renameat2\(.*"t\.csv"', "ESTALE")], [csvdb.table_created("t")],
         fixture={}, made=["t.csv"]),
    # A file system found to lack RENAME_NOREPLACE is looked up by the next move, whose look at
    # the folder failing fails that statement.
    Case("CREATE TABLE on a file system known to lack RENAME_NOREPLACE, its look failing",
         ["CREATE TABLE t (a int, b int);", "CREATE TABLE u (a int, b int);"],
         [Fault(r'^renameat2\(.*"t\.csv"', "EINVAL"), Fault(None, "EIO", "newfstatat", skip=2)],
         [csvdb.table_created("t"), failed("create", "table", "u", "Input/output error")],
         fixture={}, made=["t.csv"]),
    Case("ALTER TABLE whose rename is answered missing while the table stands",
         ["ALTER TABLE t ADD c int;"], [Fault(r'^renameat2?\(.*"t\.csv"', "ENOENT")],
         [failed("modify", "table", "t", csvdb.NO_SUCH_FOLDER)], fixture={"t.csv": TABLE}),
    # The names lock file made is given the start folder's group; a group this process may not
    # give stays its own, but any other failure fails the statement, and the file goes again.
    Case("the names lock file's group refused", ["CREATE DATABASE e;"],
         [Fault(r'^fchown\(\d+<[^>]*\.csvdb-lock-names>', "EPERM")],
         [csvdb.database_created("e")], fixture={}, made=[NAMES_LOCK, ".e.csvdb-lock", "e"],
         group=OTHER_GROUP),
    Case("the names lock file's group failing", ["CREATE DATABASE e;"],
         [Fault(r'^fchown\(\d+<[^>]*\.csvdb-lock-names>', "EIO")],
         [failed("create", "database", "e", EIO)], fixture={}, group=OTHER_GROUP),
    # An open without waiting is answered "would block" where another program holds a lease on
    # the file: the table is locked, not a name that would not open.
    Case("SELECT of a table whose open would block", ["USE d;", "SELECT * FROM t;"],
         [Fault(r'^openat\(.*"d/t\.csv"', "EAGAIN")],
         ["Using Database d", failed("select", "table", "t", csvdb.LOCKED)]),
]

# Calls failed every time they match (strace's when=): a label, the fixture, the statement, the
# strace options, what it prints, and the entry it makes or None.
EVERY_TIME = [
    # A lock file refused a few times, then opened, as the loser of a race to make it opens the
    # winner's once that one gives it its bits.
    ("the names lock file refused to its first three opens", {NAMES_LOCK: b""},
     "CREATE DATABASE e;", ["-P", NAMES_LOCK, "-e", "trace=openat", "-e",
                            "inject=openat:error=EACCES:when=1..3"],
     [csvdb.database_created("e")], "e"),
    ("the names lock file refused to every open", {NAMES_LOCK: b""}, "CREATE DATABASE e;",
     ["-P", NAMES_LOCK, "-e", "trace=openat", "-e", "inject=openat:error=EACCES"],
     [csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK, "Permission denied",
                            which="names")], None),
    # Each make of the names lock file answered "File exists", each open after "No such file
    # or directory", as while another process removes it by hand as fast as it is made.
    ("the names lock file made and gone at each try", {}, "CREATE DATABASE e;",
     ["-P", NAMES_LOCK, "-e", "trace=openat", "-e", "inject=openat:error=EEXIST:when=2+2"],
     [failed("create", "database", "e", "File exists")], None),
    ("CREATE TABLE whose every rename finds a name taken that is free when looked at", {},
     "CREATE TABLE t (a int, b int);",
     ["-e", "trace=renameat2", "-e", "inject=renameat2:error=EEXIST"],
     [failed("create", "table", "t", "File exists")], None),
]


def prepare(work, case):
    """Gives the start folder of `work` the links and the group of `case`."""
    for name, target in case.links.items():
        os.symlink(target.replace("$START", work.start), os.path.join(work.start, name))
    if case.group is None:
        return
    try:
        os.chown(work.start, -1, case.group)
    except PermissionError as refused:
        raise csvdb.CannotRun(f"the start folder cannot be given group {case.group} here") \
            from refused


def injections(calls, opened, faults):
    """strace's options that fail the calls of `faults`, found in the clean run's `calls`."""
    options, traced, after = [], [], opened
    for fault in faults:
        if fault.pattern is None:
            made = sum(name == fault.call for name, _ in calls[:after])
            traced.append(fault.call)
            options += ["-e", f"inject={fault.call}:error={fault.error}:"
                                f"when={made + 1 + fault.skip}"]
            continue
        at = first(calls, fault.pattern, after)
        if at is None:
            raise AssertionError(f"no call matching {fault.pattern} in the clean run")
        after = at + 1
        if fault.error is None:
            continue
        name = calls[at][0]
        traced.append(name)
        when = number(calls, at)
        span = f"{when}..{when + fault.times - 1}" if fault.times > 1 else when
        options += ["-e", f"inject={name}:error={fault.error}:when={span}"]
    return ["-e", "trace=" + ",".join(dict.fromkeys(traced))] + options


def checked(binary, case):
    """Runs the case with its faults; returns its problems."""
    work = Work(binary, case.fixture)
    try:
        prepare(work, case)
        calls, opened = work.calls(case.statements)
        options = injections(calls, opened, case.faults)
        work.rebuild(case.fixture)
        prepare(work, case)
        before = work.state()
        status, out, err, trace = work.run(case.statements, options)
        expected = case.out + [csvdb.ALL_DONE]
        hits = sum("(INJECTED)" in line for line in trace)
        wanted_hits = sum(fault.times for fault in case.faults if fault.error is not None)
        problems = []
        if hits != wanted_hits:
            problems.append(f"{case.label}: the faults hit {hits} calls, not {wanted_hits}")
        if (status, out, err) != (0, expected, case.err):
            problems.append(f"{case.label}: expected {expected!r} {case.err!r}, got {status} "
                            f"{out!r} {err!r}")
        after = work.state()
        added = sorted(set(after) - set(before))
        kept = {path: entry for path, entry in before.items() if path not in case.gone}
        if added != case.made or any(after.get(path) != entry for path, entry in kept.items()) \
                or any(path in after for path in case.gone):
            problems.append(f"{case.label}: the start folder changed otherwise: {added!r} added")
        return problems
    finally:
        work.remove()


def replace_table(start):
    """Puts another file in place of t.csv, by a rename over it."""
    other = os.path.join(start, "other.tmp")
    with open(other, "wb") as f:
        f.write(b"x,y\nint,int\n")
    os.rename(other, os.path.join(start, "t.csv"))


def make_table(start, name):
    with open(os.path.join(start, name), "wb") as f:
        f.write(TABLE)


def remove_folder(name):
    return lambda start: shutil.rmtree(os.path.join(start, name))


# A drop in d/a/b when b is moved to d/b2: the way up from b leads elsewhere, and the way down
# from d is looked for again.
MOVED_WHILE_IN_IT = (
    {"d/a/b/t.csv": TABLE, ".d.csvdb-lock": b"", NAMES_LOCK: b""}, {}, ["DROP DATABASE d;"],
    r'^unlinkat\(\d+<[^>]*/d/a/b>, "t\.csv"',
    lambda start: os.rename(os.path.join(start, "d", "a", "b"), os.path.join(start, "d", "b2")),
    [], [NAMES_LOCK, ".d.csvdb-lock", "d", "d/a", "d/b2"])


# Races that the test holds on an event: the statement is stopped (strace's signal=SIGSTOP)
# once the clean run's call matching the pattern has returned, the change made, and the
# statement let go. A label, the fixture, its links, the statements, the call, the change, what
# is printed, the entries there at the end, and calls failed after it, with what that prints on
# standard error.
RACES = [
    # The name is taken when CREATE DATABASE first looks, and free when it looks again.
    ("CREATE DATABASE of a name freed between its two looks", {"e": csvdb.FOLDER, NAMES_LOCK: b""},
     {}, ["CREATE DATABASE e;"], r'^newfstatat\(\d+<[^>]*>, "e", .*AT_SYMLINK_NOFOLLOW',
     remove_folder("e"), [csvdb.database_created("e")], [NAMES_LOCK, ".e.csvdb-lock", "e"]),
    # The folder made meanwhile is empty and this user's, as a mkdir sent again would leave it,
    # but cannot be read: it is taken for another's.
    ("CREATE DATABASE whose mkdir meets a folder made meanwhile that cannot be read",
     {NAMES_LOCK: b""}, {}, ["CREATE DATABASE e;"],
     r'^newfstatat\(\d+<[^>]*>, "e", .*AT_SYMLINK_NOFOLLOW',
     lambda start: os.mkdir(os.path.join(start, "e")),
     [failed("create", "database", "e", csvdb.ALREADY_EXISTS)], [NAMES_LOCK, "e"],
     [Fault(None, "EIO", "getdents64")]),
    # The table is made by another program once the scratch file is written: the rename is
    # refused, and looks whether it was made already, where a failing look at the scratch name
    # (after the one at the table) tells it was not.
    ("CREATE TABLE of a name taken meanwhile, whose look at the scratch name fails", {}, {},
     ["CREATE TABLE t (a int, b int);"], r'^fsync\(\d+<[^>]*/\.t\.csv\.',
     lambda start: make_table(start, "t.csv"),
     [failed("create", "table", "t", csvdb.ALREADY_EXISTS)], ["t.csv"],
     [Fault(None, "EIO", "newfstatat", skip=1)]),
    # The drop has looked at the link and holds the lock when the folder it leads to goes.
    ("DROP DATABASE of a link whose folder goes once it is locked", DATABASE, {"l": "d"},
     ["DROP DATABASE l;"], r'^faccessat2?\(', remove_folder("d"),
     [failed("drop", "database", "l", csvdb.DOES_NOT_EXIST)],
     [NAMES_LOCK, ".d.csvdb-lock", ".l.csvdb-lock", "l"]),
    # Another program puts a file of its own in place of the locked table once the drop has
    # looked that its name still leads there, and the unlink is answered "No such file or
    # directory": the name no longer leads to the locked file, so the drop counts as done, and
    # the other program's file stays.
    ("DROP TABLE whose table is replaced by another program's once locked", {"t.csv": TABLE}, {},
     ["DROP TABLE t;"], r'^newfstatat\(\d+<[^>]*>, "t\.csv"', replace_table,
     [csvdb.table_deleted("t")], ["t.csv"], [Fault(r'^unlinkat\(.*"t\.csv"', "ENOENT")]),
    # A look at a, or its open, failing on the way down again stops the drop, which says the
    # folder was not removed.
    ("DROP DATABASE whose way down is looked for again and cannot be looked at",
     *MOVED_WHILE_IN_IT,
     [Fault(r'^openat\(\d+<[^>]*/d/a/b>, "\.\."'), Fault(r'^newfstatat'),
      Fault(r'^newfstatat', "EIO")], csvdb.removal_failed(EIO) + "\n"),
    ("DROP DATABASE whose way down is looked for again and cannot be opened",
     *MOVED_WHILE_IN_IT,
     [Fault(r'^openat\(\d+<[^>]*/d/a/b>, "\.\."'), Fault(r'^openat', "EIO")],
     csvdb.removal_failed(EIO) + "\n"),
]


def raced(binary, label, fixture, links, statements, pattern, change, out, entries, faults=(),
          err_wanted=""):
    """Runs the race, with the calls of `faults` failed as in checked(); returns its
    problems."""
    case = Case(label, statements, [], out, fixture=fixture, links=links)
    work = Work(binary, fixture)
    try:
        prepare(work, case)
        calls, opened = work.calls(statements)
        at = first(calls, pattern, opened)
        if at is None:
            return [f"{label}: no call matching {pattern} in the clean run"]
        work.rebuild(fixture)
        prepare(work, case)
        name = calls[at][0]
        failing = injections(calls, at + 1, faults)[3::2] if faults else []
        process = Csvdb(binary, work.start, statements,
                        injections=[f"{name}:signal=SIGSTOP:when={number(calls, at)}"]
                        + [option.removeprefix("inject=") for option in failing])
        if process.held() != "seen":
            process.finish()
            return [f"{label}: the statement ended before its {name}"]
        change(work.start)
        process.release()
        status, lines, err = process.finish()
        expected = out + [csvdb.ALL_DONE]
        problems = []
        if (status, lines, err) != (0, expected, err_wanted):
            problems.append(f"{label}: expected {expected!r} {err_wanted!r}, got {status} "
                            f"{lines!r} {err!r}")
        if sorted(work.state()) != sorted(entries):
            problems.append(f"{label}: the start folder holds {sorted(work.state())!r}")
        return problems
    finally:
        work.remove()


def every_time(binary, label, fixture, statement, options, out, made):
    """Runs the statement with the calls of `options` failed; returns its problems."""
    work = Work(binary, fixture)
    try:
        before = work.state()
        status, lines, err, trace = work.run([statement], options)
        expected = out + [csvdb.ALL_DONE]
        problems = []
        if not any("(INJECTED)" in line for line in trace):
            problems.append(f"{label}: the faults hit nothing")
        if (status, lines, err) != (0, expected, ""):
            problems.append(f"{label}: expected {expected!r}, got {status} {lines!r} {err!r}")
        added = sorted(set(work.state()) - set(before) - {NAMES_LOCK, f".{made}.csvdb-lock"})
        if added != ([made] if made else []):
            problems.append(f"{label}: the start folder gained {added!r}")
        return problems
    finally:
        work.remove()


def stop_while_names_lock_refused(binary):
    """A stop signal that comes while the names lock file is refused, before the pause after
    which it is looked at again: CREATE DATABASE ends as the signal would, printing nothing."""
    work = Work(binary, {NAMES_LOCK: b""})
    try:
        status, lines, err, trace = work.run(["CREATE DATABASE e;"], [
            "-P", NAMES_LOCK, "-e", "trace=openat", "-e",
            "inject=openat:error=EACCES:signal=SIGTERM"])
        if (status, lines, err) != (-signal.SIGTERM, [], ""):
            return [f"expected its death by SIGTERM and nothing printed, got {status} {lines!r} "
                    f"{err!r}"]
        return []
    finally:
        work.remove()


# The look at NAME that finds a FIFO there, without following it.
def fifo_look(name):
    return r'^newfstatat\([^,]*, "' + name + r'", \{st_mode=S_IFIFO.*AT_SYMLINK_NOFOLLOW'


def replace_by_link(name, target):
    def change(start):
        os.unlink(os.path.join(start, name))
        os.symlink(target, os.path.join(start, name))
    return change


# Races on a name that a FIFO holds, which is looked at again through its name, as a link is:
# the statement is stopped once it has looked at the entry `looks` times, the change made, and
# the statement let go. A label, the fixture, the FIFO's name, the statements, the looks, the
# change, what is printed, and the entries there at the end.
FIFO_RACES = [
    # Gone by the look through it, the name is free, and the database is made.
    ("CREATE DATABASE of a name whose FIFO goes before it is looked through", {NAMES_LOCK: b""},
     "e", ["CREATE DATABASE e;"], 2, lambda start: os.unlink(os.path.join(start, "e")),
     [csvdb.database_created("e")], [NAMES_LOCK, ".e.csvdb-lock", "e"]),
    # A link to a database by the look through it is used as the link.
    ("USE of a name whose FIFO is a link to a database by the look through it", DATABASE, "l",
     ["USE l;"], 1, replace_by_link("l", "d"), [csvdb.using_database("l")],
     sorted(list(DATABASE) + ["d", "l"])),
]


def fifo_raced(binary, label, fixture, name, statements, looks, change, out, entries):
    """Runs the race on the FIFO `name`; returns its problems."""
    work = Work(binary, fixture)
    try:
        fifo = os.path.join(work.start, name)
        os.mkfifo(fifo)
        calls, at = work.calls(statements)
        for _ in range(looks):
            at = first(calls, fifo_look(name), at + 1) if at is not None else None
        if at is None:
            return [f"{label}: no look number {looks} at the FIFO in the clean run"]
        work.rebuild(fixture)
        os.mkfifo(fifo)
        process = Csvdb(binary, work.start, statements,
                        injections=[f"newfstatat:signal=SIGSTOP:when={number(calls, at)}"])
        if process.held() != "seen":
            process.finish()
            return [f"{label}: the statement ended before its look"]
        change(work.start)
        process.release()
        status, lines, err = process.finish()
        expected = out + [csvdb.ALL_DONE]
        problems = []
        if (status, lines, err) != (0, expected, ""):
            problems.append(f"{label}: expected {expected!r}, got {status} {lines!r} {err!r}")
        if sorted(work.state()) != sorted(entries):
            problems.append(f"{label}: the start folder holds {sorted(work.state())!r}")
        return problems
    finally:
        work.remove()


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    os.umask(0o022)
    checks = [(case.label, lambda case=case: checked(binary, case)) for case in CASES]
    checks += [(case[0], lambda case=case: every_time(binary, *case)) for case in EVERY_TIME]
    checks += [(race[0], lambda race=race: raced(binary, *race)) for race in RACES]
    checks += [(race[0], lambda race=race: fifo_raced(binary, *race)) for race in FIFO_RACES]
    checks.append(("stop while the names lock is refused",
                   lambda: stop_while_names_lock_refused(binary)))
    return csvdb.run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
