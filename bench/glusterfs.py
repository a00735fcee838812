#!/usr/bin/env python3
"""Times csvdb and the durable floor on a GlusterFS or MooseFS volume, each kind of statement
alone: there every system call is a round trip to the servers, so the calls that csvdb makes
beyond the floor's show at their full cost.

Usage: glusterfs.py CSVDB FLOOR FOLDER LINES REPEATS
Run on a client of the test bed (tests/glusterfs/bed.sh, tests/moosefs/bed.sh), FOLDER on its
volume. Each kind of line of run.py's system-call figures, less comments and blank lines, is
LINES lines of a script run in a fresh start folder in FOLDER that holds what they need; csvdb
and the floor take turns, REPEATS times. First each runs every kind once untimed, and the two must print the same lines
and leave the same files. Prints a CSV row for each kind and program: kind, program, median seconds.
Exits 1, saying why, when the floor and csvdb part ways.
"""
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402


def start_folder(parent, fixture, statement, lines):
    """A new start folder in `parent` holding `fixture`, and beside this machine's TMPDIR the
    script of `lines` lines: the script is read once, the folder is what is timed."""
    start = tempfile.mkdtemp(prefix="start-", dir=parent)
    # The bits a start folder has as a user makes one: csvdb gives its names lock the start
    # folder's read and write bits, which the floor's names lock has from the umask.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(start, 0o777 & ~umask)
    run.make_fixture(start, fixture)
    descriptor, script = tempfile.mkstemp(suffix=".sql")
    with open(descriptor, "w") as f:
        f.write("".join(statement(i) + "\n" for i in range(lines)))
    return start, script


def check_alike(programs, kinds, parent, lines):
    """Raises unless csvdb and the floor print the same and leave the same files, every kind."""
    for kind, (fixture, statement) in kinds.items():
        seen = {}
        for name, program in programs.items():
            start, script = start_folder(parent, fixture, statement, lines)
            out = subprocess.run([program, script], cwd=start, check=True, capture_output=True,
                                 stdin=subprocess.DEVNULL).stdout
            seen[name] = (out, run.tree(start))
            os.remove(script)
        if seen["csvdb"] != seen["floor"]:
            raise RuntimeError(f"{kind}: the floor prints or leaves other than csvdb")


def main():
    if len(sys.argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    csvdb, floor, parent, lines, repeats = sys.argv[1:]
    programs = {"csvdb": csvdb, "floor": floor}
    kinds = {kind: how for kind, how in run.call_kinds(int(lines)).items()
             if kind not in run.NO_FILE_WORK}
    try:
        check_alike(programs, kinds, parent, int(lines))
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print(f"glusterfs.py: {e}", file=sys.stderr)
        return 1
    seconds = {(kind, name): [] for kind in kinds for name in programs}
    for _ in range(int(repeats)):  # interleaved, so that drift on the machine cancels out
        for kind, (fixture, statement) in kinds.items():
            for name, program in programs.items():
                start, script = start_folder(parent, fixture, statement, int(lines))
                # The fixture's own writes go out first, so that they are not what is timed.
                os.sync()
                seconds[kind, name].append(run.run_timed([program, script], start)[0])
                shutil.rmtree(start)
                os.remove(script)
    out = csv.writer(sys.stdout)
    for (kind, name), samples in seconds.items():
        out.writerow((kind, name, statistics.median(samples)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
