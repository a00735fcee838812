#!/usr/bin/env python3
"""Several csvdb processes on one database at once lose no change and tell no untruth.

Usage: concurrency.py CSVDB [PREFIX...]
With PREFIXes, each a command line such as an nsenter into the namespaces of a machine, the
processes are spread over them: process k runs through PREFIX k modulo their number.
1. 8 processes each add 50 distinct columns to one table: all 400 arrive, and line 1 and
   line 2 hold the same number of fields.
2. 8 processes race CREATE TABLE of the same 50 names: exactly one "created" per name, and
   each file is whole, exactly as the process that reported it wrote it.
The processes below run free, a few hundred statements each, all on one database:
3. ALTERs of t against CREATE, ALTER, SELECT and DROP of t_temp in turn: t gains all its
   columns and t_temp answers as a table of its own every time.
4. DROP and CREATE of t in turn against two processes altering t: every DROP says "deleted" and
   the CREATE after it "created" (an ALTER holds t's lock until its new file is in place, so no
   DROP finds t gone and no CREATE finds it back); the ALTERs say "modified" or that t does not
   exist, and t ends whole, holding only columns whose ALTER said "modified", each process's in
   its order.
5. Two processes each drop and create database d in turn: every answer is "deleted", "created"
   or that d does not exist or already exists, the successes add up to whether d is there at
   the end, and nothing is written on standard error.
6. CREATE TABLE in d against drops and creates of d: every create and drop of d succeeds, each
   CREATE TABLE says "created" or that d's folder is gone, and d ends holding only tables whose
   CREATE said "created", each whole.
After each, no scratch file (".NAME.csv.XXXXXX", ".csvdb.XXXXXX") is left and every table file
is whole. Prints one line per failure.
"""
import os
import shlex
import subprocess
import sys
import tempfile
from itertools import zip_longest
import csvdb_test as csvdb
from csvdb_test import binary_or_exit, is_database_lock, is_scratch, snapshot

PROCESSES = 8
# Statements of each racing process, and of each free-running one (a multiple of 4). A shared
# file system where machines hand a table's capabilities back and forth at every statement
# (CephFS: half a second) runs fewer, CSVDB_RACE_EACH and CSVDB_RACE_FREE.
EACH = int(os.environ.get("CSVDB_RACE_EACH", "50"))
FREE = int(os.environ.get("CSVDB_RACE_FREE", "300"))
# The words that each process's command begins with, one list for each machine, taken in turn.
PREFIXES = [[]]


def command(index, argv):
    return PREFIXES[index % len(PREFIXES)] + argv


def write_script(folder, index, lines):
    path = os.path.join(folder, f"../script{index}.sql")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def collect(procs):
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=csvdb.HANG)
        results.append((proc.returncode, out.decode().splitlines(), err.decode()))
    return results


def run_all(binary, folder, scripts):
    procs = [subprocess.Popen(command(index, [binary, write_script(folder, index, lines)]),
                              cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
             for index, lines in enumerate(scripts)]
    return collect(procs)


def ended_well(results, names):
    """Problems of processes that did not end with status 0 and "All Done.", or wrote on
    standard error; strips "All Done." from each output."""
    problems = []
    for name, (status, out, err) in zip(names, results):
        if status != 0 or err or not out or out[-1] != csvdb.ALL_DONE:
            problems.append(f"{name} answered {status}, {err!r}, last line {out[-1:]}")
        if out and out[-1] == csvdb.ALL_DONE:
            out.pop()
    return problems


def unexpected_lines(name, out, allowed):
    """The first lines of `out` that are not among `allowed`, as one problem."""
    strange = [line for line in out if line not in allowed]
    return [f"{name} printed {strange[:3]} ({len(strange)} such lines)"] if strange else []


def first_difference(name, out, wanted):
    """The first line where `out` is not `wanted`, as one problem."""
    for k, (line, want) in enumerate(zip_longest(out, wanted)):
        if line != want:
            return [f"{name}'s line {k + 1}: printed {line!r}, wanted {want!r}"]
    return []


def file_problems(folder, wanted):
    """Scratch files and entries other than `wanted` anywhere under `folder`, and table files
    that are not whole: two lines ending in a newline, of the same number of fields."""
    problems = []
    for rel, entry in sorted(snapshot(folder).items()):
        name = os.path.basename(rel)
        if is_database_lock(name):
            continue
        if is_scratch(name):
            problems.append(f"scratch file left: {rel}")
        elif rel not in wanted:
            problems.append(f"left behind: {rel}")
        elif name.endswith(".csv") and entry[0] == "file":
            text = entry[1].decode()
            lines = text.split("\n")
            if len(lines) != 3 or lines[2] or lines[0].count(",") != lines[1].count(","):
                problems.append(f"{rel} is not whole: {text[:200]!r}")
    return problems


def parallel_alters(binary, folder):
    problems = []
    with open(os.path.join(folder, "t.csv"), "w") as f:
        f.write("a,b\nint,int\n")
    scripts = [[f"ALTER TABLE t ADD p{p}_c{c} t{p}_{c};" for c in range(EACH)]
               for p in range(PROCESSES)]
    for status, out, err in run_all(binary, folder, scripts):
        if status != 0 or err or out.count(csvdb.table_modified("t")) != EACH:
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
        created = csvdb.table_created(f"n{i}")
        creators = [p for p, (_, out, _) in enumerate(results) if created in out]
        if len(creators) != 1:
            problems.append(f"table n{i} reported created by {creators}")
            continue
        with open(os.path.join(folder, f"n{i}.csv")) as f:
            text = f.read()
        p = creators[0]
        if text != f"by{p},col\nint,varchar({p})\n":
            problems.append(f"table n{i} holds {text!r}")
        for q, (_, out, _) in enumerate(results):
            exists = csvdb.failed("create", "table", f"n{i}", csvdb.ALREADY_EXISTS)
            if q != p and exists not in out:
                problems.append(f"process {q} did not report n{i} as existing")
    leftovers = sorted(n for n in os.listdir(folder)
                       if is_scratch(n) or n not in {f"n{i}.csv" for i in range(EACH)})
    if leftovers:
        problems.append(f"left behind: {leftovers}")
    return problems


def alters_beside_t_temp(binary, folder):
    with open(os.path.join(folder, "t.csv"), "w") as f:
        f.write("a,b\nint,int\n")
    cycle = ["CREATE TABLE t_temp (x int, y int);", "ALTER TABLE t_temp ADD X int;",
             "SELECT * FROM t_temp;", "DROP TABLE t_temp;"]
    answers = [csvdb.table_created("t_temp"), csvdb.table_modified("t_temp"),
               csvdb.columns(["x", "y", "X"], ["int"] * 3), csvdb.table_deleted("t_temp")]
    scripts = [[f"ALTER TABLE t ADD a{i} int;" for i in range(FREE)], cycle * (FREE // 4)]
    results = run_all(binary, folder, scripts)
    problems = ended_well(results, ("t's alterer", "t_temp's cycler"))
    problems += first_difference("t's alterer", results[0][1], [csvdb.table_modified("t")] * FREE)
    problems += first_difference("t_temp's cycler", results[1][1], answers * (FREE // 4))
    with open(os.path.join(folder, "t.csv")) as f:
        text = f.read()
    wanted = "a,b" + "".join(f",a{i}" for i in range(FREE)) + "\nint,int" + ",int" * FREE + "\n"
    if text != wanted:
        problems.append(f"t.csv holds {text[:200]!r}..., not its own {FREE} columns")
    return problems + file_problems(folder, {"t.csv"})


def drops_and_creates_against_alters(binary, folder):
    for table in ("t", "own1", "own2"):
        with open(os.path.join(folder, f"{table}.csv"), "w") as f:
            f.write("x,y\nint,int\n")
    scripts = [["DROP TABLE t;", "CREATE TABLE t (x int, y int);"] * (FREE // 2)]
    # An ALTER that finds t gone fails at once; each is followed by an ALTER of the process's
    # own table, so that the ALTERs of t do not all come and go while t is missing.
    scripts += [[f"ALTER TABLE {table} ADD p{p}_{i} int;"
                 for i in range(FREE // 2) for table in ("t", f"own{p}")] for p in (1, 2)]
    results = run_all(binary, folder, scripts)
    problems = ended_well(results, ("dropper", "alterer 1", "alterer 2"))
    problems += first_difference("dropper", results[0][1],
                                 [csvdb.table_deleted("t"), csvdb.table_created("t")] * (FREE // 2))
    modified = {}
    for p in (1, 2):
        out = results[p][1]
        problems += unexpected_lines(f"alterer {p}", out[::2], {
            csvdb.table_modified("t"), csvdb.failed("select", "table", "t", csvdb.DOES_NOT_EXIST)})
        problems += first_difference(f"alterer {p}", out[1::2],
                                     [csvdb.table_modified(f"own{p}")] * (FREE // 2))
        modified[p] = [i for i, line in enumerate(out[::2]) if line == csvdb.table_modified("t")]
        with open(os.path.join(folder, f"own{p}.csv")) as f:
            text = f.read()
        columns = range(FREE // 2)
        if text != ("x,y" + "".join(f",p{p}_{i}" for i in columns) + "\nint,int"
                    + ",int" * len(columns) + "\n"):
            problems.append(f"own{p}.csv lost columns: {text[:200]!r}...")
    with open(os.path.join(folder, "t.csv")) as f:
        lines = f.read().split("\n")
    names, types = lines[0].split(","), lines[1].split(",")
    if names[:2] != ["x", "y"] or types != ["int"] * len(names):
        problems.append(f"t.csv holds {lines[0][:100]!r} / {lines[1][:100]!r}")
    for p in (1, 2):
        added = [int(n.split("_")[1]) for n in names[2:] if n.startswith(f"p{p}_")]
        if added != sorted(added) or not set(added) <= set(modified[p]):
            problems.append(f"t.csv holds alterer {p}'s columns {added}, not all said modified")
    return problems + file_problems(folder, {"t.csv", "own1.csv", "own2.csv"})


DATABASE_ANSWERS = {csvdb.database_deleted("d"), csvdb.database_created("d"),
                    csvdb.failed("drop", "database", "d", csvdb.DOES_NOT_EXIST),
                    csvdb.failed("create", "database", "d", csvdb.ALREADY_EXISTS)}


def racing_database_cycles(binary, folder):
    os.mkdir(os.path.join(folder, "d"))
    with open(os.path.join(folder, "d", "u.csv"), "w") as f:
        f.write("a,b\nint,int\n")
    script = ["DROP DATABASE d;", "CREATE DATABASE d;"] * (FREE // 2)
    results = run_all(binary, folder, [script, script])
    problems = ended_well(results, ("cycler 1", "cycler 2"))
    lines = [line for _, out, _ in results for line in out]
    for index, (_, out, _) in enumerate(results):
        problems += unexpected_lines(f"cycler {index + 1}", out, DATABASE_ANSWERS)
    there = os.path.isdir(os.path.join(folder, "d"))
    created = lines.count(csvdb.database_created("d"))
    deleted = lines.count(csvdb.database_deleted("d"))
    if created - deleted != there - 1:
        problems.append(f"{created} said created and {deleted} deleted, but d is "
                        f"{'there' if there else 'gone'} at the end")
    return problems + file_problems(folder, {"d"} if deleted else {"d", "d/u.csv"})


CYCLE = ["DROP DATABASE d;", "CREATE DATABASE d;", "CREATE TABLE pad (a int, b int);",
         "DROP TABLE pad;"]
CYCLE_ANSWERS = [csvdb.database_deleted("d"), csvdb.database_created("d"),
                 csvdb.table_created("pad"), csvdb.table_deleted("pad")]


def creates_against_database_drops(binary, folder):
    os.mkdir(os.path.join(folder, "d"))
    # The creator reads its statements from a pipe of ours, so that the cycler starts only once
    # the creator uses d. A CREATE TABLE that finds d gone fails at once; each is followed by a
    # CREATE DATABASE of its own, which syncs the start folder, so that the creates do not all
    # come and go while d is missing. The cycler leaves d in place while it creates and drops a
    # table in the start folder, or few CREATE TABLEs would find it there long enough.
    statements, feed = os.pipe()
    creator = subprocess.Popen(command(0, [binary]), cwd=folder, stdin=statements,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(statements)
    with open(feed, "wb", buffering=0) as feeding:
        feeding.write(b"USE d\n")
        first = creator.stdout.readline().decode()
        if first != csvdb.using_database("d") + "\n":
            feeding.close()
            creator.communicate(timeout=csvdb.HANG)
            return [f"the creator answered USE d with {first!r}"]
        script = write_script(folder, 0, CYCLE * (FREE // 4))
        cycler = subprocess.Popen(command(1, [binary, script]), cwd=folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        feeding.write("".join(f"CREATE TABLE t{i} (a int, b int);\nCREATE DATABASE e{i};\n"
                              for i in range(FREE // 2)).encode())
    (cycler_status, cycler_out, cycler_err), (status, out, err) = collect([cycler, creator])
    problems = ended_well([(cycler_status, cycler_out, cycler_err)], ["cycler"])
    if status != 0 or err:
        problems.append(f"the creator answered {status}, {err!r}")
    problems += first_difference("the cycler", cycler_out, CYCLE_ANSWERS * (FREE // 4))
    if len(out) != FREE:
        problems.append(f"the creator printed {len(out)} lines for {FREE} statements")
    wanted = {"d"} | {f"e{i}" for i in range(FREE // 2)}
    for i, (create, make) in enumerate(zip(out[::2], out[1::2])):
        if create == csvdb.table_created(f"t{i}"):
            wanted.add(f"d/t{i}.csv")
        elif create != csvdb.failed("create", "table", f"t{i}", csvdb.NO_SUCH_FOLDER):
            problems.append(f"the creator's CREATE TABLE t{i} printed {create!r}")
        if make != csvdb.database_created(f"e{i}"):
            problems.append(f"the creator's CREATE DATABASE e{i} printed {make!r}")
    for rel in sorted(wanted):
        path = os.path.join(folder, rel)
        if rel.endswith(".csv") and os.path.exists(path):
            with open(path) as f:
                if f.read() != "a,b\nint,int\n":
                    problems.append(f"{rel} is not as its CREATE TABLE wrote it")
    return problems + file_problems(folder, wanted)


def main():
    binary = binary_or_exit(sys.argv[:2], __doc__, needs_strace=False)
    PREFIXES[:] = [shlex.split(prefix) for prefix in sys.argv[2:]] or [[]]
    def in_a_folder(test):
        with tempfile.TemporaryDirectory(prefix="csvdb-race-") as work:
            folder = os.path.join(work, "start")
            os.mkdir(folder)
            return test(binary, folder)
    return csvdb.run_checks([(test.__name__, lambda test=test: in_a_folder(test)) for test in (
        parallel_alters, racing_creates, alters_beside_t_temp, drops_and_creates_against_alters,
        racing_database_cycles, creates_against_database_drops)])


if __name__ == "__main__":
    sys.exit(main())
