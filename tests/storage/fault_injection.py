#!/usr/bin/env python3
"""Makes every file-system call of each mutating statement fail in turn, and kills csvdb at each
one, then checks what is left on disk.

Usage: fault_injection.py CSVDB

For each scenario the fixture is built directly, a traced run lists the calls csvdb makes once
its script is open, and every occurrence of every call kind is then made to fail (EIO; ENOSPC for
writes; EACCES for opens) and, in another run, to kill the process (SIGKILL). After each run:
- csvdb ended by itself (status 0 or 1) unless it was killed, and went on to the next line;
- the disk holds the old state or the whole new state, every file's bytes exact;
- no scratch entry is left, except after SIGKILL, or beside the stderr line of a failed
  database removal (a scratch folder holding only whole files of the old database);
- the success line was printed only with the new state on disk, a "!" line only with the old.
Prints one line per failing run and a closing count.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

CALLS = ("open,openat,read,write,fsync,fdatasync,close,rename,renameat,renameat2,unlink,"
         "unlinkat,mkdir,mkdirat,rmdir,getdents64,flock,newfstatat,statx,fstat,stat,lstat")
TABLE = "a,b\nint,varchar(20)\n"
SCRATCH = re.compile(r"_temp\d*(\.csv)?$")


class Scenario:
    def __init__(self, name, fixture, statement):
        self.name = name
        self.fixture = fixture  # path -> text, or None for a folder
        self.statement = statement


SCENARIOS = [
    Scenario("create database", {}, "CREATE DATABASE db;"),
    Scenario("drop database", {"db/t1.csv": TABLE, "db/t2.csv": "x\ny\n", "db/sub": None,
                               "db/sub/t3.csv": TABLE}, "DROP DATABASE db;"),
    Scenario("create table", {}, "CREATE TABLE t (a1 int, a2 varchar(20));"),
    Scenario("drop table", {"t.csv": TABLE}, "DROP TABLE t;"),
    Scenario("alter table", {"t.csv": TABLE}, "ALTER TABLE t ADD a3 float;"),
    Scenario("alter hand-edited table", {"t.csv": TABLE + "hand,written\nlast"},
             "ALTER TABLE t ADD a3 float;"),
]


def build(folder, fixture):
    for path, text in sorted(fixture.items()):
        full = os.path.join(folder, path)
        if text is None:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def snapshot(folder):
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            if os.path.islink(full):
                state[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                state[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    state[rel] = ("file", f.read())
    return state


def is_scratch(rel, known):
    top = rel.split(os.sep)[0]
    return any(SCRATCH.search(part) and part not in known for part in (top, os.path.basename(rel)))


class Run:
    def __init__(self, binary, scenario, inject=None):
        self.work = tempfile.mkdtemp(prefix="csvdb-fault-")
        self.start = os.path.join(self.work, "start")
        self.script = os.path.join(self.work, "script.sql")
        os.mkdir(self.start)
        build(self.start, scenario.fixture)
        with open(self.script, "w") as f:
            f.write(scenario.statement + "\n")
        trace = ["strace", "-f", "-qq", "-o", os.path.join(self.work, "trace")]
        if inject:
            kind = inject.split(":")[0].split("=")[1]
            trace += ["-e", "trace=" + kind, "-e", inject]
        else:
            trace += ["-e", "trace=" + CALLS]
        result = subprocess.run(trace + [binary, self.script], cwd=self.start,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.status = result.returncode
        self.stdout = result.stdout.decode(errors="replace").splitlines()
        self.stderr = result.stderr.decode(errors="replace")
        self.state = snapshot(self.start)
        with open(os.path.join(self.work, "trace")) as f:
            self.trace = f.read().splitlines()

    def cleanup(self):
        shutil.rmtree(self.work)

    def csvdb_calls(self):
        """Returns (kind, occurrence) for every traced call made once the script is open."""
        counts, calls, started = {}, [], False
        for line in self.trace:
            match = re.match(r"\d+\s+(\w+)\(", line)
            if not match:
                continue
            kind = match.group(1)
            counts[kind] = counts.get(kind, 0) + 1
            started = started or (self.script in line and kind in ("open", "openat"))
            if started:
                calls.append((kind, counts[kind]))
        return calls


def error_for(kind):
    if kind == "write":
        return "ENOSPC"
    if kind in ("open", "openat"):
        return "EACCES"
    return "EIO"


def check(run, scenario, old, new, success, killed):
    problems = []
    known = {p.split(os.sep)[0] for p in list(old) + list(new)}
    known |= {os.path.basename(p) for p in list(old) + list(new)}
    scratch = {p: v for p, v in run.state.items() if is_scratch(p, known)}
    visible = {p: v for p, v in run.state.items() if p not in scratch}
    if killed:
        if run.status != -9:
            problems.append(f"status {run.status}, expected death by SIGKILL")
    elif run.status not in (0, 1):
        problems.append(f"status {run.status}")
    if not killed and run.status == 0 and (not run.stdout or run.stdout[-1] != "All Done."):
        if "write" not in run.injected:
            problems.append("did not go on to the end of the script")
    if visible not in (old, new):
        problems.append("disk holds neither the old nor the new state: " + describe(visible, old, new))
    removal_failed = "Error deleting folder" in run.stderr
    if scratch and not killed:
        if not (removal_failed and scratch_holds_old_files(scratch, old)):
            problems.append("scratch left: " + ", ".join(sorted(scratch)))
    if success in run.stdout and (visible != new or scratch):
        problems.append(f"printed {success!r} without the new state on disk")
    if any(line.startswith("!") for line in run.stdout) and visible != old:
        problems.append("printed a failure but the disk changed")
    if removal_failed and visible != old and not scratch:
        problems.append("reported a failed removal but the database is gone")
    return problems


def scratch_holds_old_files(scratch, old):
    for path, value in scratch.items():
        parts = path.split(os.sep)
        original = os.sep.join([SCRATCH.sub("", parts[0])] + parts[1:])
        if value[0] == "file" and old.get(original) != value:
            return False
    return True


def describe(visible, old, new):
    extra = sorted(set(visible) - set(old) - set(new))
    differing = sorted(p for p in visible if visible.get(p) not in (old.get(p), new.get(p)))
    missing = sorted((set(old) & set(new)) - set(visible))
    return f"extra {extra}, differing {differing}, missing {missing}"


def main():
    binary = os.path.abspath(sys.argv[1])
    passed = failed = 0
    for scenario in SCENARIOS:
        clean = Run(binary, scenario)
        old = snapshot_of(scenario)
        new = clean.state
        success = clean.stdout[0] if clean.stdout else ""
        calls = clean.csvdb_calls()
        clean.cleanup()
        if not success or success.startswith("!") or old == new:
            print(f"FAIL {scenario.name}: the clean run did not change the disk ({success!r})")
            failed += 1
            continue
        for kind, occurrence in calls:
            for killed in (False, True):
                action = "signal=KILL" if killed else "error=" + error_for(kind)
                inject = f"inject={kind}:{action}:when={occurrence}"
                run = Run(binary, scenario, inject)
                run.injected = kind
                problems = check(run, scenario, old, new, success, killed)
                run.cleanup()
                if problems:
                    failed += 1
                    print(f"FAIL {scenario.name}, {inject}: " + "; ".join(problems))
                else:
                    passed += 1
    print(f"fault injection: {passed} passed, {failed} failed")
    return 1 if failed else 0


def snapshot_of(scenario):
    folder = tempfile.mkdtemp(prefix="csvdb-fixture-")
    try:
        build(folder, scenario.fixture)
        return snapshot(folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
