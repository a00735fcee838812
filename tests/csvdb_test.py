"""What the Python tests of csvdb share: their command line, the probe that tells whether strace
can trace here, strace started as every test starts it and the calls read from its output, the
start folder built from a fixture, the run of a test's named checks, what csvdb names its
scratch files, every line csvdb prints that a test builds rather than reads from a case file,
and a snapshot of a folder to compare runs by, with the tables it holds.

CTest gives every Python test PYTHONPATH=tests, where this module is (tests/CMakeLists.txt)."""
import errno
import os
import re
import shutil
import subprocess
import sys
import threading
import traceback
from dataclasses import dataclass, field

# The exit status that CTest counts as skipped.
SKIPPED = 77
# How long a run of csvdb, traced or not, or a wait for an event a test looks for, may take
# before the test calls it a hang: far above any run's need on a slow and busy machine, it only
# turns a csvdb that hangs into a failure instead of a hung run, and times nothing.
HANG = 180


def usage_of(doc):
    """The usage line of a test, the second paragraph of its module's docstring."""
    return doc.split("\n\n")[1]


def binary_or_exit(argv, doc, needs_strace=True):
    """Returns the csvdb binary that `argv` names, as an absolute path, or ends the test: with
    the usage of `doc` when it names none; skipped where it needs strace and strace cannot
    trace here."""
    if len(argv) != 2:
        print(usage_of(doc), file=sys.stderr)
        sys.exit(2)
    if needs_strace and not strace_injects():
        print("skipped: strace cannot trace and inject faults here")
        sys.exit(SKIPPED)
    return os.path.abspath(argv[1])


def reported(failures):
    """Prints each failure on a line of its own; returns the test's exit status, 1 on any."""
    for failure in failures:
        print(failure)
    return 1 if failures else 0


class CannotRun(Exception):
    """Raised by a check that cannot run here, with the reason; run_checks shows it skipped."""


def run_checks(checks, skipped=(), parallel=False):
    """Runs each check of `checks`, (name, function returning its problems), one after the
    other, or with `parallel` each in a thread of its own at once; a check that raises
    CannotRun is skipped, and one that raises anything else has failed with the traceback.
    Prints each problem as "FAIL NAME: PROBLEM", or as it is where it begins with two spaces (a
    detail of the one before), then "skipped: NAME: REASON" for each check skipped, those of
    `skipped`, (name, reason), among them. Returns the test's exit status: 1 on any failure,
    else SKIPPED where a check was skipped, else 0."""
    skipped = list(skipped)
    results = [["the check did not finish"] for _ in checks]

    def run(index):
        name, check = checks[index]
        try:
            results[index] = check()
        except CannotRun as reason:
            results[index] = []
            skipped.append((name, str(reason)))
        except Exception:  # noqa: BLE001 -- reported as the check's failure
            results[index] = [traceback.format_exc()]

    if parallel:
        threads = [threading.Thread(target=run, args=(index,)) for index in range(len(checks))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        for index in range(len(checks)):
            run(index)
    failures = [problem if problem.startswith("  ") else f"FAIL {name}: {problem}"
                for (name, _), problems in zip(checks, results) for problem in problems]
    status = reported(failures)
    for name, reason in skipped:
        print(f"skipped: {name}: {reason}")
    return status or (SKIPPED if skipped else 0)


# A fixture, what a test's start folder holds before csvdb runs: a map of paths below the folder
# to what is there: FOLDER, text (str or bytes) for a file, a File for a file with the access
# given, or a HardLink for a second name of another file of the fixture.
FOLDER = None


@dataclass
class File:
    text: str
    mode: int = 0o644
    owner: tuple = None  # (uid, gid), or None for the test's own
    attributes: dict = field(default_factory=dict)  # extended attribute name -> value


class HardLink(str):
    """A fixture file that is a second name of another: its text is that file's."""

    def __new__(cls, target, text):
        link = super().__new__(cls, text)
        link.target = target
        return link


def build(folder, fixture):
    """Makes `folder`, where it is not there yet, and the fixture in it, the folders above each
    path as they are needed; in the order of the paths, every second name last."""
    os.makedirs(folder, exist_ok=True)
    entries = sorted(fixture.items(), key=lambda item: (isinstance(item[1], HardLink), item[0]))
    for path, entry in entries:
        full = os.path.join(folder, path)
        if entry is FOLDER:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(entry, HardLink):
            os.link(os.path.join(folder, entry.target), full)
            continue
        text = entry.text if isinstance(entry, File) else entry
        with open(full, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        if isinstance(entry, File):
            if entry.owner:
                os.chown(full, *entry.owner)
            for name, value in sorted(entry.attributes.items()):
                os.setxattr(full, name, value)
            os.chmod(full, entry.mode)


def strace_command(trace, options=(), pids=False, held=False):
    """strace as every test starts it, to be followed by the command it runs: quiet, writing the
    calls to the file `trace`, with the options `options` ("-e", "trace=..." and the like).
    With `pids` (-f, which also follows children; csvdb makes none) each line begins with the
    process's id. With `held`, the traced process is the test's own child, whose status is its
    own (-D), and strace may be ended, which lets it go on (-I1): see
    storage/held_process.start_held. Leak checking is itself a tracer, so it is off."""
    command = ["strace"] + (["-D", "-I1"] if held else []) + (["-f"] if pids else [])
    return command + ["-qq", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0"] + list(options)


def run_traced(command, trace, options=(), cwd=None, pids=False, input=None):
    """Runs `command` under strace (strace_command) in the folder `cwd`, standard input empty
    (/dev/null) or the bytes `input`; returns the CompletedProcess, its output as bytes. Raises
    subprocess.TimeoutExpired, csvdb killed, once it has run for HANG seconds."""
    stdin = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    return subprocess.run(strace_command(trace, options, pids) + list(command), cwd=cwd,
                          capture_output=True, timeout=HANG, **stdin)


# A line of strace's output that shows a call: its name, after the process's id with -f.
TRACED_CALL = re.compile(r"(?:\d+\s+)?(\w+)\(")


def call_name(line):
    """The name of the call that a line of strace's output shows, or None for another line (a
    signal, an exit)."""
    match = TRACED_CALL.match(line)
    return match[1] if match else None


def call_lines(lines, call):
    """The lines of strace's output `lines` that show a `call`, in order."""
    return [line for line in lines if call_name(line) == call]


def occurrence(lines, call, holds=None, after=0):
    """The number that strace's `when=` gives the first `call`, at or after the line `after` of
    strace's output `lines`, whose line holds `holds`: a text in it, a test of the line, or with
    None any; None where there is no such call."""
    if holds is None or isinstance(holds, str):
        text = holds or ""
        holds = lambda line: text in line  # noqa: E731
    number = 0
    for index, line in enumerate(lines):
        if call_name(line) == call:
            number += 1
            if index >= after and holds(line):
                return number
    return None


def nth_call(lines, call, number):
    """The index in strace's output `lines` of the call that `when={number}` names among those
    of `call`, or None where fewer were made."""
    found = [index for index, line in enumerate(lines) if call_name(line) == call]
    return found[number - 1] if len(found) >= number else None


# A coverage build's runtime writes the counts of what a process ran as it ends, each object's
# into a file of its own, NAME.gcda: its calls on them are not csvdb's, and it tells on standard
# error, one line a file, where it cannot open them (every open of the process failing).
COUNTS_FILE = ".gcda"
COUNTS_UNOPENED = re.compile(r"^profiling:[^\n]*\.gcda:Cannot open\n", re.MULTILINE)


def on_counts_file(line):
    """Tells whether a line of strace's output, its descriptors' paths given (-y), shows a call of
    the coverage runtime on its files."""
    return re.search(r"\.gcda[\">]", line) is not None


def without_counts_unopened(stderr):
    """Standard error less the coverage runtime's lines on files it could not open."""
    return COUNTS_UNOPENED.sub("", stderr)


def strace_injects():
    """Tells whether strace can trace and inject faults here. Where it cannot (not installed, or
    no ptrace in a container) a test under strace is skipped, which is no failure of csvdb."""
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "inject=?fsync:error=EIO",
                            "true"], capture_output=True, stdin=subprocess.DEVNULL)
    return probe.returncode == 0


# A scratch file: "." and the table file's name, or "csvdb" where that is too long, then "." and
# six letters and digits. It never ends in ".csv", so a table is never one.
SCRATCH = re.compile(r"\.(.+\.csv|csvdb)\.[0-9A-Za-z]{6}")


def is_scratch(name):
    """Tells whether the entry `name` is one of csvdb's scratch files."""
    return SCRATCH.fullmatch(name) is not None


def holds_scratch(path):
    """Tells whether any component of the relative `path` is a scratch file."""
    return any(is_scratch(part) for part in path.split(os.sep))


def is_database_lock(name):
    """Tells whether the entry `name` is a database's lock file, ".NAME.csvdb-lock" or
    ".csvdb-lock", or the start folder's names lock ".csvdb-lock-names"; a statement racing a drop
    may leave a database's beside no database."""
    return name.startswith(".") and ".csvdb-lock" in name


# The lines csvdb prints. Each failure is "!Failed to ACTION KIND NAME because REASON."
ALL_DONE = "All Done."
ALREADY_EXISTS = "it already exists"
DOES_NOT_EXIST = "it does not exist"
LOCKED = "it is locked by another process"
NO_SUCH_FOLDER = "No such file or directory"


def failed(action, kind, name, reason):
    return f"!Failed to {action} {kind} {name} because {reason}."


def failed_for_lock(action, kind, name, lock, reason, which="database"):
    """The failure of a statement that cannot hold the lock file `lock`: a database's lock, or
    with `which` "names", the start folder's names lock."""
    return f"!Failed to {action} {kind} {name} because of the {which} lock {lock}: {reason}."


def failure_start(action, kind, name):
    """A failure line up to its reason."""
    return f"!Failed to {action} {kind} {name} because "


def database_created(name):
    return f"Database {name} created."


def database_deleted(name):
    return f"Database {name} deleted."


def using_database(name):
    return f"Using Database {name}"


def table_created(name):
    return f"Table {name} created."


def table_deleted(name):
    return f"Table {name} deleted."


def table_modified(name):
    return f"Table {name} modified."


def columns(names, types):
    """SELECT's line for a table of these column names and types."""
    return " | ".join(f"{name} {type_}" for name, type_ in zip(names, types))


def output_lost(reason):
    return f"Error: could not write standard output: {reason}"


def script_unopened(path):
    return f"Error: could not open file {path}"


def script_unread(path, reason):
    return f"Error: could not read file {path}: {reason}"


def removal_failed(reason):
    return f"Error deleting folder: {reason}"


def attributes(path):
    """The extended attributes of `path` itself, ACLs included, as sorted (name, value) pairs;
    none where its file system keeps none."""
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return ()
        raise
    return tuple(sorted((name, os.getxattr(path, name, follow_symlinks=False)) for name in names))


def snapshot(folder):
    """Maps each path below `folder` to ("link", target), ("folder", access) or ("file", bytes,
    access), where access is (permission bits, owner, group, extended attributes)."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            if os.path.islink(full):
                state[rel] = ("link", os.readlink(full))
                continue
            access = (st.st_mode & 0o7777, st.st_uid, st.st_gid, attributes(full))
            if os.path.isdir(full):
                state[rel] = ("folder",) + access
            else:
                with open(full, "rb") as f:
                    state[rel] = ("file", f.read()) + access
    return state


def tables(state):
    """The tables of a snapshot of a start folder, {"": {TABLE: text}, DATABASE: {TABLE: text}}
    (a database is a folder in the start folder, a table a file NAME.csv there or in a
    database, neither a scratch file), and the sorted paths of the other entries of the start
    folder and of its databases."""
    found = {"": {}}
    other = []
    for path in sorted(state):
        kind = state[path][0]
        folder, _, name = path.rpartition(os.sep)
        if folder not in found:
            continue
        if is_scratch(name):
            other.append(path)
        elif not folder and kind == "folder":
            found[name] = {}
        elif kind == "file" and name.endswith(".csv"):
            found[folder][name[:-len(".csv")]] = state[path][1].decode(errors="replace")
        else:
            other.append(path)
    return found, other
