"""Tells whether strace can trace and inject faults here. Where it cannot (not installed, or no
ptrace in a container) a test of csvdb under strace is skipped, which is no failure of csvdb."""
import os
import shutil
import subprocess

# The exit status that CTest counts as skipped.
SKIPPED = 77


def strace_injects():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "inject=?fsync:error=EIO",
                            "true"], capture_output=True)
    return probe.returncode == 0
