"""A csvdb process on a client machine of the test bed, fed one statement at a time."""
import os
import queue
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The bed.sh of the test bed, this GlusterFS one unless CSVDB_BED_SH names another of its
# interface, whose clients the same tests then run on.
BED = os.environ.get("CSVDB_BED_SH") or os.path.join(HERE, "bed.sh")
# A line that is no statement: csvdb answers it with "Invalid input", which ends the answer of
# the statement before it, however many lines that printed.
FENCE = "fence"


def on(client, bed):
    """The command words that run a program on `client` of the test bed in the folder `bed`."""
    return ["bash", BED, "on", client, bed]


class Session:
    """csvdb reading statements from a pipe, run through `prefix` in the start folder `start`;
    what it writes on standard error comes in order with its standard output."""

    def __init__(self, prefix, binary, start):
        self.proc = subprocess.Popen(prefix + [binary], cwd=start, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def answer(self, statement, seconds):
        """The lines printed for `statement`, or None when csvdb ended or printed no fence
        line within `seconds`."""
        self.proc.stdin.write(f"{statement}\n{FENCE}\n")
        self.proc.stdin.flush()
        lines = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            if line == "Invalid input":
                return lines
            lines.append(line)

    def end(self, seconds):
        """Closes csvdb's input; returns its exit status, killing it first if it has not ended
        within `seconds`."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                return self.proc.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()
