#!/usr/bin/env python3
"""A MooseFS client whose mount process was killed keeps the locks it held, on the master, until
its session is removed; removing it (tests/moosefs/bed.sh forget, `mfscli -CRS/ID`) lets the
other clients have them.

Usage: dead_session.py CSVDB BED, BED being the folder of a bed that tests/moosefs/bed.sh
brought up. In a start folder on the volume, client c1 makes the names lock's file (a database
made and dropped); a process on client c2 takes that lock shared, as csvdb does while it looks a
database's name up; then c2's mfsmount is killed and its mount made again (bed.sh mount). Then:
- the master lists c2's old session among the inactive mounts;
- CREATE DATABASE on c1 answers that the lock is held: the dead session still holds it;
- once bed.sh forget c2 has removed that session, CREATE DATABASE on c1 succeeds, and c2, in
  its new mount, sees the database.
Prints one line per failure; exits 1 if there is one.
"""
import os
import subprocess
import sys
import time

import csvdb_test as csvdb

HERE = os.path.dirname(os.path.abspath(__file__))
BED_SH = os.path.join(HERE, "bed.sh")
MASTER = "10.214.0.10"
C2 = "10.214.0.22"
# Takes the lock of the file named shared and says so; holds it until its input closes.
HOLD = """
import fcntl, sys
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_SH)
print("held", flush=True)
sys.stdin.read()
"""


def on(machine, bed, *words, **options):
    return subprocess.run(["bash", BED_SH, "on", machine, bed, *words], capture_output=True,
                          text=True, cwd="/", **options)


def statement(binary, bed, machine, start, text):
    """What csvdb on `machine` prints for the statement `text` in the start folder."""
    done = on(machine, bed, "env", f"--chdir={start}", binary, input=text + "\n",
              timeout=csvdb.HANG)
    return done.stdout.strip().split("\n")


def inactive_sessions(bed):
    """The master's inactive sessions of client c2."""
    listed = on("c1", bed, "mfscli", "-H", MASTER, "-SMS", "-s", ",", check=True).stdout
    return [line.split(",")[2] for line in listed.split("\n")
            if line.startswith("inactive mounts") and line.split(",")[3:4] == [C2]]


def main():
    if len(sys.argv) != 3:
        print(csvdb.usage_of(__doc__), file=sys.stderr)
        return 2
    binary, bed = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    start = os.path.join(bed, "mnt", "dead_session")
    on("c1", bed, "mkdir", start, check=True)
    problems = []
    made = statement(binary, bed, "c1", start, "CREATE DATABASE d;\nDROP DATABASE d;")
    if made != [csvdb.database_created("d"), csvdb.database_deleted("d")]:
        problems.append(f"making the names lock's file printed {made}")
    lock = os.path.join(start, ".csvdb-lock-names")
    holder = subprocess.Popen(["bash", BED_SH, "on", "c2", bed, "python3", "-c", HOLD, lock],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        if holder.stdout.readline().strip() != "held":
            problems.append("c2 did not take the names lock")
        else:
            subprocess.run(["bash", BED_SH, "mount", "c2", bed], check=True, cwd="/")
            problems += remedy_problems(binary, bed, start)
    finally:
        holder.stdin.close()
        holder.wait(timeout=csvdb.HANG)
    for problem in problems:
        print(f"FAIL dead_session: {problem}")
    return 1 if problems else 0


def remedy_problems(binary, bed, start):
    """What is wrong with the lock of c2's dead session before and after its removal."""
    problems = []
    if not inactive_sessions(bed):
        problems.append("the master lists no inactive session of c2 after its mount was killed")
    began = time.monotonic()
    held = statement(binary, bed, "c1", start, "CREATE DATABASE e;")
    waited = time.monotonic() - began
    locked = csvdb.failed("create", "database", "e", csvdb.LOCKED)
    if held != [locked]:
        problems.append(f"with c2's dead session there, CREATE DATABASE printed {held}, not "
                        f"{locked!r}")
    subprocess.run(["bash", BED_SH, "forget", "c2", bed], check=True, cwd="/")
    if inactive_sessions(bed):
        problems.append(f"c2's sessions {inactive_sessions(bed)} are there after bed.sh forget")
    created = statement(binary, bed, "c1", start, "CREATE DATABASE e;")
    if created != [csvdb.database_created("e")]:
        problems.append(f"once c2's dead session was removed, CREATE DATABASE printed {created}")
    seen = on("c2", bed, "test", "-d", os.path.join(start, "e"))
    if seen.returncode != 0:
        problems.append("c2's new mount does not see the database made")
    print(f"dead_session: with c2's dead session there, c1's CREATE DATABASE answered {held} "
          f"after {waited:.1f} s")
    return problems


if __name__ == "__main__":
    sys.exit(main())
