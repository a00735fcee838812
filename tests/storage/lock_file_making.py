#!/usr/bin/env python3
"""CREATE DATABASE where the making of a lock file fails, each in a fresh start folder:

- a names lock file that may never be opened (EACCES at every open, strace -P): it is opened
  for writing once, then looked at five times read-only, as its maker may not have given it its
  bits yet, and then the statement fails for it, making no folder;
- a file system that refuses chmod (EPERM) of a new lock file, made under umask 027 in a start
  folder 0755: the bits it was made with, 0640, keep other users, who may read the folder, from
  reading the file and so from taking its lock, so the statement fails for the names lock and
  leaves neither the lock file nor the database;
- the close of the new database lock file failing (EIO), found in a clean run's trace as the
  first close of the descriptor the lock file was made on: the statement fails with the error,
  and the database's folder is not made.

Usage: lock_file_making.py CSVDB

Prints each failing check; exits 1 on a failure, 77 (skipped) where strace cannot inject faults.
"""
import os
import re
import shutil
import sys
import tempfile

import csvdb_test as csvdb
from csvdb_test import binary_or_exit, build

NAMES_LOCK = ".csvdb-lock-names"
LOOKS = 5
LOCK = ".e.csvdb-lock"
MADE = re.compile(r'openat\(.*"' + re.escape(LOCK) + r'", .*O_CREAT.*\) = (\d+)$')


def create_in(binary, work, fixture, options, umask=0o022):
    """Runs CREATE DATABASE e under strace with `options` in a fresh start folder under `work`
    holding `fixture`, with `umask`; returns its output lines, the trace's lines and the start
    folder's entries."""
    start = os.path.join(work, "start")
    shutil.rmtree(start, ignore_errors=True)
    build(start, fixture)
    os.chmod(start, 0o755)
    script = os.path.join(work, "s.sql")
    with open(script, "w") as f:
        f.write("CREATE DATABASE e;\n")
    trace = os.path.join(work, "trace")
    before = os.umask(umask)
    try:
        run = csvdb.run_traced([binary, script], trace, options, start)
    finally:
        os.umask(before)
    with open(trace) as f:
        return run.stdout.decode().splitlines(), f.read().splitlines(), sorted(os.listdir(start))


def answered(out, reason, which=None):
    """The problems of `out`, where CREATE DATABASE e should fail for `reason`, told as the
    names lock's where `which` is "names"."""
    line = (csvdb.failed_for_lock("create", "database", "e", NAMES_LOCK, reason, which=which)
            if which else csvdb.failed("create", "database", "e", reason))
    expected = [line, csvdb.ALL_DONE]
    return [] if out == expected else [f"printed {out!r}, not {expected!r}"]


def looks_then_fails(binary, work):
    out, lines, entries = create_in(binary, work, {NAMES_LOCK: b""}, [
        "-P", NAMES_LOCK, "-e", "trace=openat", "-e", "inject=openat:error=EACCES"])
    problems = answered(out, "Permission denied", "names")
    writable = ["O_RDWR" in line for line in csvdb.call_lines(lines, "openat")]
    if writable != [True] + [False] * LOOKS:
        problems.append(f"opens (True: for writing) {writable}, not one for writing and "
                        f"{LOOKS} looks")
    if "e" in entries:
        problems.append("the refused CREATE DATABASE made e")
    return problems


def refused_chmod_fails(binary, work):
    out, _, entries = create_in(binary, work, {}, [
        "-e", "trace=fchmod", "-e", "inject=fchmod:error=EPERM"], umask=0o027)
    problems = answered(out, "Operation not permitted", "names")
    if entries:
        problems.append(f"the failed CREATE DATABASE left {entries}")
    return problems


def failed_close_fails(binary, work):
    _, lines, _ = create_in(binary, work, {}, ["-e", "trace=openat,close"])
    made = [(i, MADE.search(line)) for i, line in enumerate(lines) if MADE.search(line)]
    if not made:
        return [f"CREATE DATABASE made no {LOCK}"]
    index, match = made[0]
    when = csvdb.occurrence(lines, "close", f"close({match[1]})", after=index)
    out, _, entries = create_in(binary, work, {}, [
        "-e", "trace=close", "-e", f"inject=close:error=EIO:when={when}"])
    problems = answered(out, "Input/output error")
    if "e" in entries:
        problems.append("the failed CREATE DATABASE made e")
    return problems


def in_work(check, binary):
    """Runs `check` in a folder of its own, removed after."""
    work = tempfile.mkdtemp(prefix="csvdb-lock-making-")
    try:
        return check(binary, work)
    finally:
        shutil.rmtree(work)


def main():
    binary = binary_or_exit(sys.argv, __doc__)
    checks = [looks_then_fails, refused_chmod_fails, failed_close_fails]
    sys.exit(csvdb.run_checks([(check.__name__, lambda check=check: in_work(check, binary))
                               for check in checks]))


if __name__ == "__main__":
    main()
