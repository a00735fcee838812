#!/usr/bin/env python3
"""Two client machines on CephFS go on through the crash of one OSD of three and lose nothing
that was acknowledged.

Usage: server_loss.py CSVDB BED, run on client c1 of the test bed in the folder BED
(tests/cephfs/bed.sh). Two csvdb processes on each client run the statements of
tests/glusterfs/faults.py's model in a start folder on the file system (ALTERs of a table of
their own and of one that all share, CREATE and DROP TABLE, SELECT, CREATE and DROP DATABASE),
and are judged as there: once each has acknowledged a few, the server osd1 ends at once, as in
a crash; every process acknowledges as many again within two minutes, every answer is the
statement's success or a failure for a cause of the fault, and at the end both clients see the
same files, every acknowledged change among them and nothing else. Prints one line per
failure; exits 1 if there is one.
"""
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["CSVDB_BED"] = os.path.join(HERE, "bed.sh")
import csvdb_test as csvdb  # noqa: E402
from glusterfs.faults import (RECOVERY_SECONDS, TWO_COLUMNS, Worker, c2_view,  # noqa: E402
                              end_state_problems, wait_for)
from glusterfs.session import BED  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary, bed_folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    start = os.path.join(bed_folder, "mnt", "server_loss")
    os.mkdir(start)
    for table in ["shared"] + [f"own_{c}{p}" for c in ("c1", "c2") for p in "ab"]:
        with open(os.path.join(start, f"{table}.csv"), "w") as f:
            f.write(TWO_COLUMNS)
    problems = []
    progress = threading.Condition()
    workers = [Worker(f"{client}{p}", client, bed_folder, binary, start, problems, progress)
               for client in ("c1", "c2") for p in "ab"]
    for w in workers:
        w.thread.start()
    began = time.monotonic()
    if wait_for(workers, progress, began, problems, "before the crash", RECOVERY_SECONDS):
        subprocess.run(["bash", BED, "kill", "osd1", bed_folder], check=True)
        wait_for(workers, progress, time.monotonic(), problems, "after the crash",
                 RECOVERY_SECONDS)
    for w in workers:
        w.finish()
    if not problems:
        mine = csvdb.snapshot(start)
        theirs = c2_view(bed_folder, start)
        if mine != theirs:
            differ = sorted(p for p in set(mine) | set(theirs) if mine.get(p) != theirs.get(p))
            problems.append(f"c1 and c2 see the start folder differently: {differ[:5]}")
        problems += end_state_problems(mine, workers)
    for problem in problems:
        print(f"FAIL server_loss: {problem}")
    statements = sum(len(w.history) for w in workers)
    failed = sum(1 for w in workers for _, lines, _ in w.history
                 if lines and lines[0].startswith(("!", "Error")))
    print(f"server_loss: {statements} statements, {failed} of them failed, in "
          f"{time.monotonic() - began:.0f} s")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
