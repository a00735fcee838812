#!/usr/bin/env python3
"""Runs the benchmark suite and writes bench/results.csv and bench/results.png.

Usage: run.py --build BUILD_DIR [--quick | --only STEP] [--out DIR]
BUILD_DIR is a release build configured with -DCSVDB_BENCH=ON (it holds csvdb, and bench/ with
floor, empty_main and parser_bench). --quick is the smoke run: tiny sizes, one repetition, each
figure produced and printed but none judged, nothing written. --only runs the full run of that
one step, puts its figures into results.csv in place of its old ones, leaves the others and the
plot as they are (--only throughput draws the plot again, from its figures), and judges its
targets only. Exits 1 when a figure could not be produced and,
in a full run, when a target is missed.
"""
import argparse
import collections
import csv
import difflib
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import drop_under_load  # noqa: E402
import workload  # noqa: E402

Programs = collections.namedtuple("Programs", "csvdb floor empty_main parser_bench")

# The engines of the throughput figures, in the order they run and are plotted; the sqlite3 ones
# by the script of their durability.
SQLITE = {"sqlite3 EXTRA": "sqlite_extra.sql", "sqlite3 default": "sqlite_default.sql",
          "sqlite3 WAL": "sqlite_wal.sql", "sqlite3 OFF": "sqlite_off.sql"}
ENGINES = ["csvdb", "floor", *SQLITE]

# The kinds of line that do no work on files, left out where the file system is what is timed.
NO_FILE_WORK = ("comment", "blank line")
# The distributed file systems timed on a test bed of theirs (tests/FS/bed.sh).
SHARED = ("glusterfs", "moosefs", "cephfs")

# Tables in each database that a DROP DATABASE of the system call figures removes.
DROPPED_TABLES = 10
TWO_LINES = "a,b\nint,char(1)\n"


class Results:
    def __init__(self):
        self.rows = []

    def add(self, section, name, value, unit):
        self.rows.append((section, name, value, unit))
        print(f"  {section:12} {name:48} {value:>14.6g} {unit}")

    def write(self, path):
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(("section", "name", "value", "unit"))
            out.writerows(self.rows)

    def merge_into(self, path):
        """Writes the figures in `path` with these in place of those of the same name; a
        `path` not there yet gets these alone."""
        try:
            with open(path, newline="") as f:
                old = [tuple(row) for row in csv.reader(f)][1:]
        except FileNotFoundError:
            old = []
        mine = {(s, n) for s, n, _, _ in self.rows}
        self.rows = [row for row in old if (row[0], row[1]) not in mine] + self.rows
        self.write(path)

    def get(self, section, name):
        """Returns a figure; KeyError when it was not produced."""
        for s, n, v, _ in self.rows:
            if s == section and n == name:
                return v
        raise KeyError(f"no figure {section} {name}")


def run_timed(argv, cwd, stdin_path=None):
    """Runs argv in cwd; returns (seconds, peak resident kB)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv} failed with {status}")
    return elapsed, usage.ru_maxrss


def fresh(parent):
    return tempfile.mkdtemp(prefix="run-", dir=parent)


def engine_runs(programs, work):
    """Returns, for each engine, what runs the workload in `work` in a given folder."""
    script = os.path.join(work, "csvdb.sql")
    runs = {"csvdb": lambda d: run_timed([programs.csvdb, script], d),
            "floor": lambda d: run_timed([programs.floor, script], d)}
    for name, file in SQLITE.items():
        runs[name] = lambda d, file=file: run_timed(["sqlite3", "main.sqlite"], d,
                                                   os.path.join(work, file))
    return runs


def tree(folder):
    """Returns each entry under `folder` as (path, mode, bytes of a file), sorted."""
    entries = []
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            data = b""
            if stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    data = f.read()
            entries.append((os.path.relpath(path, folder), stat.filemode(mode), data))
    return sorted(entries)


def diff(a, b, a_name, b_name):
    return "\n".join(difflib.unified_diff(a, b, a_name, b_name, lineterm=""))


def check_floor(programs, work):
    """Raises unless the floor prints what csvdb prints and leaves the same files, and neither
    leaves a scratch file; a floor that does less than csvdb would make a false yardstick."""
    script = os.path.join(work, "csvdb.sql")
    outputs, trees = {}, {}
    for name in ("csvdb", "floor"):
        folder = fresh(work)
        run = subprocess.run([getattr(programs, name), script], cwd=folder, check=True,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        outputs[name] = run.stdout.splitlines()
        trees[name] = [f"{path} {mode} {data!r}" for path, mode, data in tree(folder)]
        shutil.rmtree(folder)
    if outputs["csvdb"] != outputs["floor"]:
        raise RuntimeError("the floor prints other lines than csvdb:\n" +
                           diff(outputs["csvdb"], outputs["floor"], "csvdb", "floor"))
    if trees["csvdb"] != trees["floor"]:
        raise RuntimeError("the floor leaves other files than csvdb:\n" +
                           diff(trees["csvdb"], trees["floor"], "csvdb", "floor"))
    # A database's lock file is no scratch file: it stays beside the database it locks.
    left = [line for line in trees["csvdb"] if os.path.basename(line.split(" ")[0])[0] == "."
            and ".csvdb-lock" not in line.split(" ")[0]]
    if left:
        raise RuntimeError("scratch files left:\n" + "\n".join(left))


def throughput(res, programs, n, repeats, file_systems):
    print(f"Throughput, {n} statements of mixed schema work")
    for fs_name, root in file_systems:
        work = tempfile.mkdtemp(prefix="csvdb-bench-", dir=root)
        try:
            workload.main_into(n, work)
            check_floor(programs, work)
            runs = engine_runs(programs, work)
            times = {name: [] for name in ENGINES}
            os.sync()
            for _ in range(repeats):  # interleaved, so that drift on the machine cancels out
                for name in ENGINES:
                    folder = fresh(work)
                    times[name].append(runs[name](folder)[0])
                    shutil.rmtree(folder)
                    # Else the next engine's first syncs would write this removal to the
                    # journal, and whatever this engine left unsynced.
                    os.sync()
        finally:
            shutil.rmtree(work)
        median = {name: statistics.median(samples) for name, samples in times.items()}
        for name in ENGINES:
            res.add("throughput", f"{fs_name} {name} seconds", median[name], "s")
            res.add("throughput", f"{fs_name} {name} statements/s", n / median[name], "1/s")
        for name in SQLITE:
            res.add("ratio", f"{fs_name} {name} time / csvdb time",
                    median[name] / median["csvdb"], "x")
        res.add("ratio", f"{fs_name} csvdb time / floor time", median["csvdb"] / median["floor"],
                "x")


def count_calls(program, folder, script):
    log = os.path.join(folder, "..", "strace.log")
    subprocess.run(["strace", "-f", "-c", "-o", log, program, script], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(log) as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[0].split()[3])


def instructions_run(program, script, folder):
    """The user-space instructions `program` runs on `script` in `folder`, as callgrind counts
    them."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          program, script], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    collected = [line for line in out.splitlines() if "Collected :" in line]
    if not collected:
        raise RuntimeError(f"callgrind counted nothing: {out[-300:]}")
    return int(collected[-1].split()[-1])


def instructions(res, programs, n, m):
    """csvdb's and the floor's user-space instructions per statement of the mixed workload on
    tmpfs: the run of 2n lines less the run of n, so that the start and the end count for
    nothing; and per line of each kind of the system-call figures, m more lines of it."""
    print(f"Instructions per statement, {n} of mixed schema work (callgrind)")
    per = {}
    for name, program in (("csvdb", programs.csvdb), ("floor", programs.floor)):
        counts = []
        for lines in (n, 2 * n):
            work = tempfile.mkdtemp(prefix="csvdb-bench-", dir="/dev/shm")
            try:
                workload.main_into(lines, work)
                counts.append(instructions_run(program, os.path.join(work, "csvdb.sql"),
                                               fresh(work)))
            finally:
                shutil.rmtree(work)
        per[name] = (counts[1] - counts[0]) / n
        res.add("instructions", f"{name} per statement", per[name], "instructions")
    res.add("instructions", "csvdb / floor", per["csvdb"] / per["floor"], "x")
    print(f"Instructions per line of each kind, {m} more of it (callgrind)")
    count = lambda program, folder, script: instructions_run(program, script, folder)
    for kind, (fixture, statement) in call_kinds(2 * m).items():
        kind_per = {name: per_line(count, program, fixture, statement, m, "/dev/shm")
                    for name, program in (("csvdb", programs.csvdb), ("floor", programs.floor))}
        for name, value in kind_per.items():
            res.add("instructions", f"{kind} {name}", value, "instructions")
        if kind_per["floor"] > 0:
            res.add("instructions", f"{kind} csvdb / floor", kind_per["csvdb"] / kind_per["floor"],
                    "x")


def instructions_targets(res):
    return [("user-space instructions per statement within 1.5 x the floor's",
             lambda: res.get("instructions", "csvdb / floor") <= 1.5)]


def in_database(statement):
    """`statement`'s lines in database d, which the first line before them puts in use: table
    statements there take the database's lock."""
    return lambda i: ("USE d;\n" if i == 0 else "") + statement(i)


# The database in use, with its lock file.
IN_USE = ["d/", ".d.csvdb-lock", ".csvdb-lock-names"]


def call_kinds(m):
    """Each kind of line: (the entries its m lines need, folders ending in "/", each database with
    the lock file that CREATE DATABASE makes beside it; line i)."""
    databases = ([f"d{i}/" for i in range(m)] + [f".d{i}.csvdb-lock" for i in range(m)]
                 + [".csvdb-lock-names"])
    return {
        "USE": (IN_USE, lambda i: "USE d;"),
        "CREATE DATABASE": ([], lambda i: f"CREATE DATABASE d{i};"),
        f"DROP DATABASE of {DROPPED_TABLES} tables": (
            databases + [f"d{i}/t{j}.csv" for i in range(m) for j in range(DROPPED_TABLES)],
            lambda i: f"DROP DATABASE d{i};"),
        "CREATE TABLE": ([], lambda i: f"CREATE TABLE t{i} (a int, b char(1));"),
        "DROP TABLE": ([f"t{i}.csv" for i in range(m)], lambda i: f"DROP TABLE t{i};"),
        "SELECT": (["t.csv"], lambda i: "SELECT * FROM t;"),
        "ALTER TABLE": (["t.csv"], lambda i: f"ALTER TABLE t ADD c{i} int;"),
        "CREATE TABLE in a database": (
            IN_USE, in_database(lambda i: f"CREATE TABLE t{i} (a int, b char(1));")),
        "DROP TABLE in a database": (
            IN_USE + [f"d/t{i}.csv" for i in range(m)], in_database(lambda i: f"DROP TABLE t{i};")),
        "SELECT in a database": (IN_USE + ["d/t.csv"], in_database(lambda i: "SELECT * FROM t;")),
        "ALTER TABLE in a database": (
            IN_USE + ["d/t.csv"], in_database(lambda i: f"ALTER TABLE t ADD c{i} int;")),
        "comment": ([], lambda i: "-- a comment"),
        "blank line": ([], lambda i: ""),
    }


def make_fixture(folder, fixture):
    """Makes the entries of `fixture` in `folder`: folders, empty lock files, and tables."""
    for entry in fixture:
        if entry.endswith("/"):
            os.mkdir(os.path.join(folder, entry))
        elif entry.endswith(".csvdb-lock"):
            open(os.path.join(folder, entry), "w").close()
        else:
            with open(os.path.join(folder, entry), "w") as f:
                f.write(TWO_LINES)


def per_line(count, program, fixture, statement, m, root=None):
    """What m more lines add to `count(program, folder, script)`, over m: that of 2m lines less
    that of m, so that what a run does once (its start, the read that finds the script's end,
    the making of a lock file) is counted in neither. `fixture` holds what 2m lines need; the
    runs are made in a folder under `root`, the system's temporary folder if None."""
    counts = []
    for lines in (m, 2 * m):
        work = tempfile.mkdtemp(prefix="csvdb-lines-", dir=root)
        try:
            folder = os.path.join(work, "start")
            os.mkdir(folder)
            make_fixture(folder, fixture)
            script = os.path.join(work, "script.sql")
            with open(script, "w") as f:
                f.write("".join(statement(i) + "\n" for i in range(lines)))
            counts.append(count(program, folder, script))
        finally:
            shutil.rmtree(work)
    return (counts[1] - counts[0]) / m


def calls_per_line(program, fixture, statement, m):
    """The system calls that m more lines of one kind add, over m."""
    return per_line(count_calls, program, fixture, statement, m)


def syscalls(res, programs, m):
    print(f"System calls per line with its message write, {m} more of each kind")
    for kind, (fixture, statement) in call_kinds(2 * m).items():
        floor = calls_per_line(programs.floor, fixture, statement, m)
        res.add("syscalls", f"{kind} csvdb", calls_per_line(programs.csvdb, fixture, statement, m),
                "calls")
        res.add("syscalls", f"{kind} floor", floor, "calls")
        res.add("syscalls", f"{kind} limit", floor + 2, "calls")


def shared_folder(res, programs, fs, m, repeats):
    """Each kind of line alone, m lines of it, by csvdb and the floor on one client of a test
    bed of the distributed file system `fs` (tests/FS/bed.sh), built for this and torn down
    after."""
    print(f"{fs}, one client: {m} lines of each kind")
    bed_sh = os.path.join(HERE, "..", "tests", fs, "bed.sh")
    bed = tempfile.mkdtemp(prefix=f"csvdb-bench-{fs}-", dir="/var/tmp")
    try:
        up = subprocess.run(["bash", bed_sh, "up", bed], capture_output=True, text=True)
        if up.returncode != 0:
            raise RuntimeError(f"no {fs} test bed: " + (up.stdout + up.stderr).strip())
        timed = subprocess.run(["bash", bed_sh, "on", "c1", bed, sys.executable,
                                os.path.join(HERE, "glusterfs.py"), programs.csvdb,
                                programs.floor, os.path.join(bed, "mnt"), str(m), str(repeats)],
                               capture_output=True, text=True)
        if timed.returncode != 0:
            raise RuntimeError(timed.stderr.strip())
    finally:
        subprocess.run(["bash", bed_sh, "down", bed], check=False)
    seconds = {(kind, name): float(value)
               for kind, name, value in csv.reader(timed.stdout.splitlines())}
    for kind in dict.fromkeys(kind for kind, _ in seconds):
        for name in ("csvdb", "floor"):
            res.add(fs, f"{kind} {name} statements/s", m / seconds[kind, name], "1/s")
        res.add("ratio", f"{fs} {kind} csvdb time / floor time",
                seconds[kind, "csvdb"] / seconds[kind, "floor"], "x")


# What a figure of system calls per line may pass its limit by: calls that come with the growth
# of the data rather than with each statement (brk, as ALTER's table widens), a few in 1,000
# lines. A call that each statement made would pass it a hundredfold.
CALLS_THAT_COME_WITH_GROWTH = 0.01


def syscall_targets(res):
    return [(f"system calls: {kind} within the floor plus two",
             lambda kind=kind: res.get("syscalls", f"{kind} csvdb") <= res.get(
                 "syscalls", f"{kind} limit") + CALLS_THAT_COME_WITH_GROWTH)
            for kind in call_kinds(1)]


def shared_targets(res, file_systems=SHARED):
    return [(f"{fs}: {kind}, csvdb's time within 1.2 x the floor's",
             lambda fs=fs, kind=kind: res.get("ratio", f"{fs} {kind} csvdb time / floor time")
             <= 1.2)
            for fs in file_systems for kind in call_kinds(1) if kind not in NO_FILE_WORK]


def peak_kb(program, script, folder):
    # The kernel counts the forked child's pages before exec too, so the measuring parent must be
    # small: GNU time is.
    report = os.path.join(os.path.dirname(script), "time.out")
    run_timed(["/usr/bin/time", "-f", "%M", "-o", report, program, script], folder)
    with open(report) as f:
        return int(f.read().split()[-1])


def peak_memory(res, csvdb, sizes):
    print("Peak memory over the workload")
    for n in sizes:
        work = tempfile.mkdtemp(prefix="csvdb-memory-", dir="/dev/shm")
        try:
            workload.main_into(n, work)
            res.add("memory", f"{n} statements",
                    peak_kb(csvdb, os.path.join(work, "csvdb.sql"), fresh(work)), "kB")
        finally:
            shutil.rmtree(work)


def write_table(path, size):
    """Writes a table file of two short lines, then rows up to `size` bytes, if more."""
    row = b"1,x\n"
    block = row * (1 << 18)
    with open(path, "wb") as f:
        f.write(TWO_LINES.encode())
        left = size - len(TWO_LINES)
        while left > 0:
            f.write(block[:left])
            left -= len(block)


def table_label(size):
    return "two-line table" if size == 0 else f"{size // 10**6} MB table"


def table_memory(res, csvdb, size, root):
    """Peak memory of SELECT and ALTER on a table file of `size` bytes and on a two-line one; the
    big file is real bytes on disk, so that it is read, not a hole."""
    print(f"Peak memory of one statement on a {table_label(size)} and a two-line one")
    work = tempfile.mkdtemp(prefix="csvdb-table-memory-", dir=root)
    try:
        script = os.path.join(work, "statement.sql")
        for table_size in (0, size):
            start = fresh(work)
            write_table(os.path.join(start, "t.csv"), table_size)
            for statement in ("SELECT * FROM t;", "ALTER TABLE t ADD c int;"):
                with open(script, "w") as f:
                    f.write(statement + "\n")
                res.add("memory", f"{statement.split()[0]} on a {table_label(table_size)}",
                        peak_kb(csvdb, script, start), "kB")
            shutil.rmtree(start)
    finally:
        shutil.rmtree(work)


def median_time(argv, cwd, repeats):
    return statistics.median(run_timed(argv, cwd)[0] for _ in range(repeats))


def linear(res, csvdb, sizes, columns, repeats):
    print("Growth with the size of a line and of a table")
    work = tempfile.mkdtemp(prefix="csvdb-linear-", dir="/dev/shm")
    try:
        for size in sizes:
            script = os.path.join(work, f"line{size}.sql")
            with open(script, "w") as f:
                f.write("x " * (size // 2) + "\n")
            res.add("linear", f"line of {size} bytes", median_time([csvdb, script], work, repeats),
                    "s")
        for count in columns:
            table = os.path.join(work, "t.csv")
            for statement in ("SELECT * FROM t;", "ALTER TABLE t ADD c int;"):
                with open(table, "w") as f:
                    f.write(",".join(f"c{i}" for i in range(count)) + "\n")
                    f.write(",".join("int" for _ in range(count)) + "\n")
                script = os.path.join(work, "table.sql")
                with open(script, "w") as f:
                    f.write((statement + "\n") * 10)
                seconds = median_time([csvdb, script], work, repeats)
                res.add("linear", f"10 x {statement.split()[0]} on {count} columns", seconds, "s")
    finally:
        shutil.rmtree(work)


def startup(res, programs, repeats):
    print("Start-up")
    work = tempfile.mkdtemp(prefix="csvdb-startup-", dir="/dev/shm")
    try:
        empty = os.path.join(work, "empty.sql")
        open(empty, "w").close()
        samples = {"csvdb on an empty script": [], "empty main": []}
        for _ in range(repeats):
            samples["csvdb on an empty script"].append(run_timed([programs.csvdb, empty], work)[0])
            samples["empty main"].append(run_timed([programs.empty_main], work)[0])
    finally:
        shutil.rmtree(work)
    for name, values in samples.items():
        res.add("startup", name, statistics.median(values), "s")
    ratio = statistics.median(samples["csvdb on an empty script"]) / statistics.median(
        samples["empty main"])
    res.add("startup", "csvdb/empty main", ratio, "x")


def microbenchmarks(res, parser_bench, quick):
    print("Word list and column clause (Google Benchmark)")
    argv = [parser_bench, "--benchmark_format=csv"]
    if quick:
        argv.append("--benchmark_min_time=0.01")
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for row in csv.DictReader(line for line in out.splitlines() if not line.startswith("#")):
        res.add("parser", row["name"], float(row["cpu_time"]), row["time_unit"])


def throughput_targets(res, file_systems):
    root, tmpfs = (name for name, _ in file_systems)
    return [
        (f"{root}: csvdb >= 2 x the statements per second of sqlite3 EXTRA",
         lambda: res.get("ratio", f"{root} sqlite3 EXTRA time / csvdb time") >= 2),
        (f"{tmpfs}: csvdb's time within 1.15 x the floor's",
         lambda: res.get("ratio", f"{tmpfs} csvdb time / floor time") <= 1.15),
    ]


def targets(res, file_systems, big_table):
    """Returns each target: (what it says, a function telling whether the figures meet it)."""
    def near_two_lines(verb):
        return res.get("memory", f"{verb} on a {table_label(big_table)}") <= res.get(
            "memory", f"{verb} on a {table_label(0)}") + 1024

    return syscall_targets(res) + throughput_targets(res, file_systems) + [
        ("memory: 100,000 statements within 10 % of 1,000",
         lambda: res.get("memory", "100000 statements") <= 1.1 * res.get("memory",
                                                                          "1000 statements")),
        (f"memory: SELECT on a {table_label(big_table)} within 1 MB of a two-line table",
         lambda: near_two_lines("SELECT")),
        (f"memory: ALTER on a {table_label(big_table)} within 1 MB of a two-line table",
         lambda: near_two_lines("ALTER")),
        ("linear: 10 MB line within 12 x the 1 MB line",
         lambda: res.get("linear", "line of 10000000 bytes") <= 12 * res.get(
             "linear", "line of 1000000 bytes")),
        ("linear: SELECT on 100,000 columns within 12 x 10,000",
         lambda: res.get("linear", "10 x SELECT on 100000 columns") <= 12 * res.get(
             "linear", "10 x SELECT on 10000 columns")),
        ("linear: ALTER on 100,000 columns within 12 x 10,000",
         lambda: res.get("linear", "10 x ALTER on 100000 columns") <= 12 * res.get(
             "linear", "10 x ALTER on 10000 columns")),
        ("start-up within 1.5 x an empty main", lambda: res.get("startup",
                                                                "csvdb/empty main") <= 1.5),
    ] + shared_targets(res) + removal_targets(res) + drop_targets(res) + instructions_targets(res)


def judge(figures):
    print("Targets")
    all_met = True
    for name, met in figures:
        try:
            verdict = "met   " if met() else "MISSED"
        except KeyError:
            verdict = "NO FIGURE"
        all_met = all_met and verdict.startswith("met")
        print(f"  {verdict} {name}")
    return all_met


PLOT_COLOURS = ["#1f5fa8", "#8c8c8c", "#b2182b", "#ef8a62", "#7b3294", "#f4c8a8"]


def plot(res, file_systems, path):
    """Bars of statements per second, grouped by file system, one colour for each engine; under
    each group its target, and a dashed line where csvdb's bar must reach."""
    if not shutil.which("gnuplot"):
        raise RuntimeError("gnuplot is not installed")
    (root, root_path), (tmpfs, tmpfs_path) = file_systems
    rate = {(fs, name): res.get("throughput", f"{fs} {name} statements/s")
            for fs, _ in file_systems for name in ENGINES}
    extra = res.get("ratio", f"{root} sqlite3 EXTRA time / csvdb time")
    floor = res.get("ratio", f"{tmpfs} csvdb time / floor time")
    groups = [
        (root, root_path, "target: csvdb >= 2x sqlite3 EXTRA",
         f"measured {extra:.2f}x, {'met' if extra >= 2 else 'MISSED'}",
         2 * rate[root, "sqlite3 EXTRA"]),
        (tmpfs, tmpfs_path, "target: csvdb within 1.15x floor time",
         f"measured {floor:.3f}x, {'met' if floor <= 1.15 else 'MISSED'}",
         rate[tmpfs, "floor"] / 1.15),
    ]
    data = path + ".dat"
    with open(data, "w") as f:
        f.write("group " + " ".join(f'"{name}"' for name in ENGINES) + "\n")
        for fs, where, target, measured, _ in groups:
            f.write(f'"{fs} ({where})\\n{target}\\n{measured}" ' +
                    " ".join(str(rate[fs, name]) for name in ENGINES) + "\n")
    # A clustered histogram puts group k at x = k, its bars 1/(engines + gap) apart.
    width = 1 / (len(ENGINES) + 1)
    settings = []
    for k, (fs, _, _, _, line) in enumerate(groups):
        for j, name in enumerate(ENGINES):
            x = k + (j - (len(ENGINES) - 1) / 2) * width
            # csvdb's figure goes above its target line, which crosses its bar only.
            top = max(rate[fs, name], line) if name == "csvdb" else rate[fs, name]
            settings.append(f'set label "{rate[fs, name]:.0f}" at first {x}, first {top * 1.12} '
                            f'center font ",9"')
            if name == "csvdb":
                settings.append(f"set arrow from first {x - 0.7 * width}, first {line} to first "
                                f"{x + 0.7 * width}, first {line} nohead dashtype 2 linewidth 2 "
                                f"linecolor rgb 'black' front")
    bottom = 10 ** int(f"{min(rate.values()) / 4:e}".split("e")[1])
    plots = ", ".join(f"'{data}' using {i + 2}:xtic(1) title columnheader({i + 2}) "
                      f"linecolor rgb '{colour}'" for i, colour in enumerate(PLOT_COLOURS))
    plots += ", NaN with lines dashtype 2 linewidth 2 linecolor rgb 'black' title 'csvdb target'"
    settings_text = "\n".join(settings)
    script = f"""
set terminal pngcairo size 1100,640 font ",11"
set output '{path}'
set title 'Statements per second on the same schema workload (log scale, higher is better)'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.9 border rgb '#333333'
set boxwidth 1
set logscale y
set yrange [{bottom}:{max(rate.values()) * 4}]
set xrange [-0.6:1.6]
set ylabel 'statements/s'
set grid ytics
set key inside left top vertical
set bmargin 6
{settings_text}
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


# The wide databases that DROP DATABASE removes against `rm -rf`: entries of the database folder
# and whether each is an empty folder or a table file.
REMOVALS = [(100000, False), (20000, True)]


def removal_label(count, folders):
    return f"{count} {'empty folders' if folders else 'table files'}"


def make_wide(folder, count, folders):
    os.mkdir(folder)
    for i in range(count):
        if folders:
            os.mkdir(os.path.join(folder, f"f{i}"))
        else:
            with open(os.path.join(folder, f"t{i}.csv"), "w") as f:
                f.write(TWO_LINES)


def removal(res, csvdb, scale, repeats):
    """DROP DATABASE of each wide database against `rm -rf` of the same tree on tmpfs, `repeats`
    times each, interleaved, each on a fresh copy; counts are divided by `scale`."""
    print("DROP DATABASE of a wide database against rm -rf of the same tree, on tmpfs")
    work = tempfile.mkdtemp(prefix="csvdb-removal-", dir="/dev/shm")
    try:
        script = os.path.join(work, "drop.sql")
        with open(script, "w") as f:
            f.write("DROP DATABASE db;\n")
        for count, folders in REMOVALS:
            count //= scale
            samples = {"csvdb": [], "rm -rf": []}
            for _ in range(repeats):
                for name, argv in (("csvdb", [csvdb, script]), ("rm -rf", ["rm", "-rf", "db"])):
                    start = fresh(work)
                    make_wide(os.path.join(start, "db"), count, folders)
                    samples[name].append(run_timed(argv, start)[0])
                    if os.path.lexists(os.path.join(start, "db")):
                        raise RuntimeError(f"{name} left db of {removal_label(count, folders)}")
                    shutil.rmtree(start)
            label = removal_label(count, folders)
            for name, values in samples.items():
                res.add("removal", f"{label}: {name}", statistics.median(values), "s")
            res.add("ratio", f"removal of {label} csvdb time / rm -rf time",
                    statistics.median(samples["csvdb"]) / statistics.median(samples["rm -rf"]),
                    "x")
    finally:
        shutil.rmtree(work)


def removal_targets(res):
    return [(f"removal: DROP DATABASE of {removal_label(count, folders)} within 2 x rm -rf",
             lambda label=removal_label(count, folders): res.get(
                 "ratio", f"removal of {label} csvdb time / rm -rf time") <= 2)
            for count, folders in REMOVALS]


def drop_targets(res):
    return [(f"drop: every DROP DATABASE under {kind} users answered within its budget",
             lambda kind=kind: res.get("drop under load",
                                       f"{kind} users: median seconds to the drop's line") <= 10.5)
            for kind in ("short", "busy")]


def drop_wait(res, csvdb, processes, trials):
    """DROP DATABASE while `processes` others use the database, `trials` times for each kind of
    use (drop_under_load.py): the share of drops that removed the database, which a drop does
    once no statement holds it, the others answering that it is locked, and the time to the
    drop's line."""
    print(f"DROP DATABASE under {processes} processes using the database, {trials} trials")
    for kind, (seconds, dropped, runs) in drop_under_load.measure(csvdb, processes,
                                                                  trials).items():
        res.add("drop under load", f"{kind} users: median seconds to the drop's line", seconds,
                "s")
        res.add("drop under load", f"{kind} users: drops that removed the database",
                dropped / runs, "of trials")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", choices=["throughput", "syscalls", *SHARED, "drop", "removal",
                                           "instructions"])
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = Programs(os.path.join(build, "csvdb"), os.path.join(build, "bench", "floor"),
                        os.path.join(build, "bench", "empty_main"),
                        os.path.join(build, "bench", "parser_bench"))
    res = Results()
    if args.quick:
        file_systems = [("root", tempfile.gettempdir()), ("tmpfs", "/dev/shm")]
        big_table = 8 * 10**6
        steps = [
            ("throughput", lambda: throughput(res, programs, 200, 1, file_systems)),
            ("syscalls", lambda: syscalls(res, programs, 20)),
            ("memory", lambda: peak_memory(res, programs.csvdb, [100, 1000])),
            ("table memory", lambda: table_memory(res, programs.csvdb, big_table,
                                                  tempfile.gettempdir())),
            ("linear", lambda: linear(res, programs.csvdb, [10000, 100000], [100, 1000], 1)),
            ("start-up", lambda: startup(res, programs, 5)),
            ("parser", lambda: microbenchmarks(res, programs.parser_bench, True)),
            ("glusterfs", lambda: shared_folder(res, programs, "glusterfs", 10, 1)),
            ("drop", lambda: drop_wait(res, programs.csvdb, 4, 1)),
            ("removal", lambda: removal(res, programs.csvdb, 100, 1)),
        ]
    else:
        file_systems = [("root", "/var/tmp"), ("tmpfs", "/dev/shm")]
        big_table = 10**9
        steps = [
            ("throughput", lambda: throughput(res, programs, 10000, 5, file_systems)),
            ("syscalls", lambda: syscalls(res, programs, 1000)),
            ("memory", lambda: peak_memory(res, programs.csvdb, [1000, 10000, 100000])),
            ("table memory", lambda: table_memory(res, programs.csvdb, big_table, "/var/tmp")),
            ("linear", lambda: linear(res, programs.csvdb, [1000000, 10000000], [10000, 100000],
                                      5)),
            ("start-up", lambda: startup(res, programs, 300)),
            ("parser", lambda: microbenchmarks(res, programs.parser_bench, False)),
            ("glusterfs", lambda: shared_folder(res, programs, "glusterfs", 200, 5)),
            ("moosefs", lambda: shared_folder(res, programs, "moosefs", 200, 5)),
            # A CephFS statement that writes takes 5 to 20 ms: 3 runs, not 5, for a run of minutes.
            ("cephfs", lambda: shared_folder(res, programs, "cephfs", 200, 3)),
            ("drop", lambda: drop_wait(res, programs.csvdb, 16, 3)),
            ("removal", lambda: removal(res, programs.csvdb, 1, 5)),
            ("instructions", lambda: instructions(res, programs, 1000, 200)),
        ]
        if args.only:
            steps = [(name, step) for name, step in steps if name == args.only]
    produced = True
    for name, step in steps:
        try:
            step()
        except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
            print(f"could not produce the {name} figures: {e}", file=sys.stderr)
            produced = False
    if args.quick:
        return 0 if produced else 1
    os.makedirs(args.out, exist_ok=True)
    if args.only:
        res.merge_into(os.path.join(args.out, "results.csv"))
        if args.only == "throughput" and produced:
            # The plot shows these figures alone.
            try:
                plot(res, file_systems, os.path.join(args.out, "results.png"))
            except (OSError, RuntimeError, KeyError, subprocess.CalledProcessError) as e:
                print(f"could not draw the plot: {e}", file=sys.stderr)
                produced = False
        only_targets = {"throughput": lambda res: throughput_targets(res, file_systems),
                        "syscalls": syscall_targets, "removal": removal_targets,
                        "drop": drop_targets, "instructions": instructions_targets,
                        **{fs: lambda res, fs=fs: shared_targets(res, [fs]) for fs in SHARED}}.get(
            args.only, lambda res: [])(res)
        return 0 if judge(only_targets) and produced else 1
    res.write(os.path.join(args.out, "results.csv"))
    try:
        plot(res, file_systems, os.path.join(args.out, "results.png"))
    except (OSError, RuntimeError, KeyError, subprocess.CalledProcessError) as e:
        print(f"could not draw the plot: {e}", file=sys.stderr)
        produced = False
    met = judge(targets(res, file_systems, big_table))
    return 0 if produced and met else 1


if __name__ == "__main__":
    sys.exit(main())
