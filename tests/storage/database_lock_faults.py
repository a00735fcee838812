#!/usr/bin/env python3
"""A database's lock file that cannot be opened or made, a start folder with no free inode, a
network file system's ESTALE met after a statement's change, and a lock lost just before one.

Usage: database_lock_faults.py CSVDB

Each fault is made by failing the call itself with strace (-e inject=CALL:error=E:when=N), N
found by counting that call in a clean traced run on the same fixture, or by a real file system
that has no inode left (a tmpfs mounted with nr_inodes, as root). Checked:
- the lock's flock, and the look at its name once it is held, failing EACCES or EPERM, fails
  each of them with the system's words and changes nothing, and so does the flock of a SELECT
  that starts over after its table's open met ESTALE;
- an open of a lock file that is there failing EACCES or EPERM, and its making failing ENOSPC,
  EDQUOT or EACCES, fails SELECT, ALTER, CREATE TABLE, DROP TABLE and DROP DATABASE with the
  database-lock line and changes nothing; EROFS at its making lets a table statement run
  unlocked as in the clean run, and fails DROP DATABASE with the line;
- with no inode free, SELECT, DROP TABLE and DROP DATABASE of a database without its lock file
  fail with the line; once a file is removed they work;
- CREATE DATABASE makes the folder and its lock file before the start folder's sync;
- ESTALE at the folder's sync after ALTER's rename, CREATE TABLE's move, DROP TABLE's unlink and
  DROP DATABASE's removal of the folder is the statement's failure, the change made once: no
  second column, no "already exists" or "does not exist" for what the statement did itself;
  ESTALE at a table's open and again at its open when the statement starts over is the table
  missing, as with no table there, never the system's text;
- EBADFD at the one look at the held lock (fstat) between the statement's last step and its
  name change fails it with its failure line, changing nothing; at a drop's look before its
  folder's rmdir, it leaves the emptied folder and its lock file, with the error line.
Prints each failing run, and each scenario that cannot run here by name; exits 1 on any
failure, 77 when nothing failed and a scenario was skipped (or strace cannot inject here).
"""
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import HANG, binary_or_exit, build, run_traced, snapshot

TABLE = b"a,b\nint,int\n"
LOCK = ".d.csvdb-lock"
NAMES_LOCK = ".csvdb-lock-names"
# Every call on a name or a descriptor, so that each line shows what its descriptors name (-y).
TRACED = "%file,%desc"
LOOKS = ("fstat", "newfstatat", "statx")


class Work:
    """A fresh start folder holding `fixture` (path -> bytes, or None for a folder), and csvdb
    runs on it, traced or with faults injected."""

    def __init__(self, binary, fixture):
        self.binary = binary
        self.folder = tempfile.mkdtemp(prefix="lkt-faults-")
        self.start = os.path.join(self.folder, "start")
        os.mkdir(self.start)
        build(self.start, fixture)

    def rebuild(self, fixture):
        """Makes the start folder anew, holding `fixture`, as before a run."""
        shutil.rmtree(self.start)
        os.mkdir(self.start)
        build(self.start, fixture)

    def script(self, statements):
        """A script file of the statements, beside the start folder; its path."""
        script = os.path.join(self.folder, "script.sql")
        with open(script, "w") as f:
            f.write("".join(s + "\n" for s in statements))
        os.chmod(script, 0o644)
        return script

    def run(self, statements, strace=(), prefix=()):
        """Runs the statements, as `prefix` runs a command (another user's), under strace with
        `strace`'s options if any; returns (status, stdout lines, stderr, trace lines)."""
        trace = os.path.join(self.folder, "trace")
        command = list(prefix) + [self.binary, self.script(statements)]
        if strace:
            done = run_traced(command, trace, ["-y"] + list(strace), self.start)
        else:
            done = subprocess.run(command, cwd=self.start, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=HANG)
        lines = []
        # strace notes on standard error how it resolved a path (-P); those lines are its own.
        err = "".join(line for line in done.stderr.decode().splitlines(keepends=True)
                      if not line.startswith("strace: "))
        if strace:
            with open(trace) as f:
                lines = f.read().splitlines()
            os.unlink(trace)
        return done.returncode, done.stdout.decode().splitlines(), err, lines

    def calls(self, statements, prefix=()):
        """The calls of a clean run, as (name, line), and the index of the script's open."""
        lines = self.run(statements, ["-e", "trace=" + TRACED], prefix)[3]
        calls = [(m.group(1), line) for line in lines if (m := re.match(r"(\w+)\(", line))]
        opened = next(k for k, (_, line) in enumerate(calls) if "script.sql" in line)
        return calls, opened

    def state(self):
        return snapshot(self.start)

    def remove(self):
        shutil.rmtree(self.folder)


def number(calls, index):
    """The number strace's `when=` gives the call at `index`: its place among calls of its
    name."""
    return csvdb.occurrence([line for _, line in calls], calls[index][0], after=index)


def first(calls, pattern, after=0):
    """The index of the first call at or after `after` whose line matches `pattern`, or None."""
    return next((k for k in range(after, len(calls)) if re.search(pattern, calls[k][1])), None)


def path_of(start, relative):
    """The pattern of a descriptor that strace -y shows naming `relative` in `start`."""
    return r"<" + re.escape(os.path.realpath(os.path.join(start, relative))) + r">"


def inject(calls, index, error):
    """strace options that fail the call at `index` with `error`, and trace only that call."""
    name = calls[index][0]
    return ["-e", "trace=" + name, "-e", f"inject={name}:error={error}:when={number(calls, index)}"]


def hit(trace):
    return any("(INJECTED)" in line for line in trace)


# The statements a database lock is taken for: what the script is, and the statement's name in
# its failure line.
IN_DATABASE = [
    (["USE d;", "SELECT * FROM t;"], ("select", "table", "t")),
    (["USE d;", "ALTER TABLE t ADD c int;"], ("modify", "table", "t")),
    (["USE d;", "CREATE TABLE u (a int, b int);"], ("create", "table", "u")),
    (["USE d;", "DROP TABLE t;"], ("drop", "table", "t")),
    (["DROP DATABASE d;"], ("drop", "database", "d")),
]
REASONS = {"EACCES": "Permission denied", "EPERM": "Operation not permitted",
           "ENOSPC": "No space left on device", "EDQUOT": "Disk quota exceeded",
           "EROFS": "Read-only file system"}
# How the lock file's open is found in the trace, and the errors each way is failed with. A
# lock file that may not be opened fails every open of it, as a try again would fail too; its
# making fails once.
LOCK_OPENS = [
    ("open", None, ("EACCES", "EPERM")),
    ("make", r'^openat\([^,]*, "[^"]*' + re.escape(LOCK) + r'[^"]*", [^)]*O_CREAT',
     ("ENOSPC", "EDQUOT", "EACCES", "EROFS")),
]


def every_open(error):
    """strace options that fail every open of the lock file with `error`."""
    return ["-P", LOCK, "-e", "trace=openat", "-e", f"inject=openat:error={error}"]


def lock_file_unusable(binary):
    """The lock file's open or making fails: the statement fails with the database-lock line
    and changes nothing, but a table statement on a read-only file system runs unlocked."""
    problems = []
    for way, pattern, errors in LOCK_OPENS:
        fixture = {"d/t.csv": TABLE, NAMES_LOCK: b""}
        if way == "open":
            fixture[LOCK] = b""
        for statements, (action, kind, name) in IN_DATABASE:
            work = Work(binary, fixture)
            try:
                before = work.state()
                calls, opened = work.calls(statements)
                clean_state = work.state()
                at = first(calls, pattern, opened) if pattern else opened
                label = f"{statements[-1]} with its lock file's {way}"
                if at is None:
                    problems.append(f"{label}: no such open in the clean run")
                    continue
                for error in errors:
                    work.rebuild(fixture)
                    faults = every_open(error) if pattern is None else inject(calls, at, error)
                    status, out, err, trace = work.run(statements, faults)
                    preamble = out[:1] if statements[0].startswith("USE") else []
                    unlocked = error == "EROFS" and kind == "table"
                    if not hit(trace):
                        problems.append(f"{label} failing {error}: the injection hit nothing")
                    elif unlocked:
                        expected = clean_run_lines(binary, fixture, statements)
                        state = {p: v for p, v in work.state().items() if p != LOCK}
                        wanted = {p: v for p, v in clean_state.items() if p != LOCK}
                        if out != expected or state != wanted:
                            problems.append(f"{label} failing EROFS: expected the clean run "
                                            f"{expected!r} unlocked, got {out!r} {err!r}")
                    else:
                        # A drop on a read-only file system fails as any other change there.
                        line = (csvdb.failed(action, kind, name, REASONS[error])
                                if error == "EROFS" else
                                csvdb.failed_for_lock(action, kind, name, LOCK, REASONS[error]))
                        expected = preamble + [line, csvdb.ALL_DONE]
                        if (status, out, err) != (0, expected, "") or work.state() != before:
                            problems.append(f"{label} failing {error}: expected {expected!r} "
                                            f"and nothing changed, got {out!r} {err!r}"
                                            f"{'' if work.state() == before else ', a change'}")
            finally:
                work.remove()
    return problems


# The lock's own calls once its file is open: its flock, and the look at its name that tells the
# locked file still has it.
LOCK_CALLS = [("flock", r"^flock\(\d+<[^>]*" + re.escape(LOCK) + ">"),
              ("look at its name", r'^newfstatat\(AT_FDCWD[^,]*, "' + re.escape(LOCK) + '"')]


def lock_calls_refused(binary):
    """A call of the lock, its file open, refused as no access: the statement fails with the
    system's words, as for any call that fails, and changes nothing."""
    problems = []
    for statements, (action, kind, name) in IN_DATABASE:
        for what, pattern in LOCK_CALLS:
            for error in ("EACCES", "EPERM"):
                fixture = {"d/t.csv": TABLE, NAMES_LOCK: b"", LOCK: b""}
                work = Work(binary, fixture)
                try:
                    before = work.state()
                    calls, opened = work.calls(statements)
                    at = first(calls, pattern, opened)
                    label = f"{statements[-1]} with its lock's {what} failing {error}"
                    if at is None:
                        problems.append(f"{label}: no such call in the clean run")
                        continue
                    work.rebuild(fixture)
                    status, out, err, trace = work.run(statements, inject(calls, at, error))
                    preamble = ["Using Database d"] if statements[0].startswith("USE") else []
                    expected = preamble + [csvdb.failed(action, kind, name, REASONS[error]),
                                           csvdb.ALL_DONE]
                    if not hit(trace):
                        problems.append(f"{label}: the injection hit nothing")
                    elif (status, out, err) != (0, expected, "") or work.state() != before:
                        problems.append(f"{label}: expected {expected!r} and nothing changed, "
                                        f"got {out!r} {err!r}")
                finally:
                    work.remove()
    return problems


def stale_open_then_lock_refused(binary):
    """SELECT whose table open meets ESTALE starts over, and the lock's flock is refused then:
    the answer is that flock's failure, not the first open's."""
    fixture = {"d/t.csv": TABLE, NAMES_LOCK: b"", LOCK: b""}
    statements = ["USE d;", "SELECT * FROM t;"]
    work = Work(binary, fixture)
    try:
        calls, opened = work.calls(statements)
        at_open = first(calls, r'^openat\(AT_FDCWD[^,]*, "d/t\.csv"', opened)
        at_lock = first(calls, LOCK_CALLS[0][1], opened)
        if at_open is None or at_lock is None:
            return ["no open of d/t.csv, or no flock of the lock, in the clean run"]
        work.rebuild(fixture)
        # The flock after the one of the clean run is the lock's, taken again as SELECT starts
        # over.
        status, out, err, trace = work.run(statements, [
            "-e", "trace=openat,flock",
            "-e", f"inject=openat:error=ESTALE:when={number(calls, at_open)}",
            "-e", f"inject=flock:error=EACCES:when={number(calls, at_lock) + 1}"])
        expected = ["Using Database d", csvdb.failed("select", "table", "t", REASONS["EACCES"]),
                    csvdb.ALL_DONE]
        injected = sum("(INJECTED)" in line for line in trace)
        if injected != 2:
            return [f"the injections hit {injected} calls, not the open and the flock after it"]
        if (status, out, err) != (0, expected, ""):
            return [f"expected {expected!r}, got {out!r} {err!r}"]
        return []
    finally:
        work.remove()


def clean_run_lines(binary, fixture, statements):
    work = Work(binary, fixture)
    try:
        return work.run(statements)[1]
    finally:
        work.remove()


# ESTALE at the sync of a folder after the statement's change: the script, the change's call,
# the folder synced ("" for the start folder), the lines, the standard error, and what the
# database then holds.
AFTER_CHANGE = [
    (["USE d;", "ALTER TABLE t ADD c int;"], r'^renameat2?\(.*"t\.csv"', "d",
     ["Using Database d", csvdb.failed("modify", "table", "t", "Stale file handle")], "",
     {"d/t.csv": b"a,b,c\nint,int,int\n"}),
    (["USE d;", "CREATE TABLE u (a int, b int);"], r'^(renameat2?|linkat)\(.*"u\.csv"', "d",
     ["Using Database d", csvdb.failed("create", "table", "u", "Stale file handle")], "",
     {"d/t.csv": TABLE, "d/u.csv": TABLE}),
    (["USE d;", "DROP TABLE t;"], r'^unlinkat\(.*"t\.csv"', "d",
     ["Using Database d", csvdb.failed("drop", "table", "t", "Stale file handle")], "",
     {}),
    (["DROP DATABASE d;"], r'^unlinkat\([^,]*, "d", AT_REMOVEDIR', "",
     [], csvdb.removal_failed("Stale file handle") + "\n", None),
]


def stale_after_change(binary):
    """ESTALE after the change is the statement's failure, and the change is made once."""
    problems = []
    for statements, change, synced, lines, err_wanted, tables in AFTER_CHANGE:
        label = f"{statements[-1]} with ESTALE after its change"
        work = Work(binary, {"d/t.csv": TABLE})
        try:
            calls, opened = work.calls(statements)
            changed = first(calls, change, opened)
            sync = None if changed is None else first(
                calls, r"^fsync\(\d+" + path_of(work.start, synced), changed)
            if sync is None:
                problems.append(f"{label}: the clean run has no such change and sync")
                continue
            work.rebuild({"d/t.csv": TABLE})
            status, out, err, trace = work.run(statements, inject(calls, sync, "ESTALE"))
            state = work.state()
            held = {p: v[1] for p, v in state.items()
                    if v[0] == "file" and not csvdb.is_database_lock(p) and p != NAMES_LOCK}
            expected = lines + [csvdb.ALL_DONE]
            if not hit(trace):
                problems.append(f"{label}: the injection hit nothing")
            elif (status, out, err) != (0, expected, err_wanted):
                problems.append(f"{label}: expected {expected!r} and {err_wanted!r} on standard "
                                f"error, got {out!r} {err!r}")
            if tables is None and "d" in state:
                problems.append(f"{label}: the folder d is still there")
            elif tables is not None and held != tables:
                problems.append(f"{label}: expected {tables!r}, the database holds {held!r}")
        finally:
            work.remove()
    return problems


def stale_twice_before_change(binary):
    """ESTALE at the table's open, and at its open again when the statement starts over: the
    table is missing, as when there is none, and nothing changes."""
    problems = []
    # The lock files are there, so that any change would be the statement's own.
    fixture = {"d/t.csv": TABLE, LOCK: b"", NAMES_LOCK: b""}
    for statements in (["USE d;", "SELECT * FROM t;"], ["USE d;", "ALTER TABLE t ADD c int;"],
                       ["USE d;", "DROP TABLE t;"]):
        label = f"{statements[-1]} with ESTALE twice at the table's open"
        missing = clean_run_lines(binary, {"d/u.csv": TABLE}, statements)
        work = Work(binary, fixture)
        try:
            calls, opened = work.calls(statements)
            table_open = r'^openat\(.*"([^"]*/)?t\.csv"'
            at = first(calls, table_open, opened)
            work.rebuild(fixture)
            # A run stale once shows where the open comes again as the statement starts over.
            once = work.run(statements, ["-e", "trace=openat", "-e",
                                         f"inject=openat:error=ESTALE:when={number(calls, at)}"])
            opens = [line for line in once[3] if line.startswith("openat(")]
            stale = next(k for k, line in enumerate(opens) if "(INJECTED)" in line)
            again = next((k for k in range(stale + 1, len(opens))
                          if re.search(table_open, opens[k])), None)
            if again is None:
                problems.append(f"{label}: the statement did not open the table again")
                continue
            work.rebuild(fixture)
            before = work.state()
            step = again - stale
            status, out, err, trace = work.run(statements, [
                "-e", "trace=openat", "-e",
                f"inject=openat:error=ESTALE:when={number(calls, at)}+{step}"])
            injected = sum("(INJECTED)" in line for line in trace)
            if injected < 2:
                problems.append(f"{label}: the injections hit {injected} opens")
            elif (status, out, err) != (0, missing, "") or work.state() != before:
                problems.append(f"{label}: expected {missing!r} as for no table, and nothing "
                                f"changed, got {out!r} {err!r}")
        finally:
            work.remove()
    return problems


# A lost lock before the name change: the script, the locks it holds (the database's, and the
# table file that ALTER and DROP TABLE lock), the last step that must come before the look at
# one of them, and the name change.
BEFORE_CHANGE = [
    (["USE d;", "ALTER TABLE t ADD c int;"], (LOCK, "d/t.csv"),
     r"^close\(\d+<[^>]*/\.t\.csv\.", r"^renameat2?\(", ("modify", "table", "t"), "database"),
    (["USE d;", "CREATE TABLE u (a int, b int);"], (LOCK,), r"^close\(\d+<[^>]*/\.u\.csv\.",
     r"^(renameat2?|linkat)\(", ("create", "table", "u"), "database"),
    (["USE d;", "DROP TABLE t;"], (LOCK, "d/t.csv"), r"^flock\(\d+<[^>]*/t\.csv>",
     r"^unlinkat\(", ("drop", "table", "t"), "database"),
    (["DROP DATABASE d;"], (LOCK,), r'^newfstatat\(AT_FDCWD<[^>]*>, "\.d\.csvdb-lock"',
     r"^unlinkat\(",
     ("drop", "database", "d"), "database"),
    (["CREATE DATABASE e;"], (NAMES_LOCK,),
     r"^flock\(\d+<[^>]*/" + re.escape(NAMES_LOCK) + ">",
     r'^(mkdirat\(|openat\([^,]*, "[^"]*\.e\.csvdb-lock[^"]*", [^)]*O_CREAT)',
     ("create", "database", "e"), "names"),
]


def lock_lost_before_change(binary):
    """EBADFD (GlusterFS's answer for a lock it lost) at the look at the held lock just before
    the name change: the statement fails with its line and changes nothing."""
    problems = []
    fixture = {"d/t.csv": TABLE, LOCK: b"", NAMES_LOCK: b""}
    for statements, locks, prepared, change, (action, kind, name), which in BEFORE_CHANGE:
        label = f"{statements[-1]} with its lock lost before its name change"
        work = Work(binary, fixture)
        try:
            calls, opened = work.calls(statements)
            ready = first(calls, prepared, opened)
            changed = None if ready is None else first(calls, change, ready)
            held = "|".join(path_of(work.start, lock) for lock in locks)
            look = rf"^({'|'.join(LOOKS)})\(\d+({held}), (\"\"|\{{)"
            looks = [] if changed is None else [
                k for k in range(ready, changed) if re.search(look, calls[k][1])]
            if not looks:
                problems.append(f"{label}: no look at {' or '.join(locks)} between "
                                f"/{prepared}/ and the name change")
                continue
            work.rebuild(fixture)
            before = work.state()
            status, out, err, trace = work.run(statements, inject(calls, looks[-1], "EBADFD"))
            reason = "File descriptor in bad state"
            lines = [csvdb.failed(action, kind, name, reason),
                     csvdb.failed_for_lock(action, kind, name, locks[0], reason, which)]
            preamble = out[:1] if statements[0].startswith("USE") else []
            if not hit(trace):
                problems.append(f"{label}: the injection hit nothing")
            elif (status, err, len(out)) != (0, "", len(preamble) + 2) or \
                    out[len(preamble)] not in lines or out[-1] != csvdb.ALL_DONE:
                problems.append(f"{label}: expected one of {lines!r}, got {out!r} {err!r}")
            if work.state() != before:
                problems.append(f"{label}: it changed the start folder")
        finally:
            work.remove()
    return problems


def drop_lock_lost_before_rmdir(binary):
    """EBADFD at the look at a drop's lock under the names lock, once the tables are gone and
    before the folder's rmdir: the folder keeps its name, emptied, and so does the lock file,
    and the drop answers with the error line, since what it removed is gone."""
    fixture = {"d/t.csv": TABLE, LOCK: b"", NAMES_LOCK: b""}
    work = Work(binary, fixture)
    try:
        calls, opened = work.calls(["DROP DATABASE d;"])
        emptied = first(calls, r'^unlinkat\(\d+<[^>]*/d>, "t\.csv"', opened)
        names = None if emptied is None else first(
            calls, r"^flock\(\d+" + path_of(work.start, NAMES_LOCK), emptied)
        rmdir = None if names is None else first(calls, r'^unlinkat\(.*"d", AT_REMOVEDIR', names)
        look = rf"^({'|'.join(LOOKS)})\(\d+{path_of(work.start, LOCK)}, (\"\"|\{{)"
        looks = [] if rmdir is None else [
            k for k in range(names, rmdir) if re.search(look, calls[k][1])]
        if not looks:
            return ["DROP DATABASE d: no look at its lock between the names lock and the rmdir"]
        work.rebuild(fixture)
        status, out, err, trace = work.run(["DROP DATABASE d;"],
                                           inject(calls, looks[-1], "EBADFD"))
        expected = (0, [csvdb.ALL_DONE], csvdb.removal_failed("File descriptor in bad state"))
        left = {"d": os.path.isdir(os.path.join(work.start, "d")),
                LOCK: os.path.exists(os.path.join(work.start, LOCK))}
        if not hit(trace):
            return ["DROP DATABASE d with its lock lost before the rmdir: the injection hit nothing"]
        problems = []
        if (status, out, err.rstrip("\n")) != expected:
            problems.append(f"DROP DATABASE d with its lock lost before the rmdir: expected "
                            f"{expected!r}, got {(status, out, err)!r}")
        problems += [f"DROP DATABASE d with its lock lost before the rmdir removed {name}"
                     for name, there in left.items() if not there]
        return problems
    finally:
        work.remove()


def created_with_its_lock(binary):
    """CREATE DATABASE makes the folder and its lock file before the start folder's sync that
    comes before its line, so that a database reported made survives a crash with its lock."""
    work = Work(binary, {})
    try:
        calls, opened = work.calls(["CREATE DATABASE d;"])
        line = first(calls, r'^write\(1.*"Database d created', opened)
        if line is None:
            return ["CREATE DATABASE d did not answer created"]
        syncs = [k for k in range(opened, line)
                 if re.search(r"^fsync\(\d+" + path_of(work.start, "") + r"\)", calls[k][1])]
        made = {"the folder d": first(calls, r'^mkdirat?\(.*"d"', opened),
                "its lock file": first(calls, r'^openat\([^,]*, "[^"]*' + re.escape(LOCK) +
                                       r'[^"]*", [^)]*O_CREAT', opened)}
        return [f"CREATE DATABASE d made {what} after the start folder's last sync before its "
                f"line, or never" for what, k in made.items()
                if k is None or not syncs or k > syncs[-1]]
    finally:
        work.remove()


def no_free_inode(binary):
    """A start folder on a file system with no inode free: SELECT, DROP TABLE and DROP DATABASE
    of a database made by hand, whose lock file cannot be made, fail with the database-lock line;
    once a file is removed they all work."""
    if os.geteuid() != 0:
        return None, "mounting a tmpfs needs root"
    mount = tempfile.mkdtemp(prefix="lkt-full-")
    try:
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=64,mode=0755",
                               "lkt-full", mount], capture_output=True)
        if made.returncode != 0:
            return None, f"a tmpfs cannot be mounted here: {made.stderr.decode().strip()}"
        try:
            return full_file_system(binary, mount), None
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        os.rmdir(mount)


def full_file_system(binary, start):
    script = os.path.join(os.path.dirname(start), f"{os.path.basename(start)}.sql")

    def run(statements):
        with open(script, "w") as f:
            f.write("".join(s + "\n" for s in statements))
        try:
            done = subprocess.run([binary, script], cwd=start, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=HANG)
        finally:
            os.unlink(script)
        return done.stdout.decode().splitlines(), done.stderr.decode()

    # A database made by csvdb first, so that the start folder has its names lock, as it has
    # once any database was made; then one made by hand, which has no lock file.
    problems = []
    made = run(["CREATE DATABASE other;"])
    if made[0] != [csvdb.database_created("other"), csvdb.ALL_DONE]:
        return [f"CREATE DATABASE other on the tmpfs: {made!r}"]
    build(start, {"d/t.csv": TABLE})
    fillers = 0
    try:
        while True:
            open(os.path.join(start, f"filler{fillers}"), "x").close()
            fillers += 1
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    statements = ["USE d;", "SELECT * FROM t;", "DROP TABLE t;", "DROP DATABASE d;"]
    full = "No space left on device"
    expected = ["Using Database d", csvdb.failed_for_lock("select", "table", "t", LOCK, full),
                csvdb.failed_for_lock("drop", "table", "t", LOCK, full),
                csvdb.failed_for_lock("drop", "database", "d", LOCK, full), csvdb.ALL_DONE]
    before = snapshot(start)
    out, err = run(statements)
    if (out, err) != (expected, "") or snapshot(start) != before:
        problems.append(f"with no inode free: expected {expected!r} and nothing changed, got "
                        f"{out!r} {err!r}")
    os.unlink(os.path.join(start, "filler0"))
    expected = ["Using Database d", csvdb.columns(["a", "b"], ["int", "int"]),
                csvdb.table_deleted("t"), csvdb.database_deleted("d"), csvdb.ALL_DONE]
    out, err = run(statements)
    if (out, err) != (expected, "") or os.path.exists(os.path.join(start, "d")):
        problems.append(f"once a file was removed: expected {expected!r}, got {out!r} {err!r}")
    return problems


SCENARIOS = [created_with_its_lock, lock_file_unusable, lock_calls_refused,
             stale_open_then_lock_refused, stale_after_change,
             stale_twice_before_change, lock_lost_before_change, drop_lock_lost_before_rmdir]


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    os.umask(0o022)

    def free_inode_check():
        problems, reason = no_free_inode(binary)
        if reason:
            raise csvdb.CannotRun(reason)
        return problems

    return csvdb.run_checks([(scenario.__name__, lambda scenario=scenario: scenario(binary))
                             for scenario in SCENARIOS] + [("no_free_inode", free_inode_check)])


if __name__ == "__main__":
    sys.exit(main())
