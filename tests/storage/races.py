#!/usr/bin/env python3
"""Races between csvdb processes on one start folder, staged so that each runs the same way
every time.

Usage: races.py CSVDB

In each race one csvdb process (A) is held by strace in a chosen system call, before or after
it, while the others (B, C) run on the same folder: to their end when they need nothing of A,
or waiting for the lock A holds. Where a table is held by `flock -s` instead, no process is
traced. Then:
- every process ended with status 0 and "All Done.", with nothing on standard error;
- the lines printed are true: each statement takes effect at one moment between its start (the
  line before it in its process, or the process's start) and its own line, and in some such
  order, one after the other, the statements give every line that was printed and leave the
  disk as it is, each table file's bytes exact. A statement whose line came before another
  statement started took effect before it; one held while another ran may fall on either side.
  Times within MARGIN count as either order, since the time a line is read at is not exactly
  the time it was written;
- no scratch file (".NAME.csv.XXXXXX", ".csvdb.XXXXXX") is left anywhere;
- the race's own checks hold.
Prints each failure with the lines printed and the state on disk; exits 1 on any failure, 77
(skipped) when strace or util-linux flock is missing and nothing failed.
"""
import copy
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

DELAY = 0.6
MARGIN = 0.25
TABLE = "a,b\nint,int\n"
# The longest a process may take to reach the call it is held in, or to finish.
DEADLINE = 30


def is_scratch(name):
    return name.startswith(".") and (".csv." in name or ".csvdb." in name)


# The statements the races use, and what csvdb answers to each, as a function of the state:
# {folder: {table: file text}}, where folder "" is the start folder and any other a database.
def refusal_of_locked(tables, folder, name, locked, missing_action, action):
    """The line of a statement that needs the table's lock, when it cannot act; else None."""
    if tables is None or name not in tables:
        return f"!Failed to {missing_action} table {name} because it does not exist."
    if (folder, name) in locked:
        return f"!Failed to {action} table {name} because it is locked by another process."
    return None


def run_statement(state, folder, statement, locked):
    """Returns (line printed, new state, folder in use afterwards)."""
    state = copy.deepcopy(state)
    match = re.fullmatch(r"CREATE DATABASE (\w+);", statement)
    if match:
        name = match[1]
        if name in state:
            return f"!Failed to create database {name} because it already exists.", state, folder
        state[name] = {}
        return f"Database {name} created.", state, folder
    match = re.fullmatch(r"DROP DATABASE (\w+);", statement)
    if match:
        name = match[1]
        if name not in state:
            return f"!Failed to drop database {name} because it does not exist.", state, folder
        del state[name]
        return f"Database {name} deleted.", state, folder
    match = re.fullmatch(r"USE (\w+)", statement)
    if match:
        name = match[1]
        if name not in state:
            return f"!Failed to use database {name} because it does not exist.", state, folder
        return f"Using Database {name}", state, name
    tables = state.get(folder)
    match = re.fullmatch(r"CREATE TABLE (\w+) \((\w+) (\S+), (\w+) (\S+)\);", statement)
    if match:
        name = match[1]
        if tables is None:
            return (f"!Failed to create table {name} because No such file or directory.",
                    state, folder)
        if name in tables:
            return f"!Failed to create table {name} because it already exists.", state, folder
        tables[name] = f"{match[2]},{match[4]}\n{match[3]},{match[5]}\n"
        return f"Table {name} created.", state, folder
    match = re.fullmatch(r"DROP TABLE (\w+);", statement)
    if match:
        name = match[1]
        refused = refusal_of_locked(tables, folder, name, locked, "drop", "drop")
        if refused:
            return refused, state, folder
        del tables[name]
        return f"Table {name} deleted.", state, folder
    match = re.fullmatch(r"SELECT \* FROM (\w+);", statement)
    if match:
        name = match[1]
        if tables is None or name not in tables:
            return f"!Failed to select table {name} because it does not exist.", state, folder
        names, types = (line.split(",") for line in tables[name].splitlines())
        return " | ".join(f"{n} {t}" for n, t in zip(names, types)), state, folder
    match = re.fullmatch(r"ALTER TABLE (\w+) ADD (\w+) (\S+);", statement)
    if match:
        name = match[1]
        # ALTER answers a missing table as SELECT does.
        refused = refusal_of_locked(tables, folder, name, locked, "select", "modify")
        if refused:
            return refused, state, folder
        names, types = tables[name].splitlines()
        tables[name] = f"{names},{match[2]}\n{types},{match[3]}\n"
        return f"Table {name} modified.", state, folder
    raise ValueError(f"no model of {statement!r}")


class HardLink(str):
    """A fixture file that is a second name of another: its text is that file's."""

    def __new__(cls, target, text):
        link = super().__new__(cls, text)
        link.target = target
        return link


def build(start, fixture):
    for path, text in fixture.items():
        full = os.path.join(start, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(text, HardLink):
            os.link(os.path.join(start, text.target), full)
            continue
        with open(full, "w") as f:
            f.write(text)


def model_of_fixture(fixture):
    state = {"": {}}
    for path, text in fixture.items():
        folder, _, file = path.rpartition("/")
        state.setdefault(folder, {})[file[:-len(".csv")]] = str(text)
    return state


def read_disk(start):
    """Returns (state, scratch entries, entries that are neither table nor database)."""
    state, scratch, strange = {"": {}}, [], []

    def read_tables(folder, key):
        for entry in sorted(os.scandir(folder), key=lambda e: e.name):
            rel = os.path.relpath(entry.path, start)
            if is_scratch(entry.name):
                scratch.append(rel)
            elif key == "" and entry.is_dir(follow_symlinks=False):
                state[entry.name] = {}
                read_tables(entry.path, entry.name)
            elif entry.is_file(follow_symlinks=False) and entry.name.endswith(".csv"):
                with open(entry.path, encoding="utf-8", errors="replace") as f:
                    state[key][entry.name[:-len(".csv")]] = f.read()
            else:
                strange.append(rel)

    read_tables(start, "")
    return state, scratch, strange


def describe_state(state):
    lines = []
    for folder in sorted(state):
        for table, text in sorted(state[folder].items()):
            lines.append(f"{folder + '/' if folder else ''}{table}.csv: {text!r}")
        if folder and not state[folder]:
            lines.append(f"{folder}/ (no tables)")
    return lines or ["(nothing)"]


class Process:
    """A csvdb process whose every printed line is kept with the time it was read."""

    def __init__(self, label, command, cwd, clock):
        self.label = label
        self.clock = clock
        self.started = time.monotonic() - clock
        self.popen = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines, self.times, self.stderr = [], [], b""
        self.readers = [threading.Thread(target=self._read_stdout),
                        threading.Thread(target=self._read_stderr)]
        for reader in self.readers:
            reader.start()

    def _read_stdout(self):
        for raw in self.popen.stdout:
            self.times.append(time.monotonic() - self.clock)
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def _read_stderr(self):
        self.stderr = self.popen.stderr.read()

    def wait(self):
        try:
            self.popen.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        for reader in self.readers:
            reader.join()
        return self.popen.returncode


def csvdb_of(strace_pid, binary):
    """Returns the pid of the csvdb that strace started, or None while there is none yet (strace
    runs helper children of its own before it)."""
    try:
        with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    for child in children:
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] == binary.encode():
                    return int(child)
        except OSError:
            continue
    return None


def stop_of(pid):
    """Returns what a process is doing: its state and system call, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            return state, f.read()
    except (OSError, IndexError):
        return None


def wait_until_held(strace, binary):
    """Waits until strace holds its csvdb in one system call (a tracing stop that lasts);
    returns the pid and what it is doing, or (None, None) if csvdb ends first."""
    deadline = time.monotonic() + DEADLINE
    seen, since, pid = None, 0.0, None
    while time.monotonic() < deadline and strace.poll() is None:
        pid = pid or csvdb_of(strace.pid, binary)
        now = stop_of(pid) if pid else None
        if pid and now is None:
            return None, None
        if now and now[0] == "t" and now == seen:
            if time.monotonic() - since >= 0.05:
                return pid, now
        else:
            seen, since = now, time.monotonic()
        time.sleep(0.002)
    return None, None


def watch_release(pid, held, clock, released):
    while stop_of(pid) == held:
        time.sleep(0.002)
    released.append(time.monotonic() - clock)


class Race:
    def __init__(self, name, fixture, slow, others, delayed=None, wait_for_slow=False,
                 locked=(), own_check=None):
        if delayed:
            call, when_kind, occurrence = delayed
            held = ("before " if when_kind == "enter" else "after ") + call
            if isinstance(occurrence, str):
                held += f" of {occurrence}"
            elif occurrence > 1:
                held += f" #{occurrence}"
            name = name.format(held=held)
        self.name = name
        self.fixture = fixture
        self.slow = slow  # A's statements, or None
        self.others = others  # the statements of each other process
        # (call, "enter" or "exit", which: its number, or text its first such call holds)
        self.delayed = delayed
        self.wait_for_slow = wait_for_slow  # the others wait for A's lock
        self.locked = locked  # tables held by `flock -s` throughout, as (folder, table)
        self.own_check = own_check

    def needs(self):
        return "flock" if self.locked else "strace"


def write_script(work, label, statements):
    path = os.path.join(work, f"{label}.sql")
    with open(path, "w") as f:
        f.write("".join(s + "\n" for s in statements))
    return path


def hold_lock(start, folder, table):
    """Starts `flock -s` on a table file and returns it once the lock is held."""
    path = os.path.join(start, folder, table + ".csv")
    holder = subprocess.Popen(["flock", "-s", path, "sleep", "15"], start_new_session=True,
                              stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + DEADLINE
    with open(path) as probe:
        while time.monotonic() < deadline:
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(probe, fcntl.LOCK_UN)
            except BlockingIOError:
                return holder
            time.sleep(0.01)
    return holder


def occurrence_holding(binary, race, call, text):
    """Returns the number of A's first `call` whose arguments hold `text`, run alone on the
    race's fixture; it is the same call in the race, where nothing else acts before it."""
    work = tempfile.mkdtemp(prefix="csvdb-races-")
    start = os.path.join(work, "start")
    os.mkdir(start)
    build(start, race.fixture)
    trace = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call, binary,
                    write_script(work, "A", race.slow)], cwd=start, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=DEADLINE)
    with open(trace) as f:
        calls = [line for line in f if re.match(r"\d+\s+" + call + r"\(", line)]
    shutil.rmtree(work)
    return next((k + 1 for k, line in enumerate(calls) if text in line), 0)


def start_held(binary, race, work, start, clock):
    """Starts A under strace and waits until it is held in its call; returns A and the pid
    and stop it is held in, or a problem instead of the pid and stop."""
    call, when_kind, occurrence = race.delayed
    if isinstance(occurrence, str):
        text, occurrence = occurrence, occurrence_holding(binary, race, call, occurrence)
        if not occurrence:
            return None, None, f"A makes no {call} of {text}; the race was not run"
    inject = f"inject={call}:delay_{when_kind}={int(DELAY * 1e6)}:when={occurrence}"
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", inject,
               binary, write_script(work, "A", race.slow)]
    process = Process("A", command, start, clock)
    pid, held = wait_until_held(process.popen, binary)
    if pid is None:
        return process, None, f"A never stopped in {call}; the race was not run"
    return process, (pid, held), None


def run_race(binary, race):
    work = tempfile.mkdtemp(prefix="csvdb-races-")
    start = os.path.join(work, "start")
    os.mkdir(start)
    build(start, race.fixture)
    holders = [hold_lock(start, *held) for held in race.locked]
    clock = time.monotonic()
    processes, released, watcher, problem = [], [], None, None
    if race.slow:
        slow, stop, problem = start_held(binary, race, work, start, clock)
        processes += [slow] if slow else []
        if stop:
            watcher = threading.Thread(target=watch_release, args=(*stop, clock, released))
            watcher.start()
    if not problem:
        for label, statements in zip("BC", race.others):
            processes.append(Process(label, [binary, write_script(work, label, statements)],
                                     start, clock))
    statuses = [p.wait() for p in processes]
    for holder in holders:
        os.killpg(holder.pid, signal.SIGTERM)
        holder.wait()
    if watcher:
        watcher.join()
    problems = [problem] if problem else check_race(race, processes, statuses, released, start)
    shutil.rmtree(work)
    return problems


def check_race(race, processes, statuses, released, start):
    problems = []
    scripts = {"A": race.slow} if race.slow else {}
    scripts.update(zip("BC", race.others))
    for process, status in zip(processes, statuses):
        if status != 0:
            problems.append(f"{process.label} ended with status {status}")
        if process.stderr:
            problems.append(f"{process.label} wrote on standard error: {process.stderr!r}")
        if not process.lines or process.lines[-1] != "All Done.":
            problems.append(f"{process.label} did not reach the end of its script")
        else:
            process.lines.pop()
            process.times.pop()
        if len(process.lines) != len(scripts[process.label]):
            problems.append(f"{process.label} printed {len(process.lines)} lines for "
                            f"{len(scripts[process.label])} statements")
    if race.slow and not race.wait_for_slow:
        late = [p.label for p in processes[1:] if p.times and p.times[-1] > released[0]]
        if late:
            problems.append(f"{', '.join(late)} went on after A was let go; nothing was raced")
    disk, scratch, strange = read_disk(start)
    if scratch:
        problems.append(f"scratch files left: {scratch}")
    if strange:
        problems.append(f"entries that are neither a table nor a database: {strange}")
    if race.own_check:
        problems += race.own_check([line for p in processes for line in p.lines])
    if problems:
        return problems + transcript(processes, scripts)
    initial = model_of_fixture(race.fixture)
    if not some_order_explains(processes, scripts, initial, disk, set(race.locked)):
        problems.append("no order of the statements in their time explains the lines printed")
        problems += transcript(processes, scripts)
        problems += printed_order_mismatch(processes, scripts, initial, disk, set(race.locked))
    return problems


def some_order_explains(processes, scripts, initial, disk, locked):
    """Tells whether the statements, run in an order that keeps each process's order and puts
    first every statement whose line was printed more than MARGIN before another one started,
    print those lines and end at `disk`."""
    count = len(processes)

    def search(positions, state, folders):
        if all(positions[i] == len(processes[i].lines) for i in range(count)):
            return state == disk
        for i, process in enumerate(processes):
            k = positions[i]
            if k == len(process.lines):
                continue
            started = process.times[k - 1] if k > 0 else process.started
            earlier = any(positions[j] < len(processes[j].lines)
                          and processes[j].times[positions[j]] < started - MARGIN
                          for j in range(count) if j != i)
            if earlier:
                continue
            line, after, folder = run_statement(state, folders[i], scripts[process.label][k],
                                                locked)
            if line != process.lines[k]:
                continue
            if search(positions[:i] + [k + 1] + positions[i + 1:], after,
                      folders[:i] + [folder] + folders[i + 1:]):
                return True
        return False

    return search([0] * count, initial, [""] * count)


def printed(processes, scripts):
    """Every printed line with its time, process and statement, in the order read."""
    lines = []
    for p in processes:
        statements = scripts[p.label] + ["(no statement)"] * len(p.lines)
        lines += [(at, p.label, statement, line)
                  for at, statement, line in zip(p.times, statements, p.lines)]
    return sorted(lines)


def transcript(processes, scripts):
    lines = ["  printed (seconds, process, statement -> line):"]
    for at, label, statement, line in printed(processes, scripts):
        lines.append(f"    {at:6.3f} {label} {statement} -> {line}")
    return lines


def printed_order_mismatch(processes, scripts, initial, disk, locked):
    state, folders = initial, {p.label: "" for p in processes}
    for at, label, statement, line in printed(processes, scripts):
        wanted, state, folders[label] = run_statement(state, folders[label], statement, locked)
        if wanted != line:
            return [f"  in that order, {label}'s {statement} would print: {wanted}"]
    return (["  in that order the disk would hold:"]
            + ["    " + line for line in describe_state(state)]
            + ["  it holds:"] + ["    " + line for line in describe_state(disk)])


def one_each(*wanted):
    """A check that each of `wanted` lines was printed exactly once among all processes."""
    def check(lines):
        return [f"{line!r} printed {lines.count(line)} times, not once"
                for line in wanted if lines.count(line) != 1]
    return check


def no_line_holding(text):
    def check(lines):
        return [f"printed {line!r}" for line in lines if text in line]
    return check


ALTER_T = ["ALTER TABLE t ADD c float;"]
DROP_CREATE_T = ["DROP TABLE t;", "CREATE TABLE t (x int, y char(1));", "SELECT * FROM t;"]
CREATE_IN_D = ["USE d", "CREATE TABLE t (a int, b int);"]
T_TEMP = ["SELECT * FROM t_temp;", "ALTER TABLE t_temp ADD X int;", "DROP TABLE t_temp;",
          "CREATE TABLE t_temp (x int, y int);", "ALTER TABLE t_temp ADD X int;",
          "SELECT * FROM t_temp;", "DROP TABLE t_temp;", "SELECT * FROM t_temp;"]
TWO_TABLES = {"d/t1.csv": TABLE, "d/t2.csv": "x,y\nfloat,char(3)\n"}

RACES = [
    # An ALTER's scratch file is no other table's name, nor touches one, whether that table is
    # there or not.
    *(Race("ALTER of t held {held} against t_temp's statements, t_temp " + there,
           {"t.csv": TABLE, **fixture}, ALTER_T + ["SELECT * FROM t;"], [T_TEMP],
           delayed=(call, "enter", 1))
      for call in ("fsync", "renameat")
      for there, fixture in (("there", {"t_temp.csv": "x,y\nint,int\n"}), ("missing", {}))),
    # A DROP waits for the lock that an ALTER holds until its line is printed, and an ALTER for
    # a DROP's, so the one that waited acts on what the other left.
    *(Race("ALTER of t held {held}" + what + " against DROP and CREATE of t",
           {"t.csv": TABLE}, ALTER_T + ["SELECT * FROM t;"], [DROP_CREATE_T],
           delayed=(call, "enter", when), wait_for_slow=True)
      for call, when, what in (("fsync", 1, ""), ("renameat", 1, ""),
                               ("write", 2, " (its line)"))),
    Race("DROP of t held {held} (its line) against ALTER of t", {"t.csv": TABLE},
         ["DROP TABLE t;"], [ALTER_T + ["SELECT * FROM t;"]], delayed=("write", "enter", 1),
         wait_for_slow=True),
    # A table file with a second name keeps one after it is replaced, so an ALTER that waited
    # for its lock must still see that the name now holds another file.
    Race("ALTER of a table with a second name held {held} against ALTER of it",
         {"t.csv": TABLE, "backup.csv": HardLink("t.csv", TABLE)}, ALTER_T,
         [["ALTER TABLE t ADD d int;", "SELECT * FROM t;"]], delayed=("fsync", "enter", 1),
         wait_for_slow=True),
    # Two drops of one database: one removes it, the other finds it gone.
    *(Race("DROP DATABASE held {held} against DROP DATABASE", TWO_TABLES,
           ["DROP DATABASE d;"], [["DROP DATABASE d;"]], delayed=(call, "enter", when),
           own_check=one_each("Database d deleted.",
                              "!Failed to drop database d because it does not exist."))
      for call, when in (("getdents64", 1), ("unlinkat", 1), ("unlinkat", 3))),
    # A table created in a database being dropped: its scratch file goes with the database,
    # and so does a table put in place before the drop's end.
    *(Race("CREATE TABLE in d held {held} against DROP DATABASE d", {"d/u.csv": TABLE},
           CREATE_IN_D, [["DROP DATABASE d;"]], delayed=(call, when_kind, 1),
           own_check=no_line_holding("not empty"))
      for call, when_kind in (("fsync", "enter"), ("renameat2", "enter"),
                              ("renameat2", "exit"))),
    *(Race("DROP DATABASE d held {held} against CREATE TABLE in d", {"d/u.csv": TABLE},
           ["DROP DATABASE d;"], [CREATE_IN_D + ["SELECT * FROM t;"]],
           delayed=(call, "enter", when), own_check=no_line_holding("not empty"))
      for call, when in (("getdents64", 1), ("unlinkat", 2))),
    # A create and a drop of one name, each held before and after its change of the name.
    Race("CREATE DATABASE held {held} against DROP DATABASE", {"d/u.csv": TABLE},
         ["CREATE DATABASE d;"], [["DROP DATABASE d;"]], delayed=("mkdirat", "enter", 1)),
    Race("CREATE DATABASE held {held} that found d there against DROP DATABASE",
         {"d/u.csv": TABLE}, ["CREATE DATABASE d;"], [["DROP DATABASE d;"]],
         delayed=("mkdirat", "exit", 1)),
    Race("CREATE DATABASE held {held} against DROP DATABASE", {},
         ["CREATE DATABASE d;"], [["DROP DATABASE d;", "USE d"]],
         delayed=("mkdirat", "exit", 1)),
    Race("CREATE DATABASE held {held} (its look after a taken mkdirat) against DROP DATABASE",
         {"d/u.csv": TABLE}, ["CREATE DATABASE d;"], [["DROP DATABASE d;"]],
         delayed=("newfstatat", "exit", '"d"')),
    Race("DROP DATABASE held {held} (its rmdir) against CREATE DATABASE and a table in it",
         {"d/u.csv": TABLE}, ["DROP DATABASE d;"],
         [["CREATE DATABASE d;"] + CREATE_IN_D], delayed=("unlinkat", "enter", 2)),
    Race("DROP DATABASE held {held} (its rmdir) against CREATE DATABASE", {"d/u.csv": TABLE},
         ["DROP DATABASE d;"], [["CREATE DATABASE d;", "USE d"]],
         delayed=("unlinkat", "exit", 2)),
    *(Race("CREATE TABLE held {held} against " + what, {},
           ["CREATE TABLE t (p int, q int);", "SELECT * FROM t;"], [others],
           delayed=("renameat2", "enter", 1))
      for what, others in (
          ("CREATE and DROP of t", ["CREATE TABLE t (x int, y char(1));", "DROP TABLE t;"]),
          ("CREATE, DROP, CREATE of t", ["CREATE TABLE t (x int, y char(1));", "DROP TABLE t;",
                                         "CREATE TABLE t (z int, w int);"]))),
    Race("CREATE TABLE held {held} (its look, finding t there) against DROP of t",
         {"t.csv": TABLE}, ["CREATE TABLE t (p int, q int);", "SELECT * FROM t;"],
         [["DROP TABLE t;"]], delayed=("newfstatat", "exit", '"t.csv"')),
    Race("CREATE TABLE held {held} against DROP of t", {},
         ["CREATE TABLE t (p int, q int);"], [["DROP TABLE t;", "SELECT * FROM t;"]],
         delayed=("renameat2", "exit", 1)),
    *(Race("DROP TABLE held {held} against CREATE of t", {"t.csv": TABLE},
           ["DROP TABLE t;"], [["CREATE TABLE t (x int, y char(1));", "SELECT * FROM t;"]],
           delayed=("unlinkat", when_kind, 1))
      for when_kind in ("enter", "exit")),
    # A lock held elsewhere: ALTER and DROP give up after their wait and the next line runs.
    Race("ALTER and DROP of a table another program holds", {"t.csv": TABLE}, None,
         [["ALTER TABLE t ADD c float;", "SELECT * FROM t;"],
          ["DROP TABLE t;", "SELECT * FROM t;"]], locked=(("", "t"),)),
]


def works(command):
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=DEADLINE).returncode == 0
    except OSError:
        return False


def main():
    binary = os.path.abspath(sys.argv[1])
    usable = {"strace": works(["strace", "-f", "-qq", "-o", "/dev/null", "true"]),
              "flock": shutil.which("flock") is not None and works(["flock", "-V"])}
    runnable = [race for race in RACES if usable[race.needs()]]
    # A race whose check itself broke has failed too.
    results = [["the race did not finish"] for _ in runnable]

    def run(index):
        try:
            results[index] = run_race(binary, runnable[index])
        except Exception:  # noqa: BLE001 -- reported as the race's failure
            results[index] = [traceback.format_exc()]

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(runnable))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for race, problems in zip(runnable, results):
        for problem in problems:
            print(problem if problem.startswith("  ") else f"FAIL {race.name}: {problem}")
    if any(results):
        return 1
    missing = sorted(tool for tool, ok in usable.items() if not ok)
    if missing:
        print(f"skipped: {', '.join(missing)} cannot run here; races needing it were not run")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
