#!/usr/bin/env python3
"""Several csvdb processes on one database at once lose no change.

Usage: concurrency.py CSVDB
1. 8 processes each add 50 distinct columns to one table: all 400 arrive, and line 1 and
   line 2 hold the same number of fields.
2. 8 processes race CREATE TABLE of the same 50 names: exactly one "created" per name, and
   each file is whole, exactly as the process that reported it wrote it.
Prints one line per failure and a closing count.
"""
import os
import subprocess
import sys
import tempfile

PROCESSES = 8
EACH = 50


def run_all(binary, folder, scripts):
    procs = []
    for index, lines in enumerate(scripts):
        path = os.path.join(folder, f"../script{index}.sql")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        procs.append(subprocess.Popen([binary, path], cwd=folder, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, stdin=subprocess.DEVNULL))
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        results.append((proc.returncode, out.decode().splitlines(), err.decode()))
    return results


def parallel_alters(binary, folder):
    problems = []
    with open(os.path.join(folder, "t.csv"), "w") as f:
        f.write("a,b\nint,int\n")
    scripts = [[f"ALTER TABLE t ADD p{p}_c{c} t{p}_{c};" for c in range(EACH)]
               for p in range(PROCESSES)]
    for status, out, err in run_all(binary, folder, scripts):
        if status != 0 or err or out.count("Table t modified.") != EACH:
            problems.append(f"a process answered {status}, {err!r}, {out[:3]}")
    with open(os.path.join(folder, "t.csv")) as f:
        lines = f.read().split("\n")
    names, types = lines[0].split(","), lines[1].split(",")
    wanted = {f"p{p}_c{c}" for p in range(PROCESSES) for c in range(EACH)}
    if len(names) != len(types):
        problems.append(f"line 1 has {len(names)} fields, line 2 {len(types)}")
    if set(names[2:]) != wanted or len(names) != 2 + len(wanted):
        problems.append(f"{len(wanted - set(names))} columns lost, {len(names)} fields")
    for name, type_ in zip(names[2:], types[2:]):
        if type_ != name.replace("p", "t", 1).replace("_c", "_"):
            problems.append(f"column {name} has type {type_}")
            break
    leftovers = sorted(n for n in os.listdir(folder) if n != "t.csv")
    if leftovers:
        problems.append(f"left behind: {leftovers}")
    return problems


def racing_creates(binary, folder):
    problems = []
    scripts = [[f"CREATE TABLE n{i} (by{p} int, col varchar({p}));" for i in range(EACH)]
               for p in range(PROCESSES)]
    results = run_all(binary, folder, scripts)
    for i in range(EACH):
        creators = [p for p, (_, out, _) in enumerate(results) if f"Table n{i} created." in out]
        if len(creators) != 1:
            problems.append(f"table n{i} reported created by {creators}")
            continue
        with open(os.path.join(folder, f"n{i}.csv")) as f:
            text = f.read()
        p = creators[0]
        if text != f"by{p},col\nint,varchar({p})\n":
            problems.append(f"table n{i} holds {text!r}")
        for q, (_, out, _) in enumerate(results):
            if q != p and f"!Failed to create table n{i} because it already exists." not in out:
                problems.append(f"process {q} did not report n{i} as existing")
    leftovers = sorted(n for n in os.listdir(folder) if "_temp" in n)
    if leftovers:
        problems.append(f"left behind: {leftovers}")
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    passed = failed = 0
    for test in (parallel_alters, racing_creates):
        with tempfile.TemporaryDirectory(prefix="csvdb-race-") as work:
            folder = os.path.join(work, "start")
            os.mkdir(folder)
            problems = test(binary, folder)
        for problem in problems:
            print(f"FAIL {test.__name__}: {problem}")
        failed += bool(problems)
        passed += not problems
    print(f"concurrency: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
