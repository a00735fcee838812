"""Tells whether strace can trace and inject faults here. Where it cannot (not installed, or no
ptrace in a container) a test of csvdb under strace is skipped, which is no failure of csvdb."""
import os
import shutil
import subprocess
import sys

# The exit status that CTest counts as skipped.
SKIPPED = 77


def strace_injects():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "inject=?fsync:error=EIO",
                            "true"], capture_output=True)
    return probe.returncode == 0


def binary_or_exit(argv, usage):
    """Returns the csvdb binary that `argv` names, or ends the test: with `usage` when it names
    none, skipped where strace cannot trace."""
    if len(argv) != 2:
        print(usage, file=sys.stderr)
        sys.exit(1)
    if not strace_injects():
        print("strace cannot trace here; skipped")
        sys.exit(SKIPPED)
    return os.path.abspath(argv[1])
