#!/usr/bin/env python3
"""csvdb waiting for a person or a program to type: it sleeps until input comes, never spins on
an empty input, and a stop signal ends the wait at once.

Usage: input_wait.py CSVDB

csvdb reads statements from a pipe, blocking or non-blocking (O_NONBLOCK, as a caller may leave
it). The test writes a line, a line in two pieces, and each piece only once csvdb is seen asleep
waiting for it (in a poll, or a read that blocks). Then:
- csvdb makes at most two reads for each piece: one that finds it, and one that may find the
  pipe empty before it sleeps; an empty input is never read over and over;
- the line in two pieces is one statement, and each line gets its answer;
- SIGTERM, SIGINT or SIGHUP sent while it sleeps ends csvdb as that signal would, with the pipe
  still open and nothing more printed.
Each run is made again with no wake pipe (its pipe2 failed by strace, as where no descriptor is
left): csvdb then sleeps in the read itself, or in a poll of its input alone, and the signal
ends that wait.
Prints one line per failure; exits 1 on any, 77 where this machine does not show which call a
process is in or how many reads it made, or, nothing failing, where strace cannot fail pipe2
here.
"""
import os
import signal
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, reported, strace_command, strace_injects
from storage.held_process import Process, can_watch, reads_made, wait_until, waits_on_descriptor

PIECES = [b"CREATE DATABASE a;\n", b"CREATE DATA", b"BASE b;\n"]
ANSWERS = [csvdb.database_created("a"), csvdb.database_created("b")]
# More reads than any input of this test could need: a csvdb past it is spinning.
SPINNING = 1000


def waiting(process, since, at_least):
    """Waits until csvdb sleeps waiting for input, having made at least `at_least` reads, or
    shows that it spins (more than SPINNING reads since it had made `since`) or ended. Returns
    the reads made then, and a problem or None."""
    seen = {}

    def settled():
        # Counted before and after it is seen waiting, so that the count is that of the wait
        # itself: a count taken apart from the look may hold reads of csvdb's start, or miss
        # one made since.
        before = reads_made(process.pid)
        waits = waits_on_descriptor(process.pid, 0)
        reads = seen["reads"] = reads_made(process.pid)
        if process.popen.poll() is not None or reads is None or reads - since > SPINNING:
            return True
        return waits and before == reads and reads >= at_least

    if not wait_until(settled):
        return None, "it neither waited for input nor ended"
    reads = seen["reads"]
    if process.popen.poll() is not None or reads is None:
        return reads, f"it ended while its input was open, having printed {process.lines}"
    if reads - since > SPINNING:
        return reads, f"it made {reads - since} reads of an input with nothing in it"
    return reads, None


def check(binary, blocking, stop, wake):
    with tempfile.TemporaryDirectory(prefix="csvdb-input-") as start:
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, blocking)
        # env gives the signal its default action, whatever this test's caller ignored.
        command = ["env", f"--default-signal={stop.name[3:]}", binary]
        if not wake:
            # strace stands aside (-D): the process is csvdb itself, its signals and status its
            # own.
            command = strace_command(os.devnull, ["-e", "trace=pipe2", "-e",
                                                  "inject=pipe2:error=EMFILE"],
                                     held=True) + command
        process = Process("csvdb", command, start, stdin=read_end)
        os.close(read_end)
        try:
            started = reads_made(process.pid) or 0
            first, problem = waiting(process, started, started)
            problems = [problem] if problem else []
            reads = first
            for piece in PIECES:
                if problems:
                    break
                os.write(write_end, piece)
                reads, problem = waiting(process, reads, reads + 1)
                problems += [problem] if problem else []
            if not problems and reads - first > 2 * len(PIECES):
                problems.append(f"it made {reads - first} reads for {len(PIECES)} pieces of "
                                "input")
            if not problems:
                process.popen.send_signal(stop)
        finally:
            # With the pipe still open only the signal can end csvdb; after a failure the end
            # of its input does.
            if problems:
                os.close(write_end)
            status = process.wait()
            if not problems:
                os.close(write_end)
        if problems:
            return problems
        if process.hung:
            problems.append(f"it was still running after {stop.name}, and was killed")
        elif status != -stop or process.lines != ANSWERS or process.stderr:
            problems.append(f"status {status}, printed {process.lines}, {process.stderr!r}; "
                            f"wanted the end by {stop.name} after {ANSWERS}")
        return problems


def main(argv):
    binary = binary_or_exit(argv, __doc__, needs_strace=False)
    if not can_watch():
        print("skipped: this machine does not show which call a process is in, nor its reads")
        return csvdb.SKIPPED
    wakes = (True, False) if strace_injects() else (True,)
    runs = [(blocking, stop, wake) for blocking in (False, True)
            for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP) for wake in wakes]
    with ThreadPoolExecutor(max_workers=len(runs)) as pool:
        results = list(pool.map(lambda run: check(binary, *run), runs))
    failures = [f"FAIL {'a blocking' if blocking else 'a non-blocking'} pipe, {stop.name}"
                f"{'' if wake else ', no wake pipe'}: {problem}"
                for (blocking, stop, wake), problems in zip(runs, results)
                for problem in problems]
    status = reported(failures)
    if status == 0 and len(wakes) == 1:
        print("skipped: the runs with no wake pipe, as strace cannot fail pipe2 here")
        return csvdb.SKIPPED
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
