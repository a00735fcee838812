"""How long a DROP DATABASE takes to answer while other processes use the database.

Each trial makes database d with a table for each of PROCESSES users, starts the users, waits
until each has answered a statement, then times one DROP DATABASE d from its start to its line.
Two kinds of user:
- short: a process runs one SELECT of its table and ends, and is started again at once;
- busy: a process runs SELECT and ALTER of its table back to back, never ending first.
A drop that finds the database free of statements at no moment of its lock budget says the
database is locked.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import csvdb_test  # noqa: E402

TWO_LINES = "a,b\nint,int\n"
# Lines of a busy user's script: far more than a trial lasts, so that none ends first.
BUSY_LINES = 100000


class Users:
    """PROCESSES csvdb processes using database d of the start folder `start`, each on a table
    of its own, until stop()."""

    def __init__(self, csvdb, start, processes, kind):
        self.csvdb, self.start, self.kind = csvdb, start, kind
        self.stopping = threading.Event()
        self.answered = threading.Semaphore(0)
        self.errors = []
        self.threads = [threading.Thread(target=self._use, args=(p,)) for p in range(processes)]
        self.procs = {}
        for thread in self.threads:
            thread.start()
        for _ in self.threads:
            self.answered.acquire()
        if self.errors:
            self.stop()
            raise RuntimeError(f"a user of the database failed: {self.errors[0]}")

    def _use(self, p):
        # A user that fails, however, still counts as having answered, so that the trial is not
        # left waiting for it.
        try:
            getattr(self, f"_{self.kind}")(p)
        except Exception as e:  # noqa: BLE001
            self.errors.append(e)
            self.answered.release()

    def _script(self, p, lines):
        path = os.path.join(self.start, f"..user{p}.sql")
        with open(path, "w") as f:
            f.write("USE d;\n" + "".join(lines))
        return path

    def _short(self, p):
        script = self._script(p, [f"SELECT * FROM t{p};\n"])
        first = True
        while not self.stopping.is_set():
            subprocess.run([self.csvdb, script], cwd=self.start, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if first:
                self.answered.release()
                first = False

    def _busy(self, p):
        script = self._script(p, [f"SELECT * FROM t{p};\nALTER TABLE t{p} ADD c{i} int;\n"
                                  for i in range(BUSY_LINES // 2)])
        proc = subprocess.Popen([self.csvdb, script], cwd=self.start, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs[p] = proc
        proc.stdout.readline()
        self.answered.release()
        for _ in proc.stdout:
            pass
        proc.wait()

    def stop(self):
        self.stopping.set()
        for proc in list(self.procs.values()):
            proc.kill()
        for thread in self.threads:
            thread.join()


def trial(csvdb, processes, kind):
    """One timed drop; returns (seconds, whether it dropped the database)."""
    start = tempfile.mkdtemp(prefix="csvdb-drop-", dir="/var/tmp")
    try:
        os.mkdir(os.path.join(start, "d"))
        for p in range(processes):
            with open(os.path.join(start, "d", f"t{p}.csv"), "w") as f:
                f.write(TWO_LINES)
        users = Users(csvdb, start, processes, kind)
        try:
            began = time.perf_counter()
            out = subprocess.run([csvdb], cwd=start, input=b"DROP DATABASE d;\n",
                                 capture_output=True, check=True).stdout.decode()
            seconds = time.perf_counter() - began
        finally:
            users.stop()
        line = out.strip()
        if line == csvdb_test.database_deleted("d"):
            return seconds, True
        if line == csvdb_test.failed("drop", "database", "d", csvdb_test.LOCKED):
            return seconds, False
        raise RuntimeError(f"DROP DATABASE under load printed {out!r}")
    finally:
        shutil.rmtree(start, ignore_errors=True)


def measure(csvdb, processes, trials):
    """Times `trials` drops for each kind of user; `csvdb` is an absolute path. Returns {kind:
    (median seconds to the drop's line, drops that removed the database, trials)}."""
    figures = {}
    for kind in ("short", "busy"):
        runs = [trial(csvdb, processes, kind) for _ in range(trials)]
        figures[kind] = (statistics.median(s for s, _ in runs), sum(d for _, d in runs), trials)
    return figures
