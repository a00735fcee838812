#!/usr/bin/env python3
"""csvdb processes on every client of a shared folder's test bed at once, every statement kind,
the same few names raced across machines: one order explains every answer, and nothing
acknowledged is lost.

Usage: stress.py BED_SH STATE CSVDB [STEP...]
BED_SH is a test bed's bed.sh (tests/glusterfs/bed.sh, or another of its interface), STATE the
folder of a bed it has brought up, with clients c1, c2 and c3 and the volume at STATE/mnt on
each. Five csvdb processes on each client read statements one at a time from a pipe, for
CSVDB_STRESS_SECONDS (60 unless set), in a new start folder on the volume, STATE/mnt/stress.*:
CREATE and DROP DATABASE of d0, d1 and d2, USE of them, and CREATE TABLE, DROP TABLE, ALTER
TABLE and SELECT of t0, t1 and t2 in the database in use; the first process of each client uses
none and works on the tables s0 and s1 of the start folder. Each statement is recorded with the moments just
before it was sent and just after its answer came (see tests/shared_fs/history.py), and
written to the file CSVDB_HISTORY_OUT names, where set. Then:
- every statement got its answer within 60 seconds, and each process ended with status 0;
- every answer is a success, "already exists", "does not exist", the lock being held, or, for a
  CREATE TABLE in a database just dropped, "No such file or directory": no fault is made, so
  no statement fails for the system;
- one order of the statements consistent with real time explains every line, and ends in the
  tree that the start folder holds (the history check);
- the three clients see the same tree, which holds no scratch file and nothing that no
  statement made;
- `BED_SH check STATE` finds nothing wrong with the volume (on GlusterFS: no entry that the
  bricks disagree on).
Prints one line per failure and the statements that no order explains; exits 1 if there is one.

With STEPs, the run is a nemesis's: once every process has had LEAD answers (successes or
csvdb's own refusals, not failures for a reason of the system), the steps run one
after another, each "wait SECONDS" or the words of a bed.sh command on a machine without the
state folder ("pause s1 15 glusterfsd" runs `BED_SH pause s1 STATE 15 glusterfsd`); once they
are done, the run goes on until every process has had AFTER answers more, and ends. After a
step "mount CLIENT", each process on that client, whose old csvdb works in the old mount, ends
it and starts a new one (a process of a new name). A statement may then take up to
NEMESIS_ANSWER_SECONDS, and fail for a reason of the system (such as "Transport endpoint is not
connected"): the history check takes such a failure for a change that may have been made, on
the killed client at any moment after the statement began. A step "remedy COMMAND" runs no
step: each time the way back has gone RECHECK_SECONDS with a process short of its answers, the
run calls `BED_SH COMMAND STATE` (such as "remedy unstick"), which sets right what it finds
wrong and prints a line for each thing it did, and waits again; the run prints how often it
was called and what it did. The run prints what it measured:
the statements, the longest, the failures for a system reason, and how far the longest went
past csvdb's 10 seconds of waiting for locks.

stress.py --tree FOLDER prints the tree of a start folder as JSON, for the run above to read on
each client: {"tables": {"": {TABLE: [COLUMN...]}, DATABASE: {...}}, "other": [PATH...]}.
"""
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import csvdb_test as csvdb
import history
from glusterfs.session import Session

CLIENTS = ("c1", "c2", "c3")
PROCESSES = 5  # on each client
DATABASES = ("d0", "d1", "d2")
TABLES = ("t0", "t1", "t2")
START_TABLES = ("s0", "s1")
ANSWER_SECONDS = 60
SECONDS = float(os.environ.get("CSVDB_STRESS_SECONDS", "60"))
# Through a nemesis: the answers each process has before the first step, and after the last
# before the run ends; the longest that a statement, the lead-in or the way back may take.
LEAD = 10
AFTER = 10
NEMESIS_ANSWER_SECONDS = 150
# How long the way back may go with a process short of its answers before a remedy is called.
RECHECK_SECONDS = 20
# How long csvdb waits for locks in one statement, in seconds.
LOCK_BUDGET = 10
# How often each statement kind comes, in a database and in the start folder.
KINDS = {"create database": 3, "drop database": 1, "use": 2, "create table": 3,
         "drop table": 1, "alter": 5, "select": 4}
START_KINDS = {"create database": 2, "drop database": 1, "create table": 2, "drop table": 1,
               "alter": 4, "select": 3}
# The failures that need no fault: csvdb's own answers, and a table made in a database that a
# drop removed meanwhile.
REASONS = (csvdb.ALREADY_EXISTS, csvdb.DOES_NOT_EXIST, csvdb.LOCKED)
GONE_FOLDER = csvdb.NO_SUCH_FOLDER


class Process:
    """A csvdb process on a client, fed random statements by a thread of its own until told to
    stop; each is recorded as the history check reads it. Told to start anew, it ends its csvdb
    after the statement under way and goes on with a new one, whose statements are another
    process's to the history check."""

    def __init__(self, bed_sh, state, binary, start, client, index, seed, failed, progress,
                 answer_seconds):
        self.client = client
        self.base = f"{client}.p{index}"
        self.name = self.base
        self.in_start = index == 0
        self.random = random.Random(f"{seed}-{self.name}")
        self.count = 0
        self.prefix = ["bash", bed_sh, "on", client, state, "env", f"--chdir={start}"]
        self.binary = binary
        self.state = state
        self.session = Session(self.prefix, binary, state)
        self.records = []
        self.problem = None
        self.failed = failed
        self.progress = progress
        self.answer_seconds = answer_seconds
        self.lives = 1
        # Set while the client's mount is made again, and then `renew`.
        self.remounting = threading.Event()
        self.renew = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def answers_since(self, moment):
        """How many of csvdb's own answers (a success, or a refusal of csvdb's, not a failure
        for a reason of the system) came to statements sent after `moment`
        (time.monotonic_ns())."""
        count = 0
        # The records come in the order they were sent: the last ones are those after it.
        for record in reversed(self.records):
            if record["start"] <= moment:
                break
            count += record["lines"] is not None and system_reason(record) is None
        return count

    def _start_anew(self):
        """Ends the csvdb whose mount was made again, whatever its status (its start folder
        is gone from under it), and starts another."""
        self.renew.clear()
        self.session.end(self.answer_seconds)
        self.lives += 1
        self.name = f"{self.base}.{self.lives}"
        self.session = Session(self.prefix, self.binary, self.state)

    def statement(self):
        kinds = START_KINDS if self.in_start else KINDS
        kind = self.random.choices(list(kinds), list(kinds.values()))[0]
        database = self.random.choice(DATABASES)
        table = self.random.choice(START_TABLES if self.in_start else TABLES)
        self.count += 1
        return {
            "create database": f"CREATE DATABASE {database};",
            "drop database": f"DROP DATABASE {database};",
            "use": f"USE {database};",
            "create table": f"CREATE TABLE {table} (a int, b char(1));",
            "drop table": f"DROP TABLE {table};",
            "alter": f"ALTER TABLE {table} ADD {self.base.replace('.', '')}_{self.count} int;",
            "select": f"SELECT * FROM {table};",
        }[kind]

    def _run(self):
        while not self.stop.is_set():
            if self.renew.is_set():
                self._start_anew()
            statement = self.statement()
            start = time.monotonic_ns()
            lines = self.session.answer(statement, self.answer_seconds)
            record = {"client": self.name, "start": start, "end": time.monotonic_ns(),
                      "statement": statement, "lines": lines}
            killed = self.remounting.is_set() and system_reason(record)
            # The kernel answers the calls of a killed FUSE process at once, while the servers
            # may still carry out the requests that it had sent them.
            if killed:
                record["unsettled"] = True
            with self.progress:
                self.records.append(record)
                self.progress.notify_all()
            # What runs in a mount whose FUSE process is gone fails at once, and would go on
            # failing, each failure a change that the history check must take as maybe made.
            if killed:
                while not self.renew.wait(0.1) and not self.stop.is_set():
                    pass
            if lines is None:
                self.problem = (f"{self.name}: no answer to {statement!r} within "
                                f"{self.answer_seconds} s, or csvdb ended")
                self.session.proc.kill()
                self.failed.set()
                with self.progress:
                    self.progress.notify_all()
                return

    def finish(self):
        """Ends the process after its statement under way; a problem if it ended badly."""
        self.stop.set()
        self.thread.join()
        status = self.session.end(ANSWER_SECONDS)
        if self.problem is None and status != 0:
            self.problem = f"{self.name} ended with status {status}"
        return self.problem


def system_reason(record):
    """The reason of the record's failure where only a fault would give it, else None."""
    lines = record["lines"]
    if not lines or len(lines) != 1 or not lines[0].startswith(("!", "Error")):
        return None
    line = lines[0]
    reason = line.split(" because ", 1)[-1].removesuffix(".") if " because " in line else line
    # A drop whose budget ran out after it began removing says so on standard error: the
    # removal's failure, with the same reasons.
    reason = reason.removeprefix(csvdb.removal_failed(""))
    if reason in REASONS:
        return None
    if record["statement"].startswith("CREATE TABLE") and reason == GONE_FOLDER:
        return None
    return reason


def failure_problem(record):
    """A problem where the record's answer is a failure that only a fault would give."""
    if system_reason(record) is None:
        return None
    return (f"{record['client']}: {record['statement']!r} printed {record['lines']}, a failure "
            "though no fault was made")


def tree(folder):
    """The tables of the start folder `folder` and of each database in it, and every other
    path: scratch and lock files, what is not a whole table, what no statement makes."""
    found, other = csvdb.tables(csvdb.snapshot(folder))
    tables = {}
    for database, held in found.items():
        tables[database] = {}
        for table, text in held.items():
            lines = text.split("\n")
            names, types = lines[0].split(","), lines[1].split(",") if len(lines) > 1 else []
            if len(lines) != 3 or lines[2] or len(names) != len(types):
                shown = os.path.join(database, f"{table}.csv")
                other.append(f"{shown} (not a whole table: {lines[:2]})")
                continue
            tables[database][table] = [f"{name} {type_}" for name, type_ in zip(names, types)]
    return {"tables": tables, "other": sorted(other)}


def tree_on(bed_sh, state, client, start):
    """The tree of the start folder as `client` sees it, or None with the problem."""
    out = subprocess.run(["bash", bed_sh, "on", client, state, "python3",
                          os.path.abspath(__file__), "--tree", start],
                         capture_output=True, text=True, cwd=state)
    if out.returncode != 0:
        lines = out.stderr.strip().split("\n")
        return None, f"{client} cannot read the start folder: {lines[-1]}"
    return json.loads(out.stdout), None


def left_behind(other, records):
    """The paths of `other` that no run may leave: a lock file beside no database may stay
    (a statement racing a drop makes one), and a scratch file only of a table that a statement
    failed on."""
    failed_on = set()
    for record in records:
        words = record["statement"].split(" ")
        failed = record["lines"] is None or record["lines"][0].startswith(("!", "Error"))
        if failed and words[1] == "TABLE":
            failed_on.add(words[2])
    problems = []
    for path in other:
        name = path.rsplit("/", 1)[-1]
        if "/" not in path and csvdb.is_database_lock(name):
            continue
        if csvdb.is_scratch(name) and (name.startswith(".csvdb.") or
                                       name[1:].rsplit(".csv.", 1)[0] in failed_on):
            continue
        problems.append(f"left behind: {path}")
    return problems


def wait_for_answers(processes, progress, failed, moment, count, seconds):
    """Waits until every process has had `count` answers to statements sent after `moment`;
    the names of those that have not, after `seconds` or once a process has failed."""
    def short():
        return [p.name for p in processes if p.answers_since(moment) < count]

    with progress:
        progress.wait_for(lambda: not short() or failed.is_set(), seconds)
        return short()


def run_steps(bed_sh, state, steps, processes, progress, failed):
    """Runs the nemesis's steps between a lead-in and a way back; the problems, and what
    happened when, as lines."""
    problems = []
    moments = []
    origin = time.monotonic()
    short = wait_for_answers(processes, progress, failed, 0, LEAD, NEMESIS_ANSWER_SECONDS)
    if short:
        return [f"{', '.join(short)} had fewer than {LEAD} answers before the nemesis"], moments
    remedies = [step.split()[1] for step in steps if step.split()[0] == "remedy"]
    for step in steps:
        words = step.split()
        began = time.monotonic()
        if words[0] == "remedy":
            continue
        if words[0] == "wait":
            time.sleep(float(words[1]))
        else:
            mounted = [p for p in processes if words[0] == "mount" and p.client == words[1]]
            for process in mounted:
                process.remounting.set()
            done = subprocess.run(["bash", bed_sh, words[0], words[1], state] + words[2:],
                                  capture_output=True, text=True, cwd=state)
            if done.returncode != 0:
                problems.append(f"{step!r} failed: {done.stdout.strip()} {done.stderr.strip()}")
                return problems, moments
            for process in mounted:
                process.renew.set()
                process.remounting.clear()
        moments.append(f"{step} at {began - origin:.1f} .. {time.monotonic() - origin:.1f} s")
    short, remedied, failures = way_back(bed_sh, state, remedies, processes, progress, failed,
                                         origin)
    moments += remedied
    problems += failures
    if short and not failed.is_set():
        problems.append(f"{', '.join(short)} had fewer than {AFTER} answers within "
                        f"{NEMESIS_ANSWER_SECONDS} s after the nemesis")
    return problems, moments


def way_back(bed_sh, state, remedies, processes, progress, failed, origin):
    """Waits for every process to have AFTER answers more, calling the remedies each time it
    has waited RECHECK_SECONDS in vain; the names of the processes still short after
    NEMESIS_ANSWER_SECONDS, what the remedies did, as lines, and the failures of their calls."""
    moment = time.monotonic_ns()
    deadline = time.monotonic() + NEMESIS_ANSWER_SECONDS
    calls = 0
    did = []
    problems = []
    while True:
        left = max(0.0, deadline - time.monotonic())
        short = wait_for_answers(processes, progress, failed, moment, AFTER,
                                 min(RECHECK_SECONDS, left) if remedies else left)
        if not short or failed.is_set() or not remedies or time.monotonic() >= deadline:
            break
        for remedy in remedies:
            calls += 1
            began = time.monotonic() - origin
            done = subprocess.run(["bash", bed_sh, remedy, state], capture_output=True,
                                  text=True, cwd=state)
            said = done.stdout.strip().split("\n") if done.stdout.strip() else []
            if done.returncode != 0:
                problems.append(f"remedy {remedy!r} failed: {done.stderr.strip()}")
            did += [f"{remedy} at {began:.1f} .. {time.monotonic() - origin:.1f} s: {line}"
                    for line in said]
    lines = [f"remedy {remedy}: called {calls} times, {len(did)} things done"
             for remedy in remedies] + did
    return short, lines, problems


def measured(records):
    """What a nemesis did to the statements: their count, the longest, the failures for a
    reason of the system, and the statements past the lock budget, as lines."""
    def seconds(record):
        return (record["end"] - record["start"]) / 1e9

    lines = [f"{len(records)} statements"]
    if not records:
        return lines
    longest = max(records, key=seconds)
    lines.append(f"the longest {seconds(longest):.1f} s: {longest['client']} "
                 f"{longest['statement']!r} printed {longest['lines']}")
    locked = [r for r in records if r["lines"] and r["lines"][0].endswith(f"{csvdb.LOCKED}.")]
    if locked:
        lines.append(f"the longest answered locked: {seconds(max(locked, key=seconds)):.1f} s")
    over = [r for r in records if seconds(r) > LOCK_BUDGET]
    lines.append(f"{len(over)} past the {LOCK_BUDGET} s lock budget, the longest by "
                 f"{max(0.0, seconds(longest) - LOCK_BUDGET):.1f} s")
    reasons = collections.Counter(filter(None, map(system_reason, records)))
    lines.append(f"{sum(reasons.values())} failure lines with a reason of the system" +
                 "".join(f"; {n} x {reason}" for reason, n in reasons.most_common()))
    return lines


def run(bed_sh, state, binary, steps):
    """The problems of one run, and what it measured, as lines."""
    made = subprocess.run(["bash", bed_sh, "on", "c1", state, "mktemp", "-d", "-p",
                           os.path.join(state, "mnt"), "stress.XXXXXX"],
                          check=True, cwd=state, capture_output=True, text=True)
    start = made.stdout.strip()
    # The names lock's own file is made once, from one machine, before the others join, as the
    # README asks: its making cannot be under a lock.
    subprocess.run(["bash", bed_sh, "on", "c1", state, "env", f"--chdir={start}", binary],
                   input="CREATE DATABASE d0;\nDROP DATABASE d0;\n", text=True, check=True,
                   cwd=state, capture_output=True)
    seed = os.environ.get("CSVDB_STRESS_SEED", str(random.randrange(1 << 30)))
    failed = threading.Event()
    progress = threading.Condition()
    answer_seconds = NEMESIS_ANSWER_SECONDS if steps else ANSWER_SECONDS
    processes = [Process(bed_sh, state, binary, start, client, index, seed, failed, progress,
                         answer_seconds)
                 for client in CLIENTS for index in range(PROCESSES)]
    began = time.monotonic()
    for process in processes:
        process.thread.start()
    problems = []
    moments = []
    if steps:
        problems, moments = run_steps(bed_sh, state, steps, processes, progress, failed)
    else:
        # The processes run for the time asked, or until one has failed; it orders nothing.
        failed.wait(SECONDS)
    problems += [problem for problem in (p.finish() for p in processes) if problem]
    records = sorted((r for p in processes for r in p.records), key=lambda r: r["start"])
    where = os.environ.get("CSVDB_HISTORY_OUT")
    if where:
        with open(where, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
    if not steps:
        problems += [p for p in map(failure_problem, records) if p]
    views = {}
    for client in CLIENTS:
        view, problem = tree_on(bed_sh, state, client, start)
        if view is None:
            problems.append(problem)
        else:
            views[client] = view
    seen = list(views.items())
    for client, view in seen[1:]:
        if view != seen[0][1]:
            problems.append(f"{client} sees the start folder otherwise than {seen[0][0]}: "
                            f"{view} against {seen[0][1]}")
    final = seen[0][1] if seen else None
    problems += history.check(records, {}, final and final["tables"])
    if final:
        problems += left_behind(final["other"], records)
    check = subprocess.run(["bash", bed_sh, "check", state], capture_output=True, text=True,
                           cwd=state)
    if check.returncode != 0:
        problems.append(f"{bed_sh} check: {check.stdout.strip()} {check.stderr.strip()}")
    tally = collections.Counter(r["lines"][0] if r["lines"] else "no answer" for r in records)
    summary = [f"{len(records)} statements by {len(processes)} processes in "
               f"{time.monotonic() - began:.0f} s, seed {seed}; the most said: "
               + "; ".join(f"{n} x {line}" for line, n in tally.most_common(6))]
    if steps:
        summary += [f"nemesis: {moment}" for moment in moments]
        summary += [f"measured: {line}" for line in measured(records)]
    return problems, summary


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tree":
        print(json.dumps(tree(sys.argv[2])))
        return 0
    if len(sys.argv) < 4:
        print(csvdb.usage_of(__doc__), file=sys.stderr)
        return 2
    bed_sh, state, binary = (os.path.abspath(a) for a in sys.argv[1:4])
    steps = sys.argv[4:]
    for step in steps:
        words = step.split()
        if len(words) < 2 or (words[0] in ("wait", "remedy") and len(words) != 2):
            print(f"stress.py: a step is \"wait SECONDS\", \"remedy COMMAND\" or COMMAND "
                  f"MACHINE [ARGUMENT...], not {step!r}", file=sys.stderr)
            return 2
    delayed = any(step.split()[0] == "delay" for step in steps)
    missing = [tool for tool in ("vde_switch", "wirefilter") if delayed and not shutil.which(tool)]
    if missing:
        reason = f"no {' or '.join(missing)} (packages vde-switch, vde-wirefilter) to delay a link"
        if os.environ.get("CSVDB_REQUIRE_BEDS") == "1":
            print(f"FAIL: CSVDB_REQUIRE_BEDS=1, and {reason}")
            return 1
        print(f"skipped: {reason}")
        return 77
    problems, summary = run(bed_sh, state, binary, steps)
    for problem in problems:
        print(problem if problem.startswith(" ") else f"FAIL clients: {problem}")
    print("\n".join(summary))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
