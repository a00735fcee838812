#!/usr/bin/env python3
"""Two client machines on one GlusterFS volume go on through a fault and lose nothing that was
acknowledged.

Usage: faults.py CSVDB BED SCENARIO, run on client c1 of the test bed in the folder BED
(tests/glusterfs/bed.sh); SCENARIO is one of
  partition   client c2 is cut from every server for 10 seconds or more, then joined again;
  brick_loss  server s1, whose brick is the volume's first, ends at once, as in a crash;
  server_loss the same on a bed whose servers hold no bricks (tests/moosefs/bed.sh: chunk
              server s1).
Two csvdb processes on each client run statements one at a time in a start folder on the
volume: ALTERs of a table of their own and of one table that all share, CREATE and DROP TABLE,
SELECT of their own table, CREATE and DROP DATABASE. Once each has acknowledged a few, the fault
comes. Then:
- every statement gets its one line (a DROP DATABASE that fails part way: its line on standard
  error) within 60 seconds: nothing hangs;
- each line is the statement's success line or a failure that names a cause of the fault, such
  as "Transport endpoint is not connected" or the table being locked, never a false answer
  ("does not exist" for a table that is there, "already exists" for a new name), and a SELECT
  shows every column acknowledged before it and none never added;
- each process on client c1 acknowledges a statement while c2 is cut (the cut lasts 10
  seconds, and longer until they have), and c2 none; after the fault every process does again
  within two minutes;
- at the end both clients see the same files, every acknowledged change is there, and nothing
  else: a change whose statement failed may be there or not, whole.
Prints one line per failure; exits 1 if there is one.
"""
import ast
import collections
import os
import subprocess
import sys
import threading
import time

import csvdb_test as csvdb
from glusterfs.session import BED, Session, on

# Acknowledged statements that every process makes before the fault, and again after it.
STEADY = 30
CUT_SECONDS = 10
# The longest cut: two statements in a row may each wait the whole 10 seconds for a lock that
# c2 holds.
C1_SECONDS = 60
ANSWER_SECONDS = 60
RECOVERY_SECONDS = 120
# What a statement may say when a fault keeps it from completing. A client that reconnects
# refuses the descriptors whose locks the servers let go of while it was away (EBADFD).
FAULT_REASONS = ("Transport endpoint is not connected", "Input/output error",
                 "File descriptor in bad state", csvdb.LOCKED)
TWO_COLUMNS = "a,b\nint,int\n"
# Every moment a failure names is counted from here.
START = time.monotonic()
NEW_TABLE = "a,b\nint,char(1)\n"


class Worker:
    """A csvdb process on a client whose thread feeds it the statements of its model, recording
    each with what it printed and when it was sent."""

    def __init__(self, name, client, bed_folder, binary, start, problems, progress):
        self.name = name
        self.problems = problems
        self.progress = progress
        self.session = Session(on(client, bed_folder), binary, start)
        self.history = []  # (statement, the lines it printed, when it was sent)
        self.stop = threading.Event()
        self.stopped = False
        self.model = Model(name)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            statement, judge = self.model.next()
            sent = time.monotonic()
            lines = self.session.answer(statement, ANSWER_SECONDS)
            if lines is None:
                self.problems.append(f"{self.name}: no answer to {statement!r} within "
                                     f"{ANSWER_SECONDS} s, or csvdb ended")
                self.session.proc.kill()
                break
            problem = judge(lines)
            if problem:
                self.problems.append(f"{self.name}, {statement!r} sent at {sent - START:.1f} s "
                                     f"and answered at {time.monotonic() - START:.1f} s, "
                                     f"printed {lines}: {problem}")
            with self.progress:
                self.history.append((statement, lines, sent))
                self.progress.notify_all()
        with self.progress:
            self.stopped = True
            self.progress.notify_all()

    def acknowledged_since(self, moment):
        return sum(1 for _, lines, sent in list(self.history)
                   if sent >= moment and lines and not lines[0].startswith(("!", "Error")))

    def finish(self):
        """Ends the process after its statement under way; a problem if it ended badly."""
        self.stop.set()
        self.thread.join()
        status = self.session.end(ANSWER_SECONDS)
        if status != 0:
            self.problems.append(f"{self.name} ended with status {status}")


def failure_reason(line, action, kind, name):
    """The reason of a failure line of `action` on the `kind` `name`, or None for another
    line."""
    start = csvdb.failure_start(action, kind, name)
    if line.startswith(start) and line.endswith("."):
        return line[len(start):-1]
    return None


class Model:
    """The statements of one process, round after round, and what each outcome allows: an
    object's state is "there", "gone", or "unsure" after a statement that failed."""

    def __init__(self, name):
        self.name = name
        self.round = 0
        self.step = 0
        self.own = f"own_{name}"
        self.own_columns = []  # [column, "there", "gone" or "unsure"], in the order added
        self.shared_columns = []
        self.tables = {}  # name -> "there", "gone" or "unsure"
        self.databases = {}
        self.failed_writes = set()  # tables that an ALTER or CREATE TABLE failed on

    def next(self):
        """The next statement, and a function that judges its lines: a problem, or None."""
        r = self.round
        steps = [self._alter_own, self._alter_shared, self._create_table, self._select,
                 self._drop_table, self._create_database, self._drop_database]
        step = steps[self.step]
        self.step = (self.step + 1) % len(steps)
        if self.step == 0:
            self.round += 1
        return step(r)

    @staticmethod
    def _outcome(lines, success, action, kind, name, negative=None):
        """"ok", "failed", "negative" for the answer `negative`; or a problem string."""
        if lines == [success]:
            return "ok"
        if negative and lines == [csvdb.failed(action, kind, name, negative)]:
            return "negative"
        if len(lines) == 1 and failure_reason(lines[0], action, kind, name) in FAULT_REASONS:
            return "failed"
        removals = [csvdb.removal_failed(reason) for reason in FAULT_REASONS]
        if (action, kind) == ("drop", "database") and len(lines) == 1 and lines[0] in removals:
            return "failed"
        return "is neither its success nor a failure for a cause of the fault"

    def _alter(self, table, columns, column):
        def judge(lines):
            outcome = self._outcome(lines, csvdb.table_modified(table), "modify", "table", table)
            if outcome == "failed":
                self.failed_writes.add(table)
            if outcome in ("ok", "failed"):
                columns.append([column, "there" if outcome == "ok" else "unsure"])
                return None
            return outcome
        return f"ALTER TABLE {table} ADD {column} int;", judge

    def _alter_own(self, r):
        return self._alter(self.own, self.own_columns, f"c{r}")

    def _alter_shared(self, r):
        return self._alter("shared", self.shared_columns, f"{self.name}_{r}")

    def _create(self, kind, objects, name, statement):
        def judge(lines):
            success = (csvdb.table_created if kind == "table" else csvdb.database_created)(name)
            outcome = self._outcome(lines, success, "create", kind, name)
            if outcome == "failed" and kind == "table":
                self.failed_writes.add(name)
            if outcome in ("ok", "failed"):
                objects[name] = "there" if outcome == "ok" else "unsure"
                return None
            return outcome
        return statement, judge

    def _drop(self, kind, objects, name, statement):
        def judge(lines):
            success = (csvdb.table_deleted if kind == "table" else csvdb.database_deleted)(name)
            outcome = self._outcome(lines, success, "drop", kind, name, csvdb.DOES_NOT_EXIST)
            if outcome == "negative" and objects.get(name) == "there":
                return f"the {kind} was created"
            if outcome in ("ok", "negative"):
                objects[name] = "gone"
                return None
            if outcome == "failed":
                objects[name] = "unsure"
                return None
            return outcome
        return statement, judge

    def _create_table(self, r):
        name = f"n_{self.name}_{r}"
        return self._create("table", self.tables, name,
                            f"CREATE TABLE {name} (a int, b char(1));")

    def _drop_table(self, r):
        if r == 0:
            return self._select(r)
        name = f"n_{self.name}_{r - 1}"
        return self._drop("table", self.tables, name, f"DROP TABLE {name};")

    def _create_database(self, r):
        name = f"d_{self.name}_{r}"
        return self._create("database", self.databases, name, f"CREATE DATABASE {name};")

    def _drop_database(self, r):
        if r == 0:
            return self._select(r)
        name = f"d_{self.name}_{r - 1}"
        return self._drop("database", self.databases, name, f"DROP DATABASE {name};")

    def _select(self, r):
        table = self.own

        def judge(lines):
            if len(lines) == 1 and failure_reason(lines[0], "select", "table",
                                                  table) in FAULT_REASONS:
                return None
            if len(lines) != 1:
                return "is not one line"
            shown = lines[0].split(" | ")
            if shown[:2] != ["a int", "b int"]:
                return "lost the table's first columns"
            names = [s.removesuffix(" int") for s in shown[2:]]
            problem = columns_problem(names, self.own_columns)
            # What a failed ALTER left is settled once seen: it stays, or never comes.
            for column in self.own_columns:
                if column[1] == "unsure":
                    column[1] = "there" if column[0] in names else "gone"
            return problem
        return f"SELECT * FROM {table};", judge


def columns_problem(names, columns):
    """What is wrong with the column names `names` for the columns added so far, [name, state]
    in order: each one "there" is among them, none "gone", maybe those "unsure"; in that order
    and no other."""
    k = 0
    for name, state in columns:
        if k < len(names) and names[k] == name:
            if state == "gone":
                return f"column {name}, once seen missing after its ALTER failed, is back"
            k += 1
        elif state == "there":
            return f"column {name}, acknowledged, is missing"
    if k != len(names):
        return f"holds {names[k:][:3]}, never added or out of order"
    return None


def table_problems(tree, table, columns_of):
    """The table file must be whole, its first two columns a and b, then each process's
    columns as `columns_of` lists them."""
    entry = tree.get(f"{table}.csv")
    if entry is None or entry[0] != "file":
        return [f"{table}.csv is gone"]
    lines = entry[1].decode(errors="replace").split("\n")
    if len(lines) != 3 or lines[2]:
        return [f"{table}.csv is not two lines: {entry[1][:200]!r}"]
    names, types = lines[0].split(","), lines[1].split(",")
    if names[:2] != ["a", "b"] or types != ["int"] * len(names):
        return [f"{table}.csv holds {lines[0][:100]!r} / {lines[1][:100]!r}"]
    problems = []
    for owner, columns in columns_of.items():
        prefix = f"{owner}_" if table == "shared" else ""
        problem = columns_problem([n for n in names[2:] if n.startswith(prefix)], columns)
        if problem:
            problems.append(f"{table}.csv, {owner}'s columns: {problem}")
    return problems


def scratch_left(path, tree, workers):
    """Whether `path` is a scratch file that a fault may leave: one of a table that an ALTER or
    CREATE TABLE failed on, as after a crash; a second name of a table file that CREATE TABLE
    linked into place and could not then unlink, cut off; or an empty one, made by a create that
    the file system sent again after its answer was lost, whose second answer (EEXIST) sent
    csvdb to another scratch name."""
    if not csvdb.is_scratch(path):
        return False
    table = path[1:].rsplit(".csv.", 1)[0]
    if path.startswith(".csvdb.") or any(table in w.model.failed_writes for w in workers):
        return True
    if tree[path][:2] == ("file", b""):
        return True
    whole = ("file", NEW_TABLE.encode())
    return tree[path][:2] == whole and tree.get(f"{table}.csv", ())[:2] == whole


def end_state_problems(tree, workers):
    problems = []
    expected = {"shared.csv"}
    problems += table_problems(tree, "shared",
                               {w.name: w.model.shared_columns for w in workers})
    for w in workers:
        model = w.model
        expected.add(f"{model.own}.csv")
        problems += table_problems(tree, model.own, {w.name: model.own_columns})
        for kind, objects, entry_name, whole in (
                ("table", model.tables, "{}.csv", ("file", NEW_TABLE.encode())),
                ("database", model.databases, "{}", ("folder",))):
            for name, state in objects.items():
                entry = tree.get(entry_name.format(name))
                if entry is not None:
                    expected.add(entry_name.format(name))
                if state == "there" and entry is None:
                    problems.append(f"{kind} {name}, acknowledged, is gone")
                elif state == "gone" and entry is not None:
                    problems.append(f"{kind} {name}, acknowledged dropped, is there")
                elif entry is not None and entry[:len(whole)] != whole:
                    problems.append(f"{kind} {name} is not as its CREATE made it: {entry}")
    for path in sorted(set(tree) - expected):
        if not csvdb.is_database_lock(path) and not scratch_left(path, tree, workers):
            problems.append(f"left behind: {path}")
    return problems


def bed(command, machine, folder):
    subprocess.run(["bash", BED, command, machine, folder], check=True)


def cut_off(machine, folder):
    """Whether the machine of the bed in `folder` still has the table that cuts it off."""
    tables = subprocess.run(on(machine, folder) + ["nft", "list", "tables"], check=True,
                            capture_output=True, text=True, cwd="/")
    return "csvdb_cut" in tables.stdout.split()


def wait_for(workers, progress, moment, problems, what, seconds, count=STEADY):
    """Waits until every process has acknowledged `count` statements sent after `moment`;
    False, with a problem, after `seconds` or once a process has failed."""
    def steady():
        return all(w.acknowledged_since(moment) >= count for w in workers)

    def ended():
        return any(w.stopped for w in workers)

    with progress:
        if progress.wait_for(lambda: steady() or ended(), seconds) and steady():
            return True
    if ended():
        return False
    slow = [w.name for w in workers if w.acknowledged_since(moment) < count]
    problems.append(f"{', '.join(slow)} acknowledged fewer than {count} statements {what} "
                    f"within {seconds} s")
    return False


def c2_view(bed_folder, start):
    """The start folder as client c2 sees it."""
    code = f"from csvdb_test import snapshot; print(repr(snapshot({start!r})))"
    # The child finds csvdb_test on the PYTHONPATH that this test found it on.
    out = subprocess.run(on("c2", bed_folder) + ["python3", "-c", code], check=True,
                         capture_output=True, text=True, env=os.environ)
    return ast.literal_eval(out.stdout)


def start_workers(binary, bed_folder, start, problems, progress):
    """Two csvdb processes on each of clients c1 and c2, started on the statements of their
    models in the start folder `start`, made here with the tables they alter."""
    os.mkdir(start)
    for table in ["shared"] + [f"own_{c}{p}" for c in ("c1", "c2") for p in "ab"]:
        with open(os.path.join(start, f"{table}.csv"), "w") as f:
            f.write(TWO_COLUMNS)
    workers = [Worker(f"{client}{p}", client, bed_folder, binary, start, problems, progress)
               for client in ("c1", "c2") for p in "ab"]
    for w in workers:
        w.thread.start()
    return workers


def finish_workers(workers, bed_folder, start, problems):
    """Ends the processes; then, unless something went wrong already, adds what is wrong with
    the start folder: c1 and c2 see it differently, or it is not what the acknowledged
    statements made."""
    for w in workers:
        w.finish()
    if problems:
        return
    mine = csvdb.snapshot(start)
    theirs = c2_view(bed_folder, start)
    if mine != theirs:
        differ = sorted(p for p in set(mine) | set(theirs) if mine.get(p) != theirs.get(p))
        problems.append(f"c1 and c2 see the start folder differently: {differ[:5]}")
    problems += end_state_problems(mine, workers)


def statement_counts(workers):
    """How many statements the processes were sent, and how many of those failed."""
    statements = sum(len(w.history) for w in workers)
    failed = sum(1 for w in workers for _, lines, _ in w.history
                 if lines and lines[0].startswith(("!", "Error")))
    return statements, failed


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("partition", "brick_loss", "server_loss"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary, bed_folder, scenario = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    start = os.path.join(bed_folder, "mnt", "start")
    problems = []
    moments = []
    progress = threading.Condition()
    workers = start_workers(binary, bed_folder, start, problems, progress)
    began = time.monotonic()
    if wait_for(workers, progress, began, problems, "before the fault", RECOVERY_SECONDS):
        if scenario == "partition":
            bed("cut", "c2", bed_folder)
            cut = time.monotonic()
            moments.append(f"c2 cut at {cut - START:.1f} s")
            time.sleep(CUT_SECONDS)
            # A lock that c2 held when it was cut off stays held on some file systems until c2
            # is back, so a c1 statement that needs it fails only at the end of its lock wait,
            # and the next may need another: the cut lasts until c1 has gone on.
            wait_for(workers[:2], progress, cut, problems, "on c1 while c2 was cut",
                     C1_SECONDS - CUT_SECONDS, count=1)
            # Every statement needs the servers, so one that c2 answers with success while
            # cut off ran somewhere else: the scenario did not happen.
            for w in workers[2:]:
                if w.acknowledged_since(cut):
                    problems.append(f"{w.name} on c2 acknowledged statements while cut off")
            bed("join", "c2", bed_folder)
            moments.append(f"c2 joined again at {time.monotonic() - START:.1f} s")
            if cut_off("c2", bed_folder):
                problems.append("c2 is still cut off after its join")
        else:
            bed("kill", "s1", bed_folder)
            moments.append(f"s1 killed at {time.monotonic() - START:.1f} s")
        wait_for(workers, progress, time.monotonic(), problems, "after the fault",
                 RECOVERY_SECONDS)
    finish_workers(workers, bed_folder, start, problems)
    if not problems:
        return 0
    for problem in problems:
        print(f"FAIL {scenario}: {problem}")
    statements, failed = statement_counts(workers)
    print(f"{scenario}: {statements} statements, {failed} of them failed, in "
          f"{time.monotonic() - began:.0f} s; {', '.join(moments)}")
    tally = collections.Counter(" ".join(lines[0].split()[:3]) + " .. " +
                                lines[0].split(" because ")[-1]
                                for w in workers for _, lines, _ in w.history
                                if lines and lines[0].startswith(("!", "Error")))
    for line, count in tally.most_common():
        print(f"  {count} x {line}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
