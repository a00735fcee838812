"""What the Python tests of csvdb share: their command line, the probe that tells whether strace
can trace here, what csvdb names its scratch files, every line csvdb prints that a test builds
rather than reads from a case file, and a snapshot of a folder to compare runs by."""
import errno
import os
import re
import shutil
import subprocess
import sys

# The exit status that CTest counts as skipped.
SKIPPED = 77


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
