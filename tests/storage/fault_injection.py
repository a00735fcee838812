#!/usr/bin/env python3
"""Makes every file-system call of each mutating statement fail in turn, and kills csvdb at each
one, then checks what is left on disk.

Usage: fault_injection.py CSVDB

The scenarios are those of fault_scenarios.txt beside this file, which statement_faults_test.cc
runs in process too.

Each scenario's script is one mutating statement followed by a SELECT of a table that is not
there, whose open shows in the trace that csvdb went on to the next line; a scenario in a
database puts a USE before them, whose calls are not failed. For each scenario the fixture is
built directly, a traced run lists the calls csvdb makes once its script is open, and every
occurrence of every call kind is then made to fail (EIO; ENOSPC for writes; EACCES for opens)
and, in another run, to kill the process (SIGKILL) as it enters the call. The calls of a
database's lock (on its file, and the look at the database folder between a lock file found
missing and one made) fail in turn with EACCES, EPERM, EROFS and EIO. A scenario may keep some
calls failing in every run (renameat2 with EINVAL, as on FUSE or NFS) so that the fallback's
calls are the ones failed and killed in turn. After each run:
- the injection hit the call it was meant for;
- the disk holds the old state or the whole new state, every file's bytes, permissions, owner
  and extended attributes (its ACL among them) exact. A database drop that failed or was
  killed may leave the database under its own name holding some of its old entries, each as it
  was, and the same DROP DATABASE run again then finishes it;
- a scratch entry (".NAME.csv.XXXXXX" or ".csvdb.XXXXXX") is left only after SIGKILL;
- the success line is printed only with the new state on disk, and never when the folder's
  fsync after the name change failed; a failure line only with the old state, except after that
  fsync, when the change may already show. A failed call other than a close gives the failure
  line, with the injected error as its reason, and csvdb goes on to "All Done." with status 0;
- but a table statement whose lock file cannot be opened or made (an open of it failing with
  EACCES, EPERM or EROFS, as in a read-only start folder) runs without the lock: it prints what
  the clean run printed and leaves the new state. Any other failed call of the lock fails the
  statement as above; DROP DATABASE fails on every one;
- a failed write to standard output ends csvdb at once, with status 1 and one line on stderr,
  the statement whose message was lost complete on disk; failing to open or read the script
  ends it likewise.
Prints one line per failing run, nothing when every run passes, and names each scenario whose
fixture cannot be made here (ACLs or user attributes on a file system without them). Exit status
0 when all pass, 1 when one fails, 77 when strace cannot trace here or, nothing failing, a
scenario was skipped.
"""
import errno
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
import csvdb_test as csvdb
import layer_calls
from csvdb_test import FOLDER, HANG, File, binary_or_exit, build, holds_scratch, snapshot

# Every call of the layer, but getpid, which the kernel answers whatever the file system does.
CALLS = layer_calls.traced(call for call in layer_calls.layer_calls() if call != "getpid")
CALL_NAMES = {name.lstrip("?") for name in CALLS.split(",")}
# Every call on a name or a descriptor, to find one csvdb makes that CALLS leaves untested. An
# mmap only maps memory, anonymous here.
EVERY_FILE_CALL = "%file,%desc"
NOT_FILE_SYSTEM = {"mmap"}
NAME_CHANGES = {"mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat",
                "renameat2", "link", "linkat"}
MARKER = "SELECT * FROM marker;"
# The errors each call of a database's lock is failed with, and those of them that leave a table
# statement to run without the lock when an open of the lock file gives them.
LOCK_ERRORS = ("EACCES", "EPERM", "EROFS", "EIO")
UNLOCKED = {"EACCES", "EPERM", "EROFS"}




@dataclass
class Scenario:
    name: str
    statement: str
    success: str
    failure: str  # the start of the failure line
    fixture: dict = field(default_factory=dict)  # path -> File, or FOLDER
    start_attributes: dict = field(default_factory=dict)  # set on the start folder, after
    # the fixture is built, so that only the files csvdb makes inherit them
    fixed: tuple = ()  # injections in force in every run of the scenario
    needs: tuple = ()  # patterns the clean run's trace must match, so the scenario is what it says
    drop_database: bool = False
    use: str = ""  # the database in use, made so by a USE line before the statement

    def fixed_kinds(self):
        return {expression.split(":")[0] for expression in self.fixed}

    def preamble_lines(self):
        """The lines the script prints before the statement's own."""
        return 1 if self.use else 0


def calls(kind, argument=""):
    return rf"^\d+\s+{kind}\({argument}"


ROOT = os.geteuid() == 0
SCENARIO_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_scenarios.txt")


def expanded(value):
    """A value of the scenario file as it stands: "{N*TEXT}" is TEXT written N times, "\\n" a
    line feed."""
    value = re.sub(r"\{(\d+)\*([^}]*)\}", lambda match: match[2] * int(match[1]), value)
    return value.replace("\\n", "\n")


def acl(text):
    """An ACL in its short text form ("user::rw-,user:65534:r--,...", in the kernel's order) as
    its extended attribute holds it: a version, then each entry's tag, permissions and id."""
    tags = {("user", False): 0x01, ("user", True): 0x02, ("group", False): 0x04,
            ("group", True): 0x08, ("mask", False): 0x10, ("other", False): 0x20}
    entries = []
    for entry in text.split(","):
        tag, id, permissions = entry.split(":")
        bits = sum(bit for letter, bit in (("r", 4), ("w", 2), ("x", 1)) if letter in permissions)
        entries.append(struct.pack("<HHI", tags[tag, bool(id)], bits,
                                   int(id) if id else 0xFFFFFFFF))
    return struct.pack("<I", 2) + b"".join(entries)


def need_pattern(words):
    """The pattern of a traced line of the call that `words` needs, meeting its conditions."""
    call, *conditions = words.split(" ")
    names = "|".join(layer_calls.strace_names(call))
    looks, folder = "", ""
    for condition in conditions:
        key, _, value = condition.partition("=")
        if key == "in":
            folder = rf"\d+<[^>]*/{re.escape(value)}>"
        elif key in ("name", "prefix"):
            end = '"' if key == "name" else ""
            looks += rf'(?=.*"(?:[^"]*/)?{re.escape(value)}{end})'
        elif key in ("flag", "noflag"):
            looks += ("(?=" if key == "flag" else "(?!") + rf".*\b{value}\b)"
        elif key == "mode":
            looks += rf"(?=.*[(, ]{value}[,)])"
        elif key == "ok":
            looks += r"(?=.*\) = \d)"
        else:
            raise ValueError(f"no condition is called {key}")
    return rf"^{looks}\d+\s+(?:{names})\({folder}"


def add(scenario, word, values):
    """Adds the item `word` with its `values` to the scenario."""
    path, _, rest = values.partition(" ")
    if word == "statement":
        scenario.statement = expanded(values)
        scenario.drop_database = scenario.statement.startswith("DROP DATABASE")
    elif word == "use":
        scenario.use = values
    elif word == "success":
        scenario.success = expanded(values)
    elif word == "failure":
        scenario.failure = csvdb.failure_start(*expanded(values).split(" "))
    elif word == "folder":
        scenario.fixture[values] = FOLDER
    elif word == "file":
        mode, _, text = rest.partition(" ")
        scenario.fixture[path] = File(expanded(text), int(mode, 8))
    elif word == "owner":
        if ROOT:
            scenario.fixture[path].owner = tuple(int(id) for id in rest.split(" "))
    elif word == "xattr":
        name, _, value = rest.partition(" ")
        scenario.fixture[path].attributes[name] = expanded(value).encode()
    elif word == "acl":
        kind, entries = rest.split(" ")
        held = scenario.start_attributes if path == "." else scenario.fixture[path].attributes
        held["system.posix_acl_" + kind] = acl(entries)
    elif word == "fixed":
        scenario.fixed += (f"{layer_calls.strace_names(path)[0]}:error={rest}",)
    elif word == "need" or (word == "need_as_root" and ROOT):
        scenario.needs += (need_pattern(values),)
    elif word != "need_as_root":
        raise ValueError(f"no item is called {word}")


def read_scenarios():
    """The scenarios that both fault suites run; their file says what each item means."""
    scenarios = []
    with open(SCENARIO_FILE) as f:
        for number, line in enumerate(f, 1):
            word, _, values = line.rstrip("\n").partition(" ")
            if not word or word.startswith("#"):
                continue
            try:
                if word == "scenario":
                    scenarios.append(Scenario(values, "", "", ""))
                else:
                    add(scenarios[-1], word, values)
            except (IndexError, KeyError, ValueError) as error:
                raise ValueError(f"{SCENARIO_FILE}:{number}: {error!r}") from error
    return scenarios


SCENARIOS = read_scenarios()


def snapshot_of(fixture):
    folder = tempfile.mkdtemp(prefix="csvdb-fixture-")
    try:
        build(folder, fixture)
        return without_locks(snapshot(folder))
    finally:
        shutil.rmtree(folder)


def without_locks(state):
    """The state less the databases' lock files, which hold nothing a statement reads or writes;
    the case files show where they are made and removed."""
    return {p: v for p, v in state.items() if ".csvdb-lock" not in os.path.basename(p)}


class Run:
    """csvdb run once on the scenario's fixture under strace with `options`; the folder stays
    until cleanup()."""

    def __init__(self, binary, scenario, options):
        # As the kernel names it, which is how the trace shows the descriptors' paths.
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="csvdb-fault-"))
        self.start = os.path.join(self.work, "start")
        self.script = os.path.join(self.work, "script.sql")
        # Where the statement works: its folder's fsync is the one that makes its change last.
        self.folder = os.path.join(self.start, scenario.use) if scenario.use else self.start
        os.mkdir(self.start)
        try:
            build(self.start, scenario.fixture)
            for name, value in scenario.start_attributes.items():
                os.setxattr(self.start, name, value)
        except OSError:
            shutil.rmtree(self.work)
            raise
        with open(self.script, "w") as f:
            f.write("".join(line + "\n" for line in
                            ([f"USE {scenario.use};"] if scenario.use else [])
                            + [scenario.statement, MARKER]))
        trace_file = os.path.join(self.work, "trace")
        for expression in scenario.fixed:
            options = options + ["-e", "inject=" + expression]
        self.timed_out = False
        try:
            result = csvdb.run_traced([binary, self.script], trace_file, options, self.start,
                                      pids=True)
            self.status = result.returncode
            self.stdout = result.stdout.decode(errors="replace").splitlines()
            self.stderr = result.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            self.timed_out = True
            self.status, self.stdout, self.stderr = None, [], ""
        self.state = without_locks(snapshot(self.start))
        with open(trace_file) as f:
            self.trace = f.read().splitlines()

    def rerun(self, binary):
        """Runs the same script again, untraced, on what this run left."""
        result = subprocess.run([binary, self.script], cwd=self.start, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=HANG)
        return (result.returncode, result.stdout.decode(errors="replace").splitlines(),
                result.stderr.decode(errors="replace"), without_locks(snapshot(self.start)))

    def cleanup(self):
        shutil.rmtree(self.work)


@dataclass
class Call:
    kind: str
    occurrence: int  # counting the calls of its kind from the start of the process
    what: str  # "stdout", "folder sync", "script open", "script read" or "statement"
    stdout_lines_before: int
    line: str
    lock: bool = False  # a call of a database's lock
    lock_open: bool = False  # an open of a database's lock file

    def errors(self):
        return LOCK_ERRORS if self.lock else (error_for(self.kind),)


CALL_LINE = re.compile(r"^\d+\s+(\w+)\(((\d+)<([^>]*)>)?")


# What a failure line says stood in the way where a lock file's call failed.
LOCK_FAULT = re.compile(r"of the (database lock \.([^/]*\.)?csvdb-lock|names lock "
                        r"\.csvdb-lock-names): ")


def expected_reason(line, failure, reason, lock_call):
    """Tells whether the failure `line` gives the reason that a call failing with `reason`
    should: the system's text, after the lock file it names where a lock file's call failed."""
    if line == failure + reason + ".":
        return True
    match = LOCK_FAULT.match(line[len(failure):])
    return lock_call and match is not None and line[len(failure) + match.end():] == reason + "."


def mark_lock_calls(found):
    """Marks the calls of a database's lock: those on its file, and the look at the database
    folder that comes between a lock file found missing and one made."""
    previous = None
    for call in found:
        call.lock_open = call.kind in ("open", "openat") and ".csvdb-lock" in call.line
        looks = (previous is not None and previous.lock_open and previous.line.endswith(
            "ENOENT (No such file or directory)") and call.kind in ("newfstatat", "statx", "stat"))
        call.lock = ".csvdb-lock" in call.line or looks
        previous = call


def calls_after_script_open(run, preamble_lines):
    """Returns every call made once the script is open and its first `preamble_lines` lines are
    printed, from a run traced with -y."""
    counts, found, started, writes_to_stdout = {}, [], False, 0
    for line in run.trace:
        match = CALL_LINE.match(line)
        if not match:
            continue
        kind, fd, path = match.group(1), match.group(3), match.group(4)
        counts[kind] = counts.get(kind, 0) + 1
        if csvdb.on_counts_file(line):
            continue
        opens_script = kind in ("open", "openat") and f'"{run.script}"' in line
        started = started or opens_script
        if not started:
            continue
        if kind == "write" and fd == "1":
            what = "stdout"
        elif kind == "fsync" and path == run.folder:
            what = "folder sync"
        elif opens_script or (path == run.script and kind in ("newfstatat", "fstat", "statx")):
            what = "script open"
        elif (path == run.script and kind == "read") or (
                kind == "poll" and f"{run.script}>" in line.split("}")[0]):
            # The wait for the script's input comes before each read of it.
            what = "script read"
        else:
            what = "statement"
        if writes_to_stdout >= preamble_lines:
            found.append(Call(kind, counts[kind], what, writes_to_stdout, line))
        writes_to_stdout += what == "stdout"
    mark_lock_calls(found)
    return found


def error_for(kind):
    if kind == "write":
        return "ENOSPC"
    if kind in ("open", "openat"):
        return "EACCES"
    return "EIO"


def hit_index(run, call):
    """Returns the index in the trace of the call the injection was meant for, or None."""
    return csvdb.nth_call(run.trace, call.kind, call.occurrence)


def landing_problem(run, call, killed):
    """Tells why the injection did not hit `call`, or returns None when it did."""
    index = hit_index(run, call)
    if index is None:
        return f"the injection did not land: csvdb made fewer {call.kind} calls"
    hit = run.trace[index]
    if killed and not (hit.endswith("= ?") and run.trace[-1].endswith("killed by SIGKILL +++")):
        return f"csvdb was not killed at {hit!r}"
    if not killed and "(INJECTED)" not in hit:
        return f"the injection did not land on {hit!r}"
    return None


def describe(visible, old, new):
    extra = sorted(set(visible) - set(old) - set(new))
    differing = sorted(p for p in visible
                       if (p in old or p in new) and visible[p] not in (old.get(p), new.get(p)))
    missing = sorted((set(old) & set(new)) - set(visible))
    return f"extra {extra}, differing {differing}, missing {missing}"


def partly_dropped(visible, old):
    """A database still under its own name, holding some of its old entries, each as it was."""
    return "db" in visible and all(old.get(path) == value for path, value in visible.items())


def check(run, scenario, old, new, clean_stdout, call, error, killed):
    problems = []
    reason = os.strerror(getattr(errno, error))
    scratch = sorted(p for p in run.state if holds_scratch(p))
    visible = {p: v for p, v in run.state.items() if not holds_scratch(p)}
    succeeded = scenario.success in run.stdout
    failures = [line for line in run.stdout if line.startswith(scenario.failure)]
    removal_failed = run.stderr.startswith(csvdb.removal_failed(""))
    folder_sync = call.what == "folder sync"

    if run.timed_out:
        return [f"csvdb did not end within {HANG} s"]
    problem = landing_problem(run, call, killed)
    if problem:
        problems.append(problem)

    # How csvdb ended.
    if killed:
        if run.status != -9:
            problems.append(f"status {run.status}, expected death by SIGKILL")
    elif call.what in ("stdout", "script open", "script read"):
        expected = {
            "stdout": csvdb.output_lost(reason) + "\n",
            "script open": csvdb.script_unopened(run.script) + "\n",
            "script read": csvdb.script_unread(run.script, reason) + "\n",
        }[call.what]
        if run.status != 1 or run.stderr != expected:
            problems.append(f"status {run.status} and stderr {run.stderr!r}, expected status 1 "
                            f"and stderr {expected!r}")
        if csvdb.ALL_DONE in run.stdout:
            problems.append("went on to the end of the script")
    else:
        if run.status != 0 or not run.stdout or run.stdout[-1] != csvdb.ALL_DONE:
            problems.append(f"did not go on to the end of the script: status {run.status}, "
                            f"stdout {run.stdout!r}")
        expected_stderr = [""]
        if scenario.drop_database:
            expected_stderr.append(csvdb.removal_failed(reason) + "\n")
        if run.stderr not in expected_stderr:
            problems.append(f"stderr {run.stderr!r}, expected one of {expected_stderr!r}")

    if call.what == "stdout" and not killed:
        if run.stdout != clean_stdout[:call.stdout_lines_before]:
            problems.append(f"stdout {run.stdout!r}, expected "
                            f"{clean_stdout[:call.stdout_lines_before]!r}")
        after = run.trace[(hit_index(run, call) or 0) + 1:]
        if any("marker.csv" in line or re.match(r"\d+\s+write\(1,", line) for line in after):
            problems.append("ran on after the failed write to standard output")

    # What the statement printed, and what is on disk.
    # Where a table was moved into place by a hard link, a scratch name that will not go after
    # is only a second name of the whole new table: the table stands, and the name is harmless.
    second_name = (succeeded and call.kind == "unlinkat" and len(scratch) == 1
                   and run.state[scratch[0]] in new.values())
    if scratch and not killed and not second_name:
        problems.append("scratch left: " + ", ".join(scratch))
    allowed = visible in (old, new) or (scenario.drop_database and partly_dropped(visible, old))
    if not allowed:
        problems.append("disk holds neither the old nor the new state: "
                        + describe(visible, old, new))
    if succeeded and visible != new:
        problems.append(f"printed {scenario.success!r} without the new state on disk")
    if succeeded and folder_sync and not killed:
        problems.append(f"printed {scenario.success!r} though the folder's fsync failed")
    for line in failures:
        if not killed and not expected_reason(line, scenario.failure, reason, call.lock):
            problems.append(f"printed {line!r}, expected the reason {reason!r}")
        if visible != old and not folder_sync:
            problems.append(f"printed {line!r} but the disk changed")
    if removal_failed:
        if succeeded:
            problems.append(f"printed {scenario.success!r} and a failed removal")
        if "db" not in visible and not folder_sync:
            problems.append("reported a failed removal but the database is gone")
    reported = succeeded or failures or removal_failed
    if (succeeded, bool(failures), removal_failed).count(True) > 1:
        problems.append(f"printed more than one outcome: {run.stdout!r}, {run.stderr!r}")
    if not killed and call.what in ("statement", "folder sync") and not reported:
        problems.append(f"printed no outcome: {run.stdout!r}")
    # A failed call of the statement is told of, unless it has nothing to say once the work is
    # done: a close, an unlock (the lock goes with the descriptor), the removal of a second name
    # or of a dropped database's lock file, or the look at its lock before that removal (the
    # file stays, empty, and the next CREATE DATABASE of the name keeps it); a chmod of a lock
    # file refused, whose bits as made still let every user of the folder take it; or unless it
    # was the open of a lock file that may not be opened, which is looked at again, or made on a
    # read-only file system, after which a table statement runs as it would have with the lock.
    index = hit_index(run, call)
    unlock = index is not None and "LOCK_UN" in run.trace[index]
    lock_removal = (call.kind in ("unlinkat", "newfstatat", "fstat")
                    and ".csvdb-lock" in call.line and "db" not in visible)
    looked_again = (call.lock_open and error in UNLOCKED and run.stdout == clean_stdout
                    and visible == new)
    chmod_refused = call.kind == "fchmod" and ".csvdb-lock" in call.line and error == "EPERM"
    tolerated = (call.kind == "close" or unlock or second_name or lock_removal or chmod_refused
                 or looked_again)
    if (not killed and call.what == "statement"
            and call.stdout_lines_before == scenario.preamble_lines() and not tolerated
            and succeeded):
        problems.append(f"printed {scenario.success!r} though a {call.kind} failed")
    if not killed and call.what == "stdout" and visible != new:
        problems.append("lost the statement's message but did not complete it on disk")
    if not killed and call.what == "script open" and visible != old:
        problems.append("could not open the script but changed the disk")
    return problems


def check_drop_again(run, binary, new):
    """Runs the same DROP DATABASE again on what a failed or killed drop left: it must finish."""
    there = "db" in run.state
    status, stdout, stderr, state = run.rerun(binary)
    message = csvdb.database_deleted("db") if there else \
        csvdb.failed("drop", "database", "db", csvdb.DOES_NOT_EXIST)
    expected = [message, csvdb.failed("select", "table", "marker", csvdb.DOES_NOT_EXIST),
                csvdb.ALL_DONE]
    problems = []
    if (status, stdout, stderr) != (0, expected, ""):
        problems.append(f"run again, status {status}, stdout {stdout!r} and stderr {stderr!r}, "
                        f"expected status 0 and stdout {expected!r}")
    if state != new:
        problems.append("run again, it left " + describe(state, new, new))
    return problems


def run_one(binary, scenario, old, clean, call, error, killed):
    action = "signal=KILL" if killed else "error=" + error
    inject = f"inject={call.kind}:{action}:when={call.occurrence}"
    run = Run(binary, scenario, ["-e", "trace=" + CALLS, "-e", inject])
    try:
        problems = check(run, scenario, old, clean.state, clean.stdout, call, error, killed)
        if scenario.drop_database and not run.timed_out and scenario.success not in run.stdout:
            problems += check_drop_again(run, binary, clean.state)
    finally:
        run.cleanup()
    if not problems:
        return None
    fixed = "".join(f", {expression}" for expression in scenario.fixed)
    traced = call.line.split(None, 1)[1].replace(clean.work, "")[:100]
    failure = f"FAIL {scenario.name}, {inject}{fixed} ({traced}): " + "; ".join(problems)
    # A name of hundreds of letters is shown by its length.
    return re.sub(r"(\w)\1{99,}", lambda match: f"<{len(match[0])} {match[1]}>", failure)


def clean_run_problems(scenario, clean, old, calls_made):
    problems = []
    first = scenario.preamble_lines()
    if clean.timed_out or clean.status != 0 or clean.stderr or \
            clean.stdout[first:first + 1] != [scenario.success] or \
            clean.stdout[-1:] != [csvdb.ALL_DONE]:
        problems.append(f"status {clean.status}, stdout {clean.stdout!r}, stderr "
                        f"{clean.stderr!r}")
    if clean.state == old or any(holds_scratch(p) for p in clean.state):
        problems.append("did not change the disk as it should: " + describe(clean.state, old, old))
    for pattern in scenario.needs:
        if not any(re.match(pattern, line) for line in clean.trace):
            problems.append(f"made no call matching {pattern!r}")
    # Injected failures cannot tell a folder sync that is not there.
    first_line = next((i for i, call in enumerate(calls_made) if call.what == "stdout"), 0)
    # A database's lock file holds nothing that a crash could lose.
    changes = [i for i, call in enumerate(calls_made[:first_line])
               if call.kind in NAME_CHANGES and call.line.endswith("= 0")
               and ".csvdb-lock" not in call.line]
    if not changes or not any(call.what == "folder sync"
                              for call in calls_made[changes[-1] + 1:first_line]):
        problems.append("did not fsync the folder between its last name change and its line")
    untraced = sorted({call.kind for call in calls_made}
                      - CALL_NAMES - NOT_FILE_SYSTEM - scenario.fixed_kinds())
    if untraced:
        problems.append("made calls that are not failed in turn: " + ", ".join(untraced))
    return problems


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    # The fixtures' permissions and those csvdb gives new files then agree wherever it runs.
    os.umask(0o022)
    failures, jobs, skipped = [], [], []
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for scenario in SCENARIOS:
            try:
                old = snapshot_of(scenario.fixture)
                clean = Run(binary, scenario, ["-y", "-e", f"trace={CALLS},{EVERY_FILE_CALL}"])
            except OSError as error:
                if error.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
                    raise
                skipped.append(f"SKIP {scenario.name}: its fixture cannot be made here: {error}")
                continue
            clean.cleanup()
            calls_made = calls_after_script_open(clean, scenario.preamble_lines())
            problems = clean_run_problems(scenario, clean, old, calls_made)
            if problems:
                failures.append(f"FAIL {scenario.name}, the clean run: " + "; ".join(problems))
                continue
            # strace fails a close without making it, so its descriptor, and the lock on it, stay;
            # Linux lets go of a descriptor whatever its close answers. The in-process suite
            # fails a lock file's close as Linux would.
            targets = [call for call in calls_made if call.kind not in scenario.fixed_kinds()
                       and call.kind in CALL_NAMES
                       and not (call.kind == "close" and call.lock)]
            for call in targets:
                runs = [(error, False) for error in call.errors()] + [(call.errors()[0], True)]
                for error, killed in runs:
                    jobs.append(pool.submit(run_one, binary, scenario, old, clean, call, error,
                                            killed))
        failures += [line for line in (job.result() for job in jobs) if line]
    for line in skipped + failures:
        print(line)
    if failures:
        return 1
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
