#!/usr/bin/env python3
"""A statement hung on a CephFS client cut off from the servers ends, once the client's FUSE
connection is aborted, with its failure and no false success.

Usage: cut_off_remedy.py CSVDB BED, run on client c1 of the test bed in the folder BED
(tests/cephfs/bed.sh). A cut-off client's statements wait for the servers for ever; what a user
can do is abort the client's FUSE connection (/sys/fs/fuse/connections/N/abort), and this test
does that as the README says. In a start folder on the file system, csvdb processes on client c2
each acknowledge a statement; then c2 is cut off, and each process gets one statement of its
kind (ALTER, CREATE TABLE, DROP TABLE, CREATE DATABASE, DROP DATABASE). Once each of them is
seen waiting in a system call (or has answered), the connection is aborted in c2's
mount namespace. Then:
- no statement answers with its success, before the abort or after it;
- each answers with its failure line within 60 seconds, and its process ends;
- c2, joined again and mounted anew, and c1 see the same start folder, which holds every change
  acknowledged before the cut, and of each failed statement either its whole change or none.
Prints one line per failure; exits 1 if there is one.
"""
import os
import queue
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Set before the bed's session is imported, which reads it.
os.environ["CSVDB_BED"] = os.path.join(HERE, "bed.sh")
import csvdb_test as csvdb  # noqa: E402
from glusterfs.faults import c2_view, cut_off, failure_reason  # noqa: E402
from glusterfs.session import BED, FENCE, Session, on  # noqa: E402
from storage.held_process import POLL, call_in  # noqa: E402

ANSWER_SECONDS = 60
TWO_COLUMNS = "a,b\nint,int\n"
NEW_TABLE = "a,b\nint,char(1)\n"
# What an aborted connection answers: the call under way, and every call after it.
ABORTED = ("Software caused connection abort", "Transport endpoint is not connected")

# Each kind: the statement acknowledged before the cut, the one sent while cut off, and the
# failure line's action, kind and name.
KINDS = {
    "alter": ("ALTER TABLE t ADD c0 int;", "ALTER TABLE t ADD x int;", ("modify", "table", "t")),
    "create table": ("SELECT * FROM v;", "CREATE TABLE u (a int, b char(1));",
                     ("create", "table", "u")),
    "drop table": ("SELECT * FROM v;", "DROP TABLE v;", ("drop", "table", "v")),
    "create database": ("CREATE DATABASE d0;", "CREATE DATABASE e;",
                        ("create", "database", "e")),
    "drop database": ("CREATE DATABASE d1;", "DROP DATABASE d;", ("drop", "database", "d")),
}
BEFORE = {
    "alter": [csvdb.table_modified("t")],
    "create table": ["a int | b int"],
    "drop table": ["a int | b int"],
    "create database": [csvdb.database_created("d0")],
    "drop database": [csvdb.database_created("d1")],
}

# The remedy, run in the client's mount namespace: the connection's number is the minor number
# of the mount's device, read from the mount table (a stat of the mount point may itself wait
# on a cut-off client); the connections folder is FUSE's control file system, mounted there
# where it is not yet.
ABORT = r"""
set -e
minor=$(awk -v mnt="$1" '$5 == mnt { for (i = 7; $i != "-"; i++) {}
  if ($(i + 1) ~ /^fuse/) { split($3, dev, ":"); print dev[2] } }' /proc/self/mountinfo)
[ -n "$minor" ] || { echo "no FUSE mount at $1" >&2; exit 1; }
[ -d /sys/fs/fuse/connections/$minor ] ||
  mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null || true
echo 1 > /sys/fs/fuse/connections/$minor/abort
"""


def waits_in_call(pid):
    """Tells whether the process sleeps in a system call other than a read of its input: cut
    off, one on the file system waits there for ever, in a request to FUSE or behind another
    one's hold on a folder or file."""
    name, arguments = call_in(pid)
    if name == "read" and arguments[0] == 0:
        return False
    try:
        with open(f"/proc/{pid}/syscall") as f:
            in_call = f.read().split()[0].isdigit()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return False
    return in_call and state in ("S", "D")


def send(session, statement):
    session.proc.stdin.write(f"{statement}\n{FENCE}\n")
    session.proc.stdin.flush()


def answered(session):
    """The lines of the statement sent, once its fence line has come; else None."""
    return session.pending if session.pending and session.pending[-1] is FENCE else None


def take(session, seconds):
    """Reads what the session printed within `seconds`, up to the fence; the lines, or None."""
    deadline = time.monotonic() + seconds
    while not answered(session):
        try:
            line = session.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if line is None:
            return None
        session.pending.append(FENCE if line == "Invalid input" else line)
    return session.pending[:-1]


def poll(session):
    """Moves what the session has printed so far into its pending lines; tells whether csvdb
    has ended."""
    while not session.lines.empty() and not answered(session):
        line = session.lines.get_nowait()
        if line is None:
            session.lines.put(None)  # for take() to find
            return True
        session.pending.append(FENCE if line == "Invalid input" else line)
    return False


def bed(command, machine, folder):
    subprocess.run(["bash", BED, command, machine, folder], check=True)


def is_failure(lines, action, kind, name):
    """Whether `lines` are the statement's own failure for the aborted connection."""
    if len(lines) != 1:
        return False
    if failure_reason(lines[0], action, kind, name) in ABORTED:
        return True
    return (action, kind) == ("drop", "database") and lines[0] in [
        csvdb.removal_failed(reason) for reason in ABORTED]


def end_state_problems(tree):
    """What the start folder holds, against what was acknowledged: each failed statement's
    change whole or not at all."""
    problems = []
    expected = {"t.csv", "d0", "d1"}
    acknowledged = "a,b,c0\nint,int,int\n".encode()
    if tree.get("t.csv", ())[:2] not in [("file", acknowledged),
                                         ("file", "a,b,c0,x\nint,int,int,int\n".encode())]:
        problems.append(f"t.csv is neither as the ALTER acknowledged made it nor as the next: "
                        f"{tree.get('t.csv')}")
    for database in ("d0", "d1"):
        if tree.get(database, ("",))[0] != "folder":
            problems.append(f"database {database}, acknowledged, is gone")
    for path, whole in (("u.csv", ("file", NEW_TABLE.encode())),
                        ("v.csv", ("file", TWO_COLUMNS.encode())), ("e", ("folder",))):
        entry = tree.get(path)
        if entry is not None:
            expected.add(path)
            if entry[:len(whole)] != whole:
                problems.append(f"{path} is not whole: {entry}")
    # A DROP DATABASE that fails part way leaves its folder with some of its tables.
    if "d" in tree:
        expected.add("d")
        if "d/z.csv" in tree:
            expected.add("d/z.csv")
            if tree["d/z.csv"][:2] != ("file", TWO_COLUMNS.encode()):
                problems.append(f"d/z.csv is not whole: {tree['d/z.csv']}")
    elif any(path.startswith("d/") for path in tree):
        problems.append("d's tables are there without d")
    for path in sorted(set(tree) - expected):
        name = os.path.basename(path)
        if csvdb.is_database_lock(name):
            continue
        # A statement cut off may leave its scratch file, as a crash can: of t, u or a drop.
        if csvdb.is_scratch(name) and name.startswith((".t.csv.", ".u.csv.", ".csvdb.")):
            continue
        problems.append(f"left behind: {path}")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary, bed_folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    mount = os.path.join(bed_folder, "mnt")
    start = os.path.join(mount, "cut_off_remedy")
    os.mkdir(start)
    for table in ("t", "v", "d/z"):
        os.makedirs(os.path.dirname(os.path.join(start, table)), exist_ok=True)
        with open(os.path.join(start, f"{table}.csv"), "w") as f:
            f.write(TWO_COLUMNS)
    problems = []
    sessions = {}
    for kind, (before, _, _) in KINDS.items():
        session = Session(on("c2", bed_folder), binary, start)
        session.pending = []
        sessions[kind] = session
        lines = session.answer(before, ANSWER_SECONDS)
        if lines != BEFORE[kind]:
            problems.append(f"{kind}: {before!r} printed {lines} before the cut")
    bed("cut", "c2", bed_folder)
    try:
        for kind, (_, statement, _) in KINDS.items():
            send(sessions[kind], statement)
        # Cut off, each statement either waits for ever in a FUSE request or has answered.
        deadline = time.monotonic() + csvdb.HANG
        waiting = set()
        while len(waiting) < len(KINDS) and time.monotonic() < deadline:
            for kind, session in sessions.items():
                if poll(session) or answered(session) or waits_in_call(session.proc.pid):
                    waiting.add(kind)
            time.sleep(POLL)
        for kind in set(KINDS) - waiting:
            problems.append(f"{kind}: neither answered nor waited in a call within {csvdb.HANG} s")
        for kind, session in sessions.items():
            lines = answered(session)
            if lines:
                problems.append(f"{kind}: answered {lines[:-1]} while cut off, before the abort")
        aborted = subprocess.run(on("c2", bed_folder) + ["bash", "-c", ABORT, "abort", mount],
                                 capture_output=True, text=True)
        if aborted.returncode != 0:
            problems.append(f"the abort failed: {aborted.stderr.strip()}")
        for kind, session in sessions.items():
            action, object_kind, name = KINDS[kind][2]
            lines = take(session, ANSWER_SECONDS)
            if lines is None:
                problems.append(f"{kind}: no answer within {ANSWER_SECONDS} s of the abort")
            elif not is_failure(lines, action, object_kind, name):
                problems.append(f"{kind}: {KINDS[kind][1]!r} printed {lines}, not its failure "
                                f"for the aborted connection")
            try:
                session.proc.stdin.close()
            except OSError:
                pass
            try:
                session.proc.wait(timeout=ANSWER_SECONDS)
            except subprocess.TimeoutExpired:
                problems.append(f"{kind}: csvdb did not end within {ANSWER_SECONDS} s")
                session.proc.kill()
    finally:
        bed("join", "c2", bed_folder)
    if cut_off("c2", bed_folder):
        problems.append("c2 is still cut off after its join")
    bed("mount", "c2", bed_folder)
    mine = csvdb.snapshot(start)
    theirs = c2_view(bed_folder, start)
    if mine != theirs:
        differ = sorted(p for p in set(mine) | set(theirs) if mine.get(p) != theirs.get(p))
        problems.append(f"c1 and c2 see the start folder differently: {differ[:5]}")
    problems += end_state_problems(mine)
    for problem in problems:
        print(f"FAIL cut_off_remedy: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
