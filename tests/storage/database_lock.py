#!/usr/bin/env python3
"""A database's lock between csvdb processes: DROP DATABASE is one step for every other
statement, a lock wait ends at the statement's budget or at a stop signal, and a folder or file
that another machine removed (ESTALE) starts a statement over once.

Usage: database_lock.py CSVDB

Each scenario is held and released on events only: a process is stopped by strace at a chosen
system call (it shows as a tracing stop), or is seen waiting for a lock (sleeping between its
tries), or has ended. Prints each failing scenario with what was printed and what is on disk;
exits 1 on any failure, 77 (skipped) when strace or util-linux flock is missing.
"""
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import csvdb_test as csvdb
from csvdb_test import HANG, SKIPPED, binary_or_exit, build, snapshot
from held_process import let_go, start_held

# The sleeps between a lock's tries, by machine: nanosleep and clock_nanosleep.
SLEEPS = {"x86_64": {35, 230}, "aarch64": {101, 115}}
TABLE = b"a,b\nint,int\n"


class Csvdb:
    """A csvdb process on `script`, run in `start`, perhaps under strace with `injections`."""

    def __init__(self, binary, start, statements, injections=()):
        self.binary = binary
        script = os.path.join(os.path.dirname(start), f"script{id(self)}.sql")
        with open(script, "w") as f:
            f.write("".join(s + "\n" for s in statements))
        command = [binary, script]
        # strace writes when the process enters its stop, which is what held() waits for: the
        # process state alone cannot tell that stop from strace's own stops at every call.
        self.trace = script + ".trace"
        if injections:
            command = csvdb.strace_command(
                self.trace, [a for i in injections for a in ("-e", "inject=" + i)],
                pids=True) + command
        self.popen = subprocess.Popen(command, cwd=start, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.traced = bool(injections)

    def pid(self):
        """The csvdb process itself, or None while strace has not started it yet."""
        if not self.traced:
            return self.popen.pid
        try:
            with open(f"/proc/{self.popen.pid}/task/{self.popen.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        for child in children:
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == self.binary.encode():
                        return int(child)
            except OSError:
                continue
        return None

    def state(self):
        """(process state, system call number), or None once the process is gone."""
        pid = self.pid()
        if pid is None:
            return ("starting", -1) if self.popen.poll() is None else None
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
            with open(f"/proc/{pid}/syscall") as f:
                number = f.read().split()[0]
        except (OSError, IndexError):
            return None
        if state == "Z":
            return None
        return state, int(number) if number.lstrip("-").isdigit() else -1

    def wait_for(self, event):
        """Waits until `event(state)` holds or the process ended; returns which."""
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline:
            now = self.state()
            if now is None:
                return "ended"
            if event(now):
                return "seen"
            time.sleep(0.002)
        raise AssertionError("no event within the liveness bound")

    def held(self, times=1):
        """Waits until the process entered its `times`-th stop, or ended."""
        def stopped(_):
            try:
                with open(self.trace) as f:
                    return f.read().count("--- stopped by SIGSTOP ---") >= times
            except OSError:
                return False
        return self.wait_for(stopped)

    def waiting_for_lock(self):
        sleeps = SLEEPS[platform.machine()]
        return self.wait_for(lambda now: now[0] == "S" and now[1] in sleeps)

    def release(self):
        pid = self.pid()
        if pid is not None:
            os.kill(pid, signal.SIGCONT)

    def signal(self, number):
        pid = self.pid()
        if pid is not None:
            os.kill(pid, number)

    def finish(self):
        """Returns (status, stdout lines, stderr) once the process ended."""
        out, err = self.popen.communicate(timeout=HANG)
        return self.popen.returncode, out.decode().splitlines(), err.decode()


def held_at(binary, start, label, statements, held):
    """csvdb running `statements` in `start`, held by strace at `held`, (call, "enter" or
    "exit", its number among the calls of its kind): held_process.start_held. Returns the
    Process and None, or None and the problem where it ended or hung first."""
    # A name of its own, so that no trace of an earlier run seems to show it held.
    fd, script = tempfile.mkstemp(suffix=".sql", prefix=label, dir=os.path.dirname(start))
    with open(fd, "w") as f:
        f.write("".join(s + "\n" for s in statements))
    process, problem = start_held(label, [binary, script], start, script + ".trace", held)
    if problem:
        let_go(process)
        process.wait()
        return None, problem
    return process, None


def finished(process):
    """Lets the held process go; returns (status, stdout lines, stderr) once it has ended."""
    let_go(process)
    status = process.wait()
    return status, process.lines, process.stderr.decode()


def traced_alone(binary, fixture, statements, calls):
    """The lines of strace's output, tracing `calls`, of a run alone on the fixture."""
    work = tempfile.mkdtemp(prefix="csvdb-dblock-")
    try:
        start = os.path.join(work, "start")
        build(start, fixture)
        script = os.path.join(work, "s.sql")
        with open(script, "w") as f:
            f.write("".join(s + "\n" for s in statements))
        trace = os.path.join(work, "trace")
        csvdb.run_traced([binary, script], trace, ["-e", "trace=" + calls], start, pids=True)
        with open(trace) as f:
            return f.read().splitlines()
    finally:
        shutil.rmtree(work)


def occurrence(binary, fixture, statements, call, text):
    """The number of the first `call` whose line holds `text`, in a run alone on the fixture."""
    return csvdb.occurrence(traced_alone(binary, fixture, statements, call), call, text)


def hold_lock(path, mode):
    """Starts util-linux flock holding `path` in `mode` ("-s" or "-x") until it is killed."""
    holder = subprocess.Popen(["flock", mode, path, "sleep", str(HANG)],
                              start_new_session=True, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + HANG
    probe_mode = "-x" if mode == "-s" else "-s"
    while time.monotonic() < deadline:
        probe = subprocess.run(["flock", "-n", probe_mode, path, "true"])
        if probe.returncode != 0:
            return holder
        time.sleep(0.01)
    raise AssertionError("flock never held the lock")


def alter_against_failing_drop(binary, start):
    """B's ALTER is held after it read the table; A's DROP DATABASE then fails part way, and C
    makes a new table of the same name. B's ALTER must land before the drop, or fail, and never
    put the dropped table back over C's."""
    fixture = {"d/t.csv": TABLE, "d/u.csv": TABLE}
    build(start, fixture)
    alter = ["USE d;", "ALTER TABLE t ADD c int;"]
    scratch = occurrence(binary, fixture, alter, "openat", ".t.csv.")
    b, problem = held_at(binary, start, "B", alter, ("openat", "exit", scratch))
    if problem:
        return [f"B never stopped after reading t.csv: {problem}"], {}
    # The drop removes t.csv, then fails on u.csv.
    removal = occurrence(binary, fixture, ["DROP DATABASE d;"], "unlinkat", '"u.csv"')
    a = Csvdb(binary, start, ["DROP DATABASE d;"],
              [f"unlinkat:error=EPERM:when={removal}"])
    if a.waiting_for_lock() == "seen":
        let_go(b)
    a_result = a.finish()
    c = Csvdb(binary, start, ["USE d;", "CREATE TABLE t (x int, y int);", "SELECT * FROM t;"])
    c_result = c.finish()
    b_result = finished(b)
    problems = []
    created = "Table t created." in c_result[1]
    table = snapshot(start).get(os.path.join("d", "t.csv"))
    if created and (table is None or table[1] != b"x,y\nint,int\n"):
        problems.append(f"C's table t is gone or changed: {table!r}")
    if "Table t modified." in b_result[1] and created and a_result[2] == "":
        problems.append("B's ALTER was answered modified after a drop that succeeded")
    return problems, {"A": a_result, "B": b_result, "C": c_result}


def drop_seen_whole(binary, start):
    """A's DROP DATABASE is held after it removed one table; C's statements in the database come
    after the whole drop or before it, never in the middle."""
    fixture = {"d/t1.csv": TABLE, "d/t2.csv": TABLE}
    build(start, fixture)
    second = occurrence(binary, fixture, ["DROP DATABASE d;"], "unlinkat", "unlinkat(") + 1
    a, problem = held_at(binary, start, "A", ["DROP DATABASE d;"], ("unlinkat", "exit", second))
    if problem:
        return [f"A never stopped in its drop: {problem}"], {}
    c = Csvdb(binary, start, ["USE d;", "SELECT * FROM t1;", "SELECT * FROM t2;",
                              "CREATE TABLE t3 (a int, b int);"])
    c.waiting_for_lock()
    a_result, c_result = finished(a), c.finish()
    problems = []
    after = ["Using Database d", "!Failed to select table t1 because it does not exist.",
             "!Failed to select table t2 because it does not exist.",
             "!Failed to create table t3 because No such file or directory.", "All Done."]
    if a_result[1] != ["Database d deleted.", "All Done."]:
        problems.append("A's drop did not succeed")
    if c_result[1] != after:
        problems.append("C saw the database half dropped")
    if os.path.exists(os.path.join(start, "d")):
        problems.append("d is still there")
    return problems, {"A": a_result, "C": c_result}


def stop_ends_a_lock_wait(binary, start):
    """A stop signal during a lock wait ends it at once: the statement prints nothing, changes
    nothing, and csvdb ends as the signal would."""
    build(start, {"d/t.csv": TABLE, ".d.csvdb-lock": b""})
    problems, results = [], {}
    for mode, statements, stop in (
            ("-x", ["USE d;", "ALTER TABLE t ADD c int;"], signal.SIGTERM),
            ("-x", ["USE d;", "CREATE TABLE u (a int, b int);"], signal.SIGHUP),
            ("-x", ["USE d;", "DROP TABLE t;"], signal.SIGTERM),
            ("-x", ["USE d;", "SELECT * FROM t;"], signal.SIGINT),
            ("-s", ["DROP DATABASE d;"], signal.SIGINT)):
        holder = hold_lock(os.path.join(start, ".d.csvdb-lock"), mode)
        try:
            b = Csvdb(binary, start, statements)
            if b.waiting_for_lock() != "seen":
                problems.append(f"{statements[-1]} did not wait for the lock")
            b.signal(stop)
            result = b.finish()
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        results[statements[-1]] = result
        printed = ["Using Database d"] if statements[0].startswith("USE") else []
        if result[:2] != (-stop, printed):
            problems.append(f"{statements[-1]}: expected death by signal {stop} after "
                            f"{printed!r}")
    if snapshot(start).get(os.path.join("d", "t.csv"), (None, None))[1] != TABLE:
        problems.append("d/t.csv changed")
    if os.listdir(os.path.join(start, "d")) != ["t.csv"]:
        problems.append(f"d holds {sorted(os.listdir(os.path.join(start, 'd')))}")
    return problems, results


def locked_past_the_budget(binary, start):
    """A lock held for longer than a statement's budget: SELECT and DROP DATABASE say so."""
    build(start, {"d/t.csv": TABLE, ".d.csvdb-lock": b"", "e/t.csv": TABLE,
                  ".e.csvdb-lock": b""})
    holders = [hold_lock(os.path.join(start, ".d.csvdb-lock"), "-x"),
               hold_lock(os.path.join(start, ".e.csvdb-lock"), "-s")]
    try:
        select = Csvdb(binary, start, ["USE d;", "SELECT * FROM t;"])
        drop = Csvdb(binary, start, ["DROP DATABASE e;"])
        results = {"SELECT": select.finish(), "DROP": drop.finish()}
    finally:
        for holder in holders:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
    expected = {
        "SELECT": ["Using Database d",
                   "!Failed to select table t because it is locked by another process.",
                   "All Done."],
        "DROP": ["!Failed to drop database e because it is locked by another process.",
                 "All Done."],
    }
    problems = [f"{k}: expected {v!r}" for k, v in expected.items() if results[k][1] != v]
    if not os.path.exists(os.path.join(start, "e", "t.csv")):
        problems.append("the refused drop removed e/t.csv")
    return problems, results


OPENED = re.compile(r"(?:\d+\s+)?open(?:at)?\(.*\)\s+= (\d+)$")
CLOSED = re.compile(r"(?:\d+\s+)?close\((\d+)\)")


def kept_into_start_over(trace, lock):
    """The descriptors that a statement's first try opened, from its first open of the lock file
    `lock`, and still held when its start over opened that file again: a try that met ESTALE
    lets go of all it took, so that the next takes its locks again in their order."""
    held, started, failed = set(), False, False
    for line in trace:
        opens_lock = f'"{lock}"' in line and "open" in line
        if failed and opens_lock:
            return held
        started = started or opens_lock
        failed = failed or (started and "ESTALE" in line and "INJECTED" in line)
        opened, closed = OPENED.match(line), CLOSED.match(line)
        if started and opened and not failed:
            held.add(opened.group(1))
        if closed:
            held.discard(closed.group(1))
    return set()


def stale_starts_over(binary, start):
    """ESTALE from a file another machine replaced: the statement starts over once from its
    paths, holding nothing of its first try, and answers; met again, the table is missing.
    Exactly one line either way."""
    problems, results = [], {}
    cases = (
        ("SELECT * FROM t;", "openat", 't.csv"', ["a int | b int"], "once"),
        ("SELECT * FROM t;", "openat", 't.csv"', ["!Failed to select table t because it does not "
                                              "exist."], "always"),
        ("SELECT * FROM t;", "read", '"a,b', ["a int | b int"], "once"),
        # The read after the start over is the next; the script's own are not failed.
        ("SELECT * FROM t;", "read", '"a,b', ["!Failed to select table t because it does not "
                                            "exist."], "twice"),
        ("ALTER TABLE t ADD c int;", "renameat", "renameat(", ["Table t modified."], "once"),
        ("DROP TABLE t;", "unlinkat", "unlinkat(", ["Table t deleted."], "once"),
        ("DROP DATABASE d;", "openat", ".d.csvdb-lock", ["Database d deleted."], "once"),
        ("DROP DATABASE d;", "openat", ".d.csvdb-lock",
         ["!Failed to drop database d because it does not exist."], "always"),
    )
    for statement, call, text, lines, how in cases:
        statements = ["USE d;", statement]
        fixture = {"d/t.csv": TABLE}
        shutil.rmtree(start)
        build(start, fixture)
        n = occurrence(binary, fixture, statements, call, text)
        when = {"once": f"{n}", "twice": f"{n}..{n + 1}", "always": f"{n}+"}[how]
        process = Csvdb(binary, start, statements, [f"{call}:error=ESTALE:when={when}"])
        run = process.finish()
        results[f"{statement} ({how})"] = run
        # Every open answering ESTALE, the coverage runtime's of its counts files too.
        stderr = csvdb.without_counts_unopened(run[2]) if how == "always" else run[2]
        if run[1] != ["Using Database d"] + lines + ["All Done."] or stderr:
            problems.append(f"{statement} with ESTALE {how}: expected {lines!r}")
        if any(".t.csv." in p for p in snapshot(start)):
            problems.append(f"{statement} with ESTALE {how}: left a scratch file")
        with open(process.trace) as f:
            kept = kept_into_start_over(f.read().splitlines(), ".d.csvdb-lock")
        if kept:
            problems.append(f"{statement} with ESTALE {how}: started over holding {sorted(kept)}")
    return problems, results


def next_after(binary, fixture, statements, call, after):
    """The number that the first `call` after the first `after` will have, in a run alone on
    the fixture; it is the same call in a race that is the same up to `after`."""
    lines = traced_alone(binary, fixture, statements, f"{call},{after}")
    return len(csvdb.call_lines(lines[:csvdb.nth_call(lines, after, 1)], call)) + 1


def create_against_drop_and_create(binary, start):
    """CREATE finds its name taken by what it makes; between its looks another process removes
    the entry and makes it again. The answer is "created" or "it already exists", never the
    system's File exists."""
    problems, results = [], {}
    table = lambda path: open(path, "wb").write(TABLE)
    for statement, entry, make, remove, move in (
            ("CREATE DATABASE d;", "d", os.mkdir, os.rmdir, "mkdirat"),
            ("CREATE TABLE t (a int, b int);", "t.csv", table, os.unlink, "renameat2")):
        shutil.rmtree(start)
        os.mkdir(start)
        look = next_after(binary, {}, [statement], "newfstatat", move)
        path = os.path.join(start, entry)
        # The name is taken just before the move, freed just after it failed, and taken again
        # between the two looks at it that follow.
        steps = [(f"{move}:signal=SIGSTOP:when=1", remove),
                 (f"newfstatat:signal=SIGSTOP:when={look}", make)]
        if move == "renameat2":
            # The last open before the first write is the scratch file's.
            scratch = next_after(binary, {}, [statement], "openat", "write") - 1
            steps.insert(0, (f"openat:signal=SIGSTOP:when={scratch}", make))
        else:
            make(path)
        b = Csvdb(binary, start, [statement], [injection for injection, _ in steps])
        for count, (_, act) in enumerate(steps, 1):
            if b.held(count) != "seen":
                break
            act(path)
            b.release()
        result = b.finish()
        results[statement] = result
        what = statement.split(" ")[1].lower()
        name = statement.split(" ")[2].rstrip(";")
        answers = [f"{what.capitalize()} {name} created.",
                   f"!Failed to create {what} {name} because it already exists."]
        if len(result[1]) != 2 or result[1][0] not in answers:
            problems.append(f"{statement}: expected one of {answers!r}")
    return problems, results


def interrupted_without_a_stop(binary, start):
    """A call interrupted with no stop signal asked is a failure like any other: it has its
    line, and csvdb goes on."""
    statements = ["USE d;", "ALTER TABLE t ADD c int;"]
    fixture = {"d/t.csv": TABLE}
    build(start, fixture)
    folder = occurrence(binary, fixture, statements, "openat", '"d"')
    run = Csvdb(binary, start, statements, [f"openat:error=EINTR:when={folder}"]).finish()
    expected = ["Using Database d",
                "!Failed to modify table t because Interrupted system call.", "All Done."]
    problems = [] if run[:2] == (0, expected) else [f"expected {expected!r}"]
    return problems, {"ALTER": run}


def alter_of_a_changing_file(binary, start):
    """A table file edited in place while ALTER reads it, longer or shorter than the size ALTER
    saw: ALTER writes nothing back and says so."""
    problems, results = [], {}
    statements = ["ALTER TABLE t ADD c int;"]
    fixture = {"t.csv": TABLE + b"x,y\n" * 10}
    for label, change in (
            ("grown", lambda f: f.write(b"x,y\n" * 40000)),
            ("cut short", lambda f: f.truncate(len(TABLE) + 4))):
        shutil.rmtree(start)
        os.mkdir(start)
        build(start, fixture)
        # The first look at the table file once it is locked gives the size the read trusts.
        looked = next_after(binary, fixture, statements, "newfstatat", "flock")
        b, problem = held_at(binary, start, "B", statements, ("newfstatat", "exit", looked))
        if problem:
            problems.append(f"{label}: {problem}")
            continue
        with open(os.path.join(start, "t.csv"), "r+b") as f:
            f.seek(0, os.SEEK_END)
            change(f)
        result = finished(b)
        results[label] = result
        expected = ["!Failed to modify table t because it changed while it was read.",
                    "All Done."]
        if result[1] != expected:
            problems.append(f"{label}: expected {expected!r}")
        if any(".t.csv." in p for p in snapshot(start)):
            problems.append(f"{label}: left a scratch file")
    return problems, results


def checked(binary, scenario):
    """Runs the scenario in a start folder of its own; returns its problems on one line, then
    what each process printed and what the folder held."""
    work = tempfile.mkdtemp(prefix="csvdb-dblock-")
    start = os.path.join(work, "start")
    os.mkdir(start)
    try:
        problems, results = scenario(binary, start)
    finally:
        state = snapshot(start)
        shutil.rmtree(work)
    if not problems:
        return []
    return (["; ".join(problems)]
            + [f"  {label}: status {status}, stdout {lines!r}, stderr {err!r}"
               for label, (status, lines, err) in results.items()]
            + [f"  disk: {sorted(state)}"])


SCENARIOS = [alter_of_a_changing_file, interrupted_without_a_stop, create_against_drop_and_create,
             alter_against_failing_drop, drop_seen_whole, stop_ends_a_lock_wait,
             locked_past_the_budget, stale_starts_over]


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    if shutil.which("flock") is None or platform.machine() not in SLEEPS:
        print("util-linux flock is missing, or this machine's sleep calls are not known; skipped")
        sys.exit(SKIPPED)
    sys.exit(csvdb.run_checks([(scenario.__name__, lambda scenario=scenario: checked(
        binary, scenario)) for scenario in SCENARIOS]))


if __name__ == "__main__":
    main()
