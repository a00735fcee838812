"""The fast suite that mutation runs use: every CTest test of a build folder but those that
build test beds of mounted or shared file systems (each case file runs without them) and the
checks of the build's own scripts, each run as CTest would run it, with a timeout of ours."""
import json
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

# Not in the fast suite: the file systems mounted by the matrix and the beds of machines sharing
# one, which need minutes and a machine of their own; the checks of the CMake scripts, which run
# no product code; and the model check of the lock protocol, whose Promela no C++ mutant changes.
LEFT_OUT = re.compile(r"^(storage\.(file_system|glusterfs|moosefs|cephfs)\.|build\.|model\.)")


@dataclass
class Test:
    name: str
    command: list
    cwd: str
    environment: dict
    skip_code: int = None
    pass_pattern: str = None
    skip_pattern: str = None


def fast_suite(build):
    """The tests of the fast suite in the CTest build folder `build`."""
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = []
    for entry in json.loads(listing)["tests"]:
        if LEFT_OUT.match(entry["name"]) or "command" not in entry:
            continue
        properties = {p["name"]: p["value"] for p in entry.get("properties", [])}
        environment = dict(v.split("=", 1) for v in properties.get("ENVIRONMENT", []))
        tests.append(Test(entry["name"], entry["command"], properties.get("WORKING_DIRECTORY", build),
                          environment, properties.get("SKIP_RETURN_CODE"),
                          first(properties.get("PASS_REGULAR_EXPRESSION")),
                          first(properties.get("SKIP_REGULAR_EXPRESSION"))))
    return tests


def first(patterns):
    return patterns[0] if patterns else None


def descendants(pid):
    """The processes below `pid`, those of sessions of their own included."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(
                        int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        children = parents.get(todo.pop(), [])
        found += children
        todo += children
    return found


def end(process):
    """Ends `process` and every process it started."""
    for pid in [process.pid] + descendants(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def isolation(tmp):
    """A command prefix that runs a test in a mount namespace of its own, with a fresh /dev/shm
    and `tmp` as /tmp, so that what a test killed on its timeout leaves goes with it; [] where
    this process may not make one (not root)."""
    if os.geteuid() != 0:
        return []
    prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
              f'mount -t tmpfs csvdb-mutation /dev/shm && mount --bind "{tmp}" /tmp && exec "$@"',
              "isolated"]
    probe = subprocess.run(prefix + ["true"], capture_output=True)
    return prefix if probe.returncode == 0 else []


def run(test, timeout, environment=None, stop=None, prefix=()):
    """Runs `test`, after the command `prefix`; returns its outcome (passed, failed, skipped,
    timed out or stopped) and its seconds. `stop`, an Event, ends it early once set."""
    env = dict(os.environ, **test.environment, **(environment or {}))
    began = time.monotonic()
    process = subprocess.Popen(list(prefix) + test.command, cwd=test.cwd, env=env,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    output = []
    reader = threading.Thread(target=lambda: output.append(process.stdout.read()), daemon=True)
    reader.start()
    outcome = None
    while outcome is None:
        try:
            process.wait(timeout=0.05)
            break
        except subprocess.TimeoutExpired:
            if time.monotonic() - began > timeout:
                outcome = "timed out"
            elif stop is not None and stop.is_set():
                outcome = "stopped"
    if outcome is not None:
        end(process)
    # A process that left its test's session may still hold the output open.
    reader.join(timeout=10)
    seconds = time.monotonic() - began
    if outcome is None:
        outcome = judged(test, process.returncode, b"".join(output[:1]).decode(errors="replace"))
    return outcome, seconds


def judged(test, status, output):
    if test.skip_pattern and re.search(test.skip_pattern, output):
        return "skipped"
    if test.skip_code is not None and status == test.skip_code:
        return "skipped"
    if test.pass_pattern is not None:
        return "passed" if re.search(test.pass_pattern, output) else "failed"
    return "passed" if status == 0 else "failed"


def first_failure(tests, jobs, timeout_of, environment=None, prefix=()):
    """Runs `tests`, `jobs` at a time, in their order, after the command `prefix`, until one
    fails or times out; returns (outcome, name) of that one, or ("passed", None)."""
    stop = threading.Event()
    lock = threading.Lock()
    queue = list(tests)
    verdict = []

    def work():
        while not stop.is_set():
            with lock:
                if not queue:
                    return
                test = queue.pop(0)
            outcome, _ = run(test, timeout_of(test), environment, stop, prefix)
            if outcome in ("failed", "timed out"):
                with lock:
                    verdict.append((outcome, test.name))
                stop.set()

    workers = [threading.Thread(target=work) for _ in range(max(1, min(jobs, len(queue))))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return verdict[0] if verdict else ("passed", None)
