#!/usr/bin/env python3
"""A file system that refuses chmod (EPERM) of a new lock file, made under umask 027 in a start
folder 0755: the bits it was made with, 0640, keep other users, who may read the folder, from
reading the file and so from taking its lock, so CREATE DATABASE fails for the names lock, and
leaves neither the lock file nor the database.

Usage: refused_chmod.py CSVDB

strace fails every fchmod. Prints each failing check; exits 1 on a failure, 77 (skipped) where
strace cannot inject faults.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit

NAMES_LOCK = ".csvdb-lock-names"


def refused_chmod_fails(binary):
    work = tempfile.mkdtemp(prefix="csvdb-chmod-")
    try:
        start = os.path.join(work, "start")
        os.mkdir(start)
        os.chmod(start, 0o755)
        script = os.path.join(work, "s.sql")
        with open(script, "w") as f:
            f.write("CREATE DATABASE e;\n")
        command = csvdb.strace_command(os.path.join(work, "trace"),
                                       ["-e", "trace=fchmod", "-e", "inject=fchmod:error=EPERM"])
        run = subprocess.run(["sh", "-c", 'umask 027 && exec "$@"', "sh"] + command
                             + [binary, script], cwd=start, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=csvdb.HANG)
        entries = sorted(os.listdir(start))
    finally:
        shutil.rmtree(work)
    problems = []
    expected = [csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK,
                                      "Operation not permitted", which="names"), "All Done."]
    if run.stdout.decode().splitlines() != expected:
        problems.append(f"printed {run.stdout.decode()!r}, not {expected!r}")
    if entries:
        problems.append(f"the failed CREATE DATABASE left {entries}")
    return problems


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    sys.exit(csvdb.run_checks([("refused_chmod_fails", lambda: refused_chmod_fails(binary))]))


if __name__ == "__main__":
    main()
