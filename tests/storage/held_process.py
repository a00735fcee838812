"""csvdb processes that a test holds in a system call and lets go on events, never on a time: a
process is held by strace at a chosen call for as long as the test needs, what the others are
doing is read from /proc, and each wait ends when what it waits for is seen. A bound of HANG
seconds (csvdb_test) on each wait only turns a process that hangs into a failure instead of a
hung run."""
import os
import signal
import subprocess
import threading
import time

from csvdb_test import COUNTS_FILE, HANG, call_lines, strace_command

# How long strace holds a process unless let go first: longer than any run, so that only the
# test lets it go.
HOLD = "3600s"
# How often a wait for an event looks again; it orders nothing.
POLL = 0.002

# System call numbers, by machine: the calls in which csvdb waits for a lock (the pause between
# two tries, a sleep or a poll with a timeout, or a lock call that blocks), and those in which it
# waits for input or for its output to be taken.
MACHINE = os.uname().machine
CALLS = {
    "x86_64": {"read": 0, "write": 1, "poll": 7, "select": 23, "nanosleep": 35, "fcntl": 72,
               "flock": 73, "clock_nanosleep": 230, "epoll_wait": 232, "pselect6": 270,
               "ppoll": 271, "epoll_pwait": 281, "epoll_pwait2": 441},
    "aarch64": {"epoll_pwait": 22, "fcntl": 25, "flock": 32, "read": 63, "write": 64,
                "pselect6": 72, "ppoll": 73, "nanosleep": 101, "clock_nanosleep": 115,
                "epoll_pwait2": 441},
}.get(MACHINE, {})
PAUSES = {"nanosleep", "clock_nanosleep", "poll", "ppoll", "select", "pselect6", "epoll_wait",
          "epoll_pwait", "epoll_pwait2"}
WAITS_FOR_DESCRIPTOR = {"poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait",
                        "epoll_pwait2"}
LOCK_NB = 4
F_SETLKW, F_OFD_SETLKW = 7, 38


def call_in(pid):
    """Returns the name of the system call the process is in and its arguments, or (None, ())
    while it runs, once it is gone, or for a call that no test here looks for."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None, ()
    if not fields or not fields[0].isdigit():
        return None, ()
    number = int(fields[0])
    name = next((name for name, n in CALLS.items() if n == number), None)
    return name, tuple(int(field, 16) for field in fields[1:7])


def asleep(pid):
    """Tells whether the process sleeps (state S), as a call that waits does."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "S"
    except (OSError, IndexError):
        return False


def waits_for_lock(pid):
    """Tells whether the process is in a call that csvdb makes only while it waits for a lock.
    A flock that cannot block (LOCK_NB) is only a try, and does not count."""
    name, arguments = call_in(pid)
    if name in PAUSES:
        return True
    if name == "flock":
        return not arguments[1] & LOCK_NB
    return (name == "fcntl" and arguments[1] in (F_SETLKW, F_OFD_SETLKW)
            and not on_counts_file(pid, arguments[0]))


def on_counts_file(pid, fd):
    """Tells whether the descriptor `fd` of the process is open on a coverage build's counts
    file, which its runtime locks as the process ends, or may have been: the process is gone,
    or has closed it, before its path is read."""
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}").endswith(COUNTS_FILE)
    except OSError:
        return True


def waits_on_descriptor(pid, fd):
    """Tells whether the process sleeps until `fd` is ready: in a poll or select, or in a read
    or write of `fd` itself."""
    name, arguments = call_in(pid)
    if name in ("read", "write"):
        waits = arguments[0] == fd
    else:
        waits = name in WAITS_FOR_DESCRIPTOR
    # The call is looked at again after the sleep, so that a call that was left before the
    # process fell asleep elsewhere is not taken for its wait.
    return waits and asleep(pid) and call_in(pid) == (name, arguments)


def reads_made(pid):
    """The number of read calls the process has made, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return int(next(line for line in f if line.startswith("syscr:")).split()[1])
    except (OSError, StopIteration):
        return None


def can_watch():
    """Tells whether this machine lets a test see which call a process of its own is in."""
    return bool(CALLS) and os.path.exists("/proc/self/syscall") and os.path.exists("/proc/self/io")


def strace_holds():
    """Tells whether strace can hold a process of this test's own in a call, and let it go."""
    try:
        probe = subprocess.run(strace_command(os.devnull, ["-e", "trace=getpid", "-e",
                                                           "inject=getpid:delay_enter=1:when=1"],
                                              held=True) + ["true"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG)
    except OSError:
        return False
    return probe.returncode == 0 and can_watch()


def wait_until(condition):
    """Waits until `condition()` holds; False if HANG seconds pass first."""
    deadline = time.monotonic() + HANG
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(POLL)
    return True


class Process:
    """A csvdb process whose every printed line is kept with the time it was read, which is no
    earlier than the time it was written. `stdout` may be a descriptor of the test's own; its
    lines are then not read."""

    def __init__(self, label, command, cwd, clock=0.0, read=True, stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE):
        self.label = label
        self.clock = clock
        # Taken before the process exists, so that none of its statements starts earlier.
        self.started = self.now()
        self.popen = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=stdout,
                                      stderr=subprocess.PIPE)
        self.pid = self.popen.pid
        self.lines, self.times, self.stderr, self.partial = [], [], b"", b""
        self.held_index = None  # once held: the number of lines printed before
        self.hung = False
        self.readers = [threading.Thread(target=self._read_stderr)]
        self.readers[0].start()
        if read and self.popen.stdout:
            self.read_on()

    def now(self):
        return time.monotonic() - self.clock

    def _take(self, chunk):
        at = self.now()
        self.partial += chunk
        *complete, self.partial = self.partial.split(b"\n")
        for raw in complete:
            self.lines.append(raw.decode(errors="replace"))
            self.times.append(at)

    def read_written(self):
        """Reads every line written so far without waiting for more: while the process is
        stopped, every line that it has printed."""
        fd = self.popen.stdout.fileno()
        os.set_blocking(fd, False)
        try:
            while chunk := os.read(fd, 65536):
                self._take(chunk)
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(fd, True)

    def read_on(self):
        """Reads the process's lines from now on, as they come."""
        reader = threading.Thread(target=self._read_stdout)
        reader.start()
        self.readers.append(reader)

    def _read_stdout(self):
        while chunk := os.read(self.popen.stdout.fileno(), 65536):
            self._take(chunk)

    def _read_stderr(self):
        self.stderr = self.popen.stderr.read()

    def ended(self):
        """Tells whether the process has ended and every line it printed has been read."""
        return self.popen.poll() is not None and not any(r.is_alive() for r in self.readers)

    def wait(self):
        """Waits for the end of the process, killing it after HANG seconds (`hung`), and
        returns its status."""
        try:
            self.popen.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            self.hung = True
            self.popen.kill()
            self.popen.wait()
        for reader in self.readers:
            reader.join()
        return self.popen.returncode


def traced_calls(trace, call):
    """The lines of `call` in an strace output file so far; the last may be only begun."""
    try:
        with open(trace) as f:
            return call_lines(f.read().split("\n"), call)
    except FileNotFoundError:
        return []


def is_held(trace, call, when_kind, occurrence):
    """Tells whether strace holds its process at the call: before it once the call is shown
    begun, after it once its result is shown too."""
    calls = traced_calls(trace, call)
    if len(calls) < occurrence:
        return False
    return when_kind == "enter" or " = " in calls[occurrence - 1]


def start_held(label, command, cwd, trace, held, strace_options=(), clock=0.0, **io):
    """Starts `command` (csvdb and its arguments) under strace, to be held at `held`: (call,
    "enter" or "exit", its number among the calls of its kind). Waits until it is held there,
    then reads every line it printed before. Returns the Process and None, or a problem instead
    of None when it ended or hung first; strace writes the call's lines to `trace`. The caller
    lets it go (let_go) and waits for it in every case."""
    call, when_kind, occurrence = held
    inject = f"inject={call}:delay_{when_kind}={HOLD}:when={occurrence}"
    traced = ",".join(dict.fromkeys([call] + [o.split("=", 1)[1].split(":")[0]
                                              for o in strace_options if o.startswith("inject=")]))
    strace = strace_command(trace, ["-e", "trace=" + traced, "-e", inject]
                            + [word for option in strace_options for word in ("-e", option)],
                            held=True)
    process = Process(label, strace + list(command), cwd, clock, read=False, **io)
    if not wait_until(lambda: is_held(trace, call, when_kind, occurrence)
                      or process.popen.poll() is not None):
        problem = f"{label} did not reach its {call} #{occurrence} in {HANG} s"
    elif not is_held(trace, call, when_kind, occurrence):
        problem = f"{label} ended before it reached its {call} #{occurrence}"
    else:
        problem = None
        process.read_written()
        process.held_index = len(process.lines)
    if process.popen.stdout:
        process.read_on()
    return process, problem


def let_go(process):
    """Ends the strace that holds `process`, which then goes on untraced."""
    try:
        with open(f"/proc/{process.pid}/status") as f:
            tracer = int(next(line for line in f if line.startswith("TracerPid:")).split()[1])
    except (OSError, StopIteration):
        return
    if tracer:
        os.kill(tracer, signal.SIGTERM)
