#!/usr/bin/env python3
"""The system calls that csvdb makes for one statement of each kind and its main outcomes,
compared with the traces kept beside this script (NAME.trace), or written again over them.

Usage: trace.py [--update] CSVDB

Each case runs csvdb under strace in a fresh start folder that csvdb itself set up, sends the
lines before its statement one at a time, each once the one before is answered, and keeps the
calls from the read of its statement's line to the wait for the next line, filtered as
README.md says. A lock that "another process" holds is the test's own flock, taken before
csvdb starts and let go once it has ended. Without --update, prints a diff for each trace that
differs and exits 1; with it, writes every trace and removes those of no case. Exits 77
(skipped) where strace cannot trace here.
"""
import concurrent.futures
import difflib
import fcntl
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import csvdb_test as csvdb  # noqa: E402 -- found through the path above when run by hand

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIX = ".trace"
# One umask for every run, so that the modes csvdb gives and the trace shows are the same on
# every machine.
UMASK = 0o022
# Long enough for every line and message that a case sends or prints, whole.
STRING_LIMIT = "256"

DATABASE = ["CREATE DATABASE d;"]
ANOTHER = ["CREATE DATABASE e;"]
TABLE = DATABASE + ["USE d;", "CREATE TABLE t (a int, b int);"]
IN_USE = ["USE d;"]
NAMES_LOCK = ".csvdb-lock-names"
DATABASE_LOCK = ".d.csvdb-lock"
TABLE_FILE = "d/t.csv"


@dataclass
class Case:
    name: str
    setup: list  # lines that csvdb runs in the start folder first, untraced
    statement: str
    before: list = ()  # lines sent first in the traced run, their calls not kept
    held: tuple = None  # (path, fcntl.LOCK_SH or LOCK_EX) that the test holds meanwhile


SH, EX = fcntl.LOCK_SH, fcntl.LOCK_EX
# Another database is made first where a statement needs no database of its own, so that the
# names lock file is there, as in any start folder but a new one (create_database_first).
CASES = [
    Case("create_database", ANOTHER, "CREATE DATABASE d;"),
    Case("create_database_first", [], "CREATE DATABASE d;"),
    Case("create_database_exists", DATABASE, "CREATE DATABASE d;"),
    Case("create_database_locked", ANOTHER, "CREATE DATABASE d;", held=(NAMES_LOCK, EX)),
    Case("use_database", DATABASE, "USE d;"),
    Case("use_database_missing", ANOTHER, "USE d;"),
    Case("use_database_locked", DATABASE, "USE d;", held=(NAMES_LOCK, EX)),
    Case("drop_database", TABLE, "DROP DATABASE d;"),
    Case("drop_database_missing", ANOTHER, "DROP DATABASE d;"),
    Case("drop_database_locked", TABLE, "DROP DATABASE d;", held=(DATABASE_LOCK, SH)),
    Case("create_table", DATABASE, "CREATE TABLE t (a int, b int);", IN_USE),
    Case("create_table_exists", TABLE, "CREATE TABLE t (a int, b int);", IN_USE),
    Case("create_table_locked", DATABASE, "CREATE TABLE t (a int, b int);", IN_USE,
         (DATABASE_LOCK, EX)),
    Case("select", TABLE, "SELECT * FROM t;", IN_USE),
    Case("select_missing", DATABASE, "SELECT * FROM t;", IN_USE),
    Case("select_locked", TABLE, "SELECT * FROM t;", IN_USE, (DATABASE_LOCK, EX)),
    Case("alter", TABLE, "ALTER TABLE t ADD c int;", IN_USE),
    Case("alter_missing", DATABASE, "ALTER TABLE t ADD c int;", IN_USE),
    Case("alter_locked", TABLE, "ALTER TABLE t ADD c int;", IN_USE, (TABLE_FILE, EX)),
    Case("drop_table", TABLE, "DROP TABLE t;", IN_USE),
    Case("drop_table_missing", DATABASE, "DROP TABLE t;", IN_USE),
    Case("drop_table_locked", TABLE, "DROP TABLE t;", IN_USE, (TABLE_FILE, EX)),
]

# A descriptor as strace -y shows it: its number, then what it names.
DESCRIPTOR = re.compile(r"\b(\d+)<([^>]*)>")
# The folder that names relative to the process's own resolve against, the start folder always.
AT_START = re.compile(r"\bAT_FDCWD<[^>]*>")
STANDARD = {"0": "<stdin>", "1": "<stdout>", "2": "<stderr>"}
# What differs from one run, machine, kernel or file system to the next, and what stands for
# it in a trace.
VARYING = [
    (re.compile(r"\b0x[0-9a-f]+\b"), "0x..."),
    (re.compile(r"\{st_mode=([^,}]+)[^}]*\}"), r"{st_mode=\1, ...}"),
    (re.compile(r"\{stx_mask=[^}]*?stx_mode=([^,}]+)[^}]*\}"), r"{stx_mode=\1, ...}"),
    (re.compile(r"\{tv_sec=\d+, tv_nsec=\d+\}"), "{tv_sec=N, tv_nsec=N}"),
    (re.compile(r"^(getdents64\(.*\) = )\d+$"), r"\1N"),
    (re.compile(r"^(get[pt]id\(\) = )\d+$"), r"\1PID"),
    (re.compile(r"(\.(?:[^\"/<>]+\.csv|csvdb)\.)[0-9A-Za-z]{6}\b"), r"\1XXXXXX"),
]
PAUSES = ("clock_nanosleep", "nanosleep")
AGAIN = "... the {} calls above again, as many times as the wait lasts"


def descriptors_named(line, start):
    """`line` with each descriptor shown by what it names: <stdout>, a path below the start
    folder (<start> for the folder itself), or <elsewhere>."""
    def named(match):
        number, path = match[1], match[2]
        if number in STANDARD:
            return STANDARD[number]
        if path == start:
            return "<start>"
        if path.startswith(start + "/"):
            return "<" + path[len(start) + 1:] + ">"
        return "<elsewhere>"
    return DESCRIPTOR.sub(named, line)


def filtered(line, start):
    """A line of strace -y's output as a trace keeps it."""
    line = re.sub(r"\)\s+= ", ") = ", line.rstrip("\n"))
    line = AT_START.sub("AT_FDCWD", line)
    line = descriptors_named(line, start)
    for pattern, stands_for in VARYING:
        line = pattern.sub(stands_for, line)
    return line


def is_pause(line):
    return csvdb.call_name(line) in PAUSES


def repeats(lines, index, size):
    """How many times the `size` lines from `index` come one after the other."""
    block = lines[index:index + size]
    count = 1
    while lines[index + count * size:index + (count + 1) * size] == block:
        count += 1
    return count


def waits_collapsed(lines):
    """`lines` with each run of a wait's tries, a few calls ending in a pause, given once and
    followed by a line that says so: how many tries a wait makes depends on the machine."""
    kept = []
    index = 0
    while index < len(lines):
        for size in range(1, 5):
            block = lines[index:index + size]
            if len(block) == size and is_pause(block[-1]) and repeats(lines, index, size) > 1:
                kept += block + [AGAIN.format(size)]
                index += size * repeats(lines, index, size)
                break
        else:
            kept.append(lines[index])
            index += 1
    return kept


def waits_for_input(line):
    """Tells whether a line of the trace shows csvdb waiting for, or reading, its next line."""
    return re.match(r"(poll|ppoll|read)\(", line) is not None and (
        "fd=<stdin>" in line or line.startswith("read(<stdin>"))


def statement_calls(lines, statement):
    """The calls from the read of the line `statement` to the wait for the next line, or to the
    end of the trace where csvdb waited for none; a line that says so where it never read it."""
    read = f'read(<stdin>, "{statement}\\n"'
    begin = next((index for index, line in enumerate(lines) if line.startswith(read)), None)
    if begin is None:
        return ["# csvdb never read the statement's line"]
    end = next((index for index in range(begin + 1, len(lines)) if waits_for_input(lines[index])),
               len(lines))
    return lines[begin + 1:end]


def run_csvdb(binary, start, lines, trace=None):
    """Runs csvdb in `start`, under strace writing to `trace` where given, sending `lines` one at
    a time, each once the answer to the one before has been read; returns its output."""
    command = [binary]
    if trace:
        command = csvdb.strace_command(trace, ["-y", "-s", STRING_LIMIT]) + command
    process = subprocess.Popen(command, cwd=start, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: os.umask(UMASK))
    answers = []
    for index, line in enumerate(lines):
        process.stdin.write(line.encode() + b"\n")
        process.stdin.flush()
        if index + 1 < len(lines):
            answers.append(process.stdout.readline().decode())
    try:
        out, err = process.communicate(timeout=csvdb.HANG)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    return "".join(answers) + out.decode() + err.decode()


def traced(binary, case):
    """The trace of `case`, as the file of that name holds it."""
    with tempfile.TemporaryDirectory() as folder:
        start = os.path.realpath(os.path.join(folder, "start"))
        os.mkdir(start)
        if case.setup:
            run_csvdb(binary, start, case.setup)
        holder = None
        if case.held:
            holder = open(os.path.join(start, case.held[0]), "rb")
            fcntl.flock(holder, case.held[1])
        trace = os.path.join(folder, "strace.out")
        try:
            output = run_csvdb(binary, start, list(case.before) + [case.statement], trace)
        finally:
            if holder:
                holder.close()
        with open(trace) as f:
            lines = [filtered(line, start) for line in f]
    header = [f"# {line}" for line in heading(case)]
    calls = waits_collapsed(statement_calls(lines, case.statement))
    if not output:
        calls.append("# csvdb printed nothing")
    return "\n".join(header + calls) + "\n"


def heading(case):
    """What a trace says of its case before its calls."""
    said = ["csvdb's calls for one statement (tests/traces/README.md)",
            "start folder made by: " + (" ".join(case.setup) or "nothing")]
    if case.held:
        mode = "shared" if case.held[1] == SH else "exclusive"
        said.append(f"another process holds a {mode} flock on {case.held[0]}")
    if case.before:
        said.append("sent first, its calls left out: " + " ".join(case.before))
    return said + ["statement: " + case.statement]


def all_traced(binary):
    """Maps each case's file name to its trace; the waits for a lock, which spend csvdb's whole
    budget, run side by side."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        waiting_first = sorted(CASES, key=lambda case: case.held is None)
        futures = {case.name + SUFFIX: pool.submit(traced, binary, case)
                   for case in waiting_first}
        return {name: futures[name].result() for name in sorted(futures)}


def committed():
    """Maps each trace file beside this script to its text."""
    texts = {}
    for name in sorted(os.listdir(HERE)):
        if name.endswith(SUFFIX):
            with open(os.path.join(HERE, name)) as f:
                texts[name] = f.read()
    return texts


def update(traces):
    for name in committed():
        if name not in traces:
            os.remove(os.path.join(HERE, name))
    for name, text in traces.items():
        with open(os.path.join(HERE, name), "w") as f:
            f.write(text)
    print(f"wrote {len(traces)} traces in {HERE}")
    return 0


def differences(traces):
    """A diff for each trace that the binary's differs from, or that is not kept."""
    kept = committed()
    problems = []
    for name in sorted(set(traces) | set(kept)):
        ours, theirs = kept.get(name, ""), traces.get(name, "")
        if ours != theirs:
            problems += difflib.unified_diff(ours.splitlines(), theirs.splitlines(),
                                             f"tests/traces/{name}", "the binary's", lineterm="")
    return problems


def main():
    arguments = sys.argv[1:]
    updating = arguments[:1] == ["--update"]
    if updating:
        arguments = arguments[1:]
    if len(arguments) != 1:
        print(csvdb.usage_of(__doc__), file=sys.stderr)
        return 2
    if not csvdb.strace_injects():
        print("skipped: strace is missing or cannot trace here")
        return csvdb.SKIPPED
    traces = all_traced(os.path.abspath(arguments[0]))
    if updating:
        return update(traces)
    problems = differences(traces)
    if problems:
        problems.append("a change of calls made on purpose: tests/traces/trace.py --update CSVDB")
    return csvdb.reported(problems)


if __name__ == "__main__":
    sys.exit(main())
