#!/usr/bin/env python3
"""A stop signal (SIGINT, SIGTERM, SIGHUP) ends csvdb wherever it waits, whenever it comes.

Usage: signal_timing.py stalled CSVDB
       signal_timing.py before CSVDB SHIM

stalled: csvdb writes a line to a pipe that is full, its reader not reading, from a script and
from standard input, on a blocking and a non-blocking pipe, and with a line longer than the pipe
holds. Once csvdb is seen waiting in that write (or in the poll for a non-blocking pipe) in
/proc/PID/syscall, the test sends the signal.

before: SHIM (signal_before.cc, loaded with LD_PRELOAD) raises the signal in the instant before
a call: before the first fsync of the statement whose line then meets a full pipe; before the
first wait for input from a FIFO that holds nothing yet; before the first read of a FIFO that
holds a line.

Each time csvdb must end as the signal would, the statement whose line it was writing complete
on disk, no later line run, nothing more written. csvdb seen waiting in the same call again once
the signal was taken, or waiting for its input or output after the signal, is the fault. Nothing
here waits a fixed time: each step waits for what /proc shows. Prints one line per failing
scenario; exit status 0 when all pass, 1 otherwise.
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

WRITE, POLL, READ = 1, 7, 0  # x86_64 system call numbers, as /proc/PID/syscall shows them
CALL_NAMES = {WRITE: "write", POLL: "poll", READ: "read"}
PIPE_SIZE = 4096
FILLER = b"f" * PIPE_SIZE
SCRIPT = "CREATE DATABASE a;\nCREATE DATABASE b;\n"
LONG_LINE = "SELECT * FROM wide;\nCREATE DATABASE b;\n"
COLUMNS = 3000
WIDE = ",".join(f"c{i}" for i in range(COLUMNS)) + "\n" + ",".join(["int"] * COLUMNS) + "\n"
WIDE_LINE = " | ".join(f"c{i} int" for i in range(COLUMNS)).encode() + b"\n"
# Only a csvdb that neither ends nor waits would take so long: a guard against a hang of the test,
# never a measure of speed.
LIVENESS = 120


def sleeping_in(pid):
    """Returns (number, first argument) of the system call that `pid` sleeps in, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None
    if state != "S" or not fields or fields[0] in ("running", "-1"):
        return None
    return int(fields[0]), int(fields[1], 16)


def pending(pid, number):
    """Tells whether signal `number` is sent to `pid` but not yet taken."""
    bit = 1 << (number - 1)
    try:
        with open(f"/proc/{pid}/status") as f:
            masks = [int(line.split()[1], 16) for line in f
                     if line.startswith(("SigPnd:", "ShdPnd:"))]
    except OSError:
        return False
    return any(mask & bit for mask in masks)


def waiting(call, wanted):
    number, first = call
    return number == wanted[0] and (wanted[1] is None or first == wanted[1])


def wait_for(proc, waits, number=None):
    """Waits until csvdb ends (returns None) or is seen in one of `waits`, each (call, first
    argument or None), with signal `number`, if given, already taken: returns the one seen."""
    deadline = time.monotonic() + LIVENESS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        # The signal is looked for first: once it is seen taken, the call seen after is one that
        # began after it.
        taken = number is None or not pending(proc.pid, number)
        call = sleeping_in(proc.pid)
        if call is not None and taken:
            for wanted in waits:
                if waiting(call, wanted):
                    return wanted
        time.sleep(0.001)
    return "neither ended nor waited"


def full_pipe(nonblocking, filled=True):
    """Returns the two ends of a pipe of PIPE_SIZE bytes, full of FILLER unless not `filled`."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    if filled:
        os.write(write_end, FILLER)
    if nonblocking:
        os.set_blocking(write_end, False)
    return read_end, write_end


def drain(read_end):
    os.set_blocking(read_end, False)
    chunks = []
    while True:
        try:
            chunk = os.read(read_end, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    return b"".join(chunks)


@dataclass
class Run:
    proc: subprocess.Popen
    start: str
    output: int  # the read end of csvdb's standard output
    stdin: object = None


def start(csvdb, start_folder, mode, text, stdout, env=None):
    """Starts csvdb on `text`, from a script file or on standard input: a pipe that holds all of
    it and its end before csvdb starts, so that csvdb never waits for it."""
    if mode == "script":
        with open(os.path.join(start_folder, "s.sql"), "w") as f:
            f.write(text)
        return subprocess.Popen([csvdb, "s.sql"], cwd=start_folder, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, env=env)
    read_end, write_end = os.pipe()
    os.write(write_end, text.encode())
    os.close(write_end)
    proc = subprocess.Popen([csvdb], cwd=start_folder, stdin=read_end, stdout=stdout,
                            stderr=subprocess.PIPE, env=env)
    os.close(read_end)
    return proc


def ended_as(proc, number, problems, name):
    """Checks that csvdb ended by signal `number`, with nothing on standard error."""
    status = proc.wait()
    errors = proc.stderr.read().decode()
    proc.stderr.close()
    if status != -number:
        problems.append(f"{name}: status {status}, not ended by {signal.Signals(number).name}")
    if errors:
        problems.append(f"{name}: standard error {errors!r}")


def check_folders(start_folder, expected, problems, name):
    # The lock files that CREATE DATABASE makes beside its folder hold nothing.
    found = sorted(e for e in os.listdir(start_folder)
                   if e not in ("s.sql", "wide.csv") and ".csvdb-lock" not in e)
    if found != expected:
        problems.append(f"{name}: the start folder holds {found}, not {expected}")


def stop(proc):
    proc.kill()
    proc.wait()
    proc.stderr.close()


@dataclass
class Stalled:
    name: str
    mode: str
    nonblocking: bool
    number: int
    text: str = SCRIPT
    filled: bool = True
    written: bytes = FILLER  # what the pipe holds once csvdb ended


STALLED = [
    Stalled("script, blocking output", "script", False, signal.SIGTERM),
    Stalled("standard input, blocking output", "input", False, signal.SIGINT),
    Stalled("script, non-blocking output", "script", True, signal.SIGHUP),
    Stalled("standard input, non-blocking output", "input", True, signal.SIGTERM),
    Stalled("a line longer than the pipe holds", "script", False, signal.SIGTERM, LONG_LINE,
            filled=False, written=WIDE_LINE[:PIPE_SIZE]),
]


def run_stalled(csvdb, work, case):
    problems = []
    start_folder = tempfile.mkdtemp(dir=work)
    with open(os.path.join(start_folder, "wide.csv"), "w") as f:
        f.write(WIDE)
    read_end, write_end = full_pipe(case.nonblocking, case.filled)
    proc = start(csvdb, start_folder, case.mode, case.text, write_end)
    os.close(write_end)
    call = (POLL, None) if case.nonblocking else (WRITE, 1)
    seen = wait_for(proc, [call])
    if seen != call:
        problems.append(f"{case.name}: csvdb never waited to write ({seen or 'it ended'})")
        stop(proc)
        drain(read_end)
        return problems
    proc.send_signal(case.number)
    if wait_for(proc, [call], case.number) is not None:
        problems.append(f"{case.name}: csvdb still waits to write after "
                        f"{signal.Signals(case.number).name}")
        stop(proc)
    else:
        ended_as(proc, case.number, problems, case.name)
    written = drain(read_end)
    if written != case.written:
        problems.append(f"{case.name}: the pipe holds {written[:80]!r}..., {len(written)} bytes")
    expected = ["a"] if case.text == SCRIPT else []
    check_folders(start_folder, expected, problems, case.name)
    return problems


@dataclass
class Before:
    name: str
    mode: str
    call: str  # SIGNAL_BEFORE
    number: int
    waits: list  # the calls in which csvdb, seen waiting, shows the fault
    input_line: str = ""  # what the FIFO holds before csvdb starts
    folders: tuple = ()


BEFORE = [
    Before("script, before the statement's fsync, output full", "script", "fsync",
           signal.SIGTERM, [(WRITE, 1), (POLL, None)], folders=("a",)),
    Before("standard input, before the statement's fsync, output full", "input", "fsync",
           signal.SIGHUP, [(WRITE, 1), (POLL, None)], folders=("a",)),
    Before("script from a FIFO, before the wait for input", "fifo script", "wait",
           signal.SIGTERM, [(READ, None), (POLL, None)]),
    Before("standard input from a FIFO, before the wait for input", "fifo input", "wait",
           signal.SIGINT, [(READ, None), (POLL, None)]),
    Before("script from a FIFO, before a read that brings a line", "fifo script", "read",
           signal.SIGTERM, [(READ, None), (POLL, None)], "CREATE DATABASE late;\n"),
    Before("standard input from a FIFO, before a read that brings a line", "fifo input", "read",
           signal.SIGHUP, [(READ, None), (POLL, None)], "CREATE DATABASE late;\n"),
]


def run_before(csvdb, shim, work, case):
    problems = []
    start_folder = tempfile.mkdtemp(dir=work)
    fifo = os.path.join(work, f"in-{os.path.basename(start_folder)}")
    env = dict(os.environ, LD_PRELOAD=shim, SIGNAL_NUMBER=str(int(case.number)),
               SIGNAL_BEFORE=case.call, SIGNAL_FILE=fifo)
    holder = None
    if case.mode.startswith("fifo"):
        # csvdb's input is a FIFO that this test holds open, so that its end never comes.
        os.mkfifo(fifo)
        holder = os.open(fifo, os.O_RDWR)
        os.write(holder, case.input_line.encode())
        read_end, write_end = full_pipe(False, filled=False)
        stdin = os.open(fifo, os.O_RDONLY) if case.mode == "fifo input" else subprocess.DEVNULL
        argv = [csvdb] if case.mode == "fifo input" else [csvdb, fifo]
        proc = subprocess.Popen(argv, cwd=start_folder, stdin=stdin, stdout=write_end,
                                stderr=subprocess.PIPE, env=env)
        if stdin != subprocess.DEVNULL:
            os.close(stdin)
    else:
        read_end, write_end = full_pipe(False)
        proc = start(csvdb, start_folder, case.mode, SCRIPT, write_end, env)
    os.close(write_end)
    seen = wait_for(proc, case.waits)
    if seen is not None:
        problems.append(f"{case.name}: csvdb waits in {CALL_NAMES.get(seen[0], seen)} after "
                        f"{signal.Signals(case.number).name}")
        stop(proc)
    else:
        ended_as(proc, case.number, problems, case.name)
    if holder is not None:
        os.close(holder)
    written = drain(read_end)
    if written not in (b"", FILLER):
        problems.append(f"{case.name}: csvdb wrote {written[-80:]!r}")
    check_folders(start_folder, list(case.folders), problems, case.name)
    return problems


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in ("stalled", "before") or \
            (argv[1] == "before") != (len(argv) == 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 1
    csvdb = os.path.abspath(argv[2])
    work = tempfile.mkdtemp(prefix="csvdb-signals-")
    problems = []
    try:
        if argv[1] == "stalled":
            for case in STALLED:
                problems += run_stalled(csvdb, work, case)
        else:
            shim = os.path.abspath(argv[3])
            for case in BEFORE:
                problems += run_before(csvdb, shim, work, case)
    finally:
        shutil.rmtree(work)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
