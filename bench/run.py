#!/usr/bin/env python3
"""Runs the benchmark suite and writes bench/results.csv and bench/results.png.

Usage: run.py --build BUILD_DIR [--quick] [--out DIR]
BUILD_DIR is a release build configured with -DCSVDB_BENCH=ON (it holds csvdb, empty_main and
parser_bench). --quick is the smoke run: tiny sizes, one repetition, no figures judged.
"""
import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workload  # noqa: E402

# The fewest calls each statement needs, besides the write of its message line.
FLOOR = {"USE": 1, "CREATE DATABASE": 1, "CREATE TABLE": 6, "DROP TABLE": 1, "SELECT": 4,
         "ALTER TABLE": 9, "comment": 0, "blank line": 0}


class Results:
    def __init__(self):
        self.rows = []

    def add(self, section, name, value, unit):
        self.rows.append((section, name, value, unit))
        print(f"  {section:12} {name:44} {value:>14.6g} {unit}")

    def write(self, path):
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(("section", "name", "value", "unit"))
            out.writerows(self.rows)

    def get(self, section, name):
        return next(v for s, n, v, _ in self.rows if s == section and n == name)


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


def throughput(res, csvdb, n, repeats, scratch_roots):
    print(f"Throughput, {n} statements of mixed schema work")
    for fs_name, root in scratch_roots:
        work = tempfile.mkdtemp(prefix="csvdb-bench-", dir=root)
        workload.main_into(n, work)
        engines = {
            "csvdb": lambda d: run_timed([csvdb, os.path.join(work, "csvdb.sql")], d),
            "sqlite3 default": lambda d: run_timed(
                ["sqlite3", "main.sqlite"], d, os.path.join(work, "sqlite_default.sql")),
            "sqlite3 synchronous=OFF": lambda d: run_timed(
                ["sqlite3", "main.sqlite"], d, os.path.join(work, "sqlite_off.sql")),
        }
        times = {name: [] for name in engines}
        for _ in range(repeats):  # interleaved, so that drift on the machine cancels out
            for name, engine in engines.items():
                folder = fresh(work)
                times[name].append(engine(folder)[0])
                shutil.rmtree(folder)
        for name, samples in times.items():
            median = statistics.median(samples)
            res.add("throughput", f"{fs_name} {name} seconds", median, "s")
            res.add("throughput", f"{fs_name} {name} statements/s", n / median, "1/s")
        for other in ("sqlite3 default", "sqlite3 synchronous=OFF"):
            ratio = statistics.median(times[other]) / statistics.median(times["csvdb"])
            res.add("ratio", f"{fs_name} csvdb/{other}", ratio, "x")
        shutil.rmtree(work)


def count_calls(csvdb, folder, script):
    log = os.path.join(folder, "..", "strace.log")
    subprocess.run(["strace", "-f", "-c", "-o", log, csvdb, script], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(log) as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[0].split()[3])


def syscalls(res, csvdb, m):
    print(f"System calls per statement (besides its message write), {m} of each kind")
    kinds = {
        "USE": (["d/"], lambda i: "USE d;"),
        "CREATE DATABASE": ([], lambda i: f"CREATE DATABASE d{i};"),
        "CREATE TABLE": ([], lambda i: f"CREATE TABLE t{i} (a int, b char(1));"),
        "DROP TABLE": ([f"t{i}.csv" for i in range(m)], lambda i: f"DROP TABLE t{i};"),
        "SELECT": (["t.csv"], lambda i: "SELECT * FROM t;"),
        "ALTER TABLE": (["t.csv"], lambda i: f"ALTER TABLE t ADD c{i} int;"),
        "comment": ([], lambda i: "-- a comment"),
        "blank line": ([], lambda i: ""),
    }
    within = True
    for kind, (fixture, statement) in kinds.items():
        counts = []
        for lines in (0, m):
            work = tempfile.mkdtemp(prefix="csvdb-calls-")
            folder = os.path.join(work, "start")
            os.mkdir(folder)
            for entry in fixture:
                if entry.endswith("/"):
                    os.mkdir(os.path.join(folder, entry))
                else:
                    with open(os.path.join(folder, entry), "w") as f:
                        f.write("a,b\nint,char(1)\n")
            script = os.path.join(work, "script.sql")
            with open(script, "w") as f:
                f.write("".join(statement(i) + "\n" for i in range(lines)))
            counts.append(count_calls(csvdb, folder, script))
            shutil.rmtree(work)
        messages = 0 if kind in ("comment", "blank line") else 1
        per_statement = (counts[1] - counts[0]) / m - messages
        res.add("syscalls", kind, per_statement, "calls")
        res.add("syscalls", f"{kind} floor+2", FLOOR[kind] + 2, "calls")
        within = within and per_statement <= FLOOR[kind] + 2
    return within


def peak_memory(res, csvdb, sizes):
    # The kernel counts the forked child's pages before exec too, so the measuring parent must be
    # small: GNU time is.
    print("Peak memory")
    for n in sizes:
        work = tempfile.mkdtemp(prefix="csvdb-memory-", dir="/dev/shm")
        workload.main_into(n, work)
        folder = fresh(work)
        report = os.path.join(work, "time.out")
        run_timed(["/usr/bin/time", "-f", "%M", "-o", report, csvdb,
                   os.path.join(work, "csvdb.sql")], folder)
        with open(report) as f:
            res.add("memory", f"{n} statements", int(f.read().split()[-1]), "kB")
        shutil.rmtree(work)


def median_time(argv, cwd, repeats):
    return statistics.median(run_timed(argv, cwd)[0] for _ in range(repeats))


def linear(res, csvdb, sizes, columns, repeats):
    print("Growth with the size of a line and of a table")
    work = tempfile.mkdtemp(prefix="csvdb-linear-", dir="/dev/shm")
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
    shutil.rmtree(work)


def startup(res, csvdb, empty_main, repeats):
    print("Start-up")
    work = tempfile.mkdtemp(prefix="csvdb-startup-", dir="/dev/shm")
    empty = os.path.join(work, "empty.sql")
    open(empty, "w").close()
    samples = {"csvdb on an empty script": [], "empty main": []}
    for _ in range(repeats):
        samples["csvdb on an empty script"].append(run_timed([csvdb, empty], work)[0])
        samples["empty main"].append(run_timed([empty_main], work)[0])
    for name, values in samples.items():
        res.add("startup", name, statistics.median(values), "s")
    ratio = statistics.median(samples["csvdb on an empty script"]) / statistics.median(
        samples["empty main"])
    res.add("startup", "csvdb/empty main", ratio, "x")
    shutil.rmtree(work)


def microbenchmarks(res, parser_bench, quick):
    print("Word list and column clause (Google Benchmark)")
    argv = [parser_bench, "--benchmark_format=csv"]
    if quick:
        argv.append("--benchmark_min_time=0.01")
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for row in csv.DictReader(line for line in out.splitlines() if not line.startswith("#")):
        res.add("parser", row["name"], float(row["cpu_time"]), row["time_unit"])


def plot(results, path):
    if not shutil.which("gnuplot"):
        print("gnuplot is not installed: no plot")
        return
    data = path + ".dat"
    with open(data, "w") as f:
        for s, name, value, _ in results.rows:
            if s == "throughput" and name.endswith("statements/s"):
                f.write(f'"{name.replace(" statements/s", "")}" {value}\n')
    script = f"""
set terminal pngcairo size 1000,520 font ",10"
set output '{path}'
set title 'Statements per second on the same schema workload (higher is better)'
set style fill solid 0.8
set boxwidth 0.7
set logscale y
set ylabel 'statements/s'
set xtics rotate by -25
set grid ytics
unset key
plot '{data}' using 0:2:xtic(1) with boxes lc rgb '#3b6ea5'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def judge(res, within_floor):
    figures = [
        ("system calls within the floor plus two, every kind", within_floor),
        ("/dev/shm: csvdb >= 5 x sqlite3 synchronous=OFF",
         res.get("ratio", "/dev/shm csvdb/sqlite3 synchronous=OFF") >= 5),
        ("root file system: csvdb >= 1.5 x sqlite3 default",
         res.get("ratio", "root csvdb/sqlite3 default") >= 1.5),
        ("memory: 100,000 statements within 10 % of 1,000",
         res.get("memory", "100000 statements") <= 1.1 * res.get("memory", "1000 statements")),
        ("linear: 10 MB line within 12 x the 1 MB line",
         res.get("linear", "line of 10000000 bytes") <= 12 * res.get("linear",
                                                                   "line of 1000000 bytes")),
        ("linear: SELECT on 100,000 columns within 12 x 10,000",
         res.get("linear", "10 x SELECT on 100000 columns") <= 12 * res.get(
             "linear", "10 x SELECT on 10000 columns")),
        ("linear: ALTER on 100,000 columns within 12 x 10,000",
         res.get("linear", "10 x ALTER on 100000 columns") <= 12 * res.get(
             "linear", "10 x ALTER on 10000 columns")),
        ("start-up within 1.5 x an empty main", res.get("startup", "csvdb/empty main") <= 1.5),
    ]
    print("Figures")
    for name, ok in figures:
        print(f"  {'met ' if ok else 'MISSED'} {name}")
    return all(ok for _, ok in figures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    csvdb = os.path.join(build, "csvdb")
    res = Results()
    roots = [("root", tempfile.gettempdir() if args.quick else "/var/tmp"), ("/dev/shm", "/dev/shm")]
    if args.quick:
        throughput(res, csvdb, 200, 1, roots)
        syscalls(res, csvdb, 20)
        peak_memory(res, csvdb, [100, 1000])
        linear(res, csvdb, [10000, 100000], [100, 1000], 1)
        startup(res, csvdb, os.path.join(build, "bench", "empty_main"), 5)
        microbenchmarks(res, os.path.join(build, "bench", "parser_bench"), True)
        print("bench smoke run: 1 passed, 0 failed")
        return 0
    throughput(res, csvdb, 10000, 5, roots)
    within = syscalls(res, csvdb, 1000)
    peak_memory(res, csvdb, [1000, 10000, 100000])
    linear(res, csvdb, [1000000, 10000000], [10000, 100000], 5)
    startup(res, csvdb, os.path.join(build, "bench", "empty_main"), 300)
    microbenchmarks(res, os.path.join(build, "bench", "parser_bench"), False)
    os.makedirs(args.out, exist_ok=True)
    res.write(os.path.join(args.out, "results.csv"))
    plot(res, os.path.join(args.out, "results.png"))
    return 0 if judge(res, within) else 1


if __name__ == "__main__":
    sys.exit(main())
