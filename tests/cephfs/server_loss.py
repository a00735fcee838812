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
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["CSVDB_BED"] = os.path.join(HERE, "bed.sh")
from glusterfs.faults import (  # noqa: E402
    RECOVERY_SECONDS, bed, finish_workers, start_workers, statement_counts, wait_for)


def main():
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary, bed_folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    start = os.path.join(bed_folder, "mnt", "server_loss")
    problems = []
    progress = threading.Condition()
    workers = start_workers(binary, bed_folder, start, problems, progress)
    began = time.monotonic()
    if wait_for(workers, progress, began, problems, "before the crash", RECOVERY_SECONDS):
        bed("kill", "osd1", bed_folder)
        wait_for(workers, progress, time.monotonic(), problems, "after the crash",
                 RECOVERY_SECONDS)
    finish_workers(workers, bed_folder, start, problems)
    for problem in problems:
        print(f"FAIL server_loss: {problem}")
    statements, failed = statement_counts(workers)
    print(f"server_loss: {statements} statements, {failed} of them failed, in "
          f"{time.monotonic() - began:.0f} s")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
