#!/usr/bin/env python3
"""Whether a file system lets a signal end a call that it holds: what a timer that ends a
blocked lock call at a statement's deadline could do there. A probe run by hand; it asserts
nothing.

Usage: interrupt_probe.py BED_SH STATE SERVER COMMAND
BED_SH is a test bed's bed.sh and STATE the folder of a bed it brought up, with clients c1 and
c2 and the volume at STATE/mnt on each. In a folder of its own on the volume, client c1 opens a
file, and then, each call with a timer (SIGALRM, without SA_RESTART) set to fire after
TIMER seconds:
- flock(LOCK_EX | LOCK_NB) of the file while SERVER's processes named COMMAND are paused
  (bed.sh pause, PAUSE seconds), as csvdb tries a lock;
- openat of a new file there, with the server paused again;
- flock(LOCK_EX) of a file that client c2 holds, the servers all up.
Prints, for each call, after how many seconds it returned, and what: EINTR soon after the
timer where the file system ends the call for the signal, its result once the server is back,
or the holder gone, where it does not.
"""
import os
import subprocess
import sys
import threading

import csvdb_test as csvdb

TIMER = 2
PAUSE = 12

# Runs on c1: opens the file, says "ready", and on each line of its input makes the call it
# names with the timer set, printing the seconds it took and its result.
PROBE = f"""
import ctypes, errno, os, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGALRM, lambda *_: None)
signal.siginterrupt(signal.SIGALRM, True)
folder = sys.argv[1]
fd = os.open(os.path.join(folder, "probe"), os.O_RDWR | os.O_CREAT, 0o644)
print("ready", flush=True)
for line in sys.stdin:
    call = line.strip()
    signal.setitimer(signal.ITIMER_REAL, {TIMER})
    began = time.monotonic()
    if call == "flock_nb":
        result = libc.flock(fd, 2 | 4)
    elif call == "open":
        result = libc.open(os.path.join(folder, "new").encode(), os.O_RDWR | os.O_CREAT, 0o644)
    else:
        result = libc.flock(os.open(os.path.join(folder, "held"), os.O_RDONLY), 2)
    taken = time.monotonic() - began
    signal.setitimer(signal.ITIMER_REAL, 0)
    error = ctypes.get_errno()
    said = "0" if result >= 0 else "-1 " + errno.errorcode.get(error, str(error))
    print(f"{{taken:.1f}} {{said}}", flush=True)
"""
HOLD = """
import fcntl, sys
f = open(sys.argv[1], "w")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
"""


def on(bed_sh, state, machine, *words):
    return ["bash", bed_sh, "on", machine, state, *words]


def ask(probe, call):
    probe.stdin.write(call + "\n")
    probe.stdin.flush()
    return probe.stdout.readline().strip()


def paused_call(bed_sh, state, server, command, probe, call):
    """The probe's answer to `call` made while the server is paused."""
    pause = subprocess.Popen(["bash", bed_sh, "pause", server, state, str(PAUSE), command],
                             stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        if pause.stdout.readline().strip() != "paused":
            return "the pause failed"
        return ask(probe, call)
    finally:
        pause.wait(timeout=csvdb.HANG)


def main():
    if len(sys.argv) != 5:
        print(csvdb.usage_of(__doc__), file=sys.stderr)
        return 2
    bed_sh, state = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    server, command = sys.argv[3:5]
    made = subprocess.run(on(bed_sh, state, "c1", "mktemp", "-d", "-p",
                             os.path.join(state, "mnt"), "probe.XXXXXX"),
                          check=True, capture_output=True, text=True, cwd="/")
    folder = made.stdout.strip()
    probe = subprocess.Popen(on(bed_sh, state, "c1", "python3", "-c", PROBE, folder),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    holder = None
    try:
        if probe.stdout.readline().strip() != "ready":
            print("the probe did not start")
            return 1
        print(f"timer {TIMER} s, {server}'s {command} paused {PAUSE} s:")
        print(f"  flock(LOCK_EX | LOCK_NB): "
              f"{paused_call(bed_sh, state, server, command, probe, 'flock_nb')}")
        print(f"  openat(O_CREAT): {paused_call(bed_sh, state, server, command, probe, 'open')}")
        holder = subprocess.Popen(on(bed_sh, state, "c2", "python3", "-c", HOLD,
                                     os.path.join(folder, "held")),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  cwd="/")
        if holder.stdout.readline().strip() != "held":
            print("c2 did not take the lock")
            return 1
        # The holder lets go once the call has had time to end by the timer, or not.
        release = threading.Timer(PAUSE, lambda: holder.stdin.close())
        release.start()
        print(f"  flock(LOCK_EX) of a lock that c2 holds for {PAUSE} s: {ask(probe, 'held')}")
        release.join()
    finally:
        probe.stdin.close()
        probe.wait(timeout=csvdb.HANG)
        if holder:
            holder.wait(timeout=csvdb.HANG)
    return 0


if __name__ == "__main__":
    sys.exit(main())
