#!/usr/bin/env python3
"""Checks that every statement csvdb reports as done would survive a crash, and that csvdb acts
the same on file systems that lack renameat2 or hard links.

Usage: crash_consistency.py CSVDB

One script runs every mutating statement, in the start folder and in databases, under strace.
The trace is replayed against the weakest persistence model POSIX allows, the one ALICE uses
(Pillai et al., "All File Systems Are Not Created Equal", OSDI 2014): a file's bytes are durable
only once an fsync or fdatasync of that file returned, and a name change (a create, mkdir,
rename, link, unlink, rmdir or symlink) only once an fsync of the folder holding the name
returned; a rename across folders needs both. A crash may come at any moment, so:
- when csvdb writes a line to standard output, no folder under the start folder (the start
  folder too) may hold an unsynced name change and no file under it unsynced bytes. A folder
  that is gone no longer matters (its removal is a name change in its parent), nor does a
  scratch file that was created and removed again before the line;
- a file that is renamed or linked must have had its bytes synced first, or the new name may
  come back after a crash naming an empty or partial file.
Each unsynced change is listed once, under the first line printed while it was unsynced. The
same trace, with the first folder sync that made a change durable taken out (and any other sync
of that folder before the same line), must then fail the check: that shows the check notices a
missing folder sync.

The script then runs again with renameat2 failing with EINVAL (no RENAME_NOREPLACE, as on FUSE
or NFS), and again with link and linkat failing with EPERM as well (no hard links). Each run must
print what the plain run prints and leave the same files, byte for byte.

Exit status 0 when every check passes, 1 when one fails, 77 when strace cannot trace here.
"""
import difflib
import json
import os
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from csvdb_test import binary_or_exit, build, run_traced, snapshot
import layer_calls

# Every call of the layer, and those the replay below models that the layer makes none of, which
# libc may make on its own; calls on descriptors too, which the %file class leaves out.
CALLS = layer_calls.traced(layer_calls.layer_calls() + (
    "creat pwrite64 writev sync_file_range symlink symlinkat ftruncate copy_file_range dup dup2 "
    "dup3 fcntl").split())

# Statements on tables act on the start folder until the first USE.
SCRIPT = """\
CREATE TABLE s (p int, q char(1));
ALTER TABLE s ADD r float;
DROP TABLE s;
CREATE TABLE k (p int, q varchar(8));
ALTER TABLE k ADD r int;
CREATE DATABASE d;
USE d;
CREATE TABLE t (a int, b varchar(20));
ALTER TABLE t ADD c float;
CREATE TABLE u (x int, y char(1));
DROP TABLE u;
USE old;
CREATE TABLE v (x int, y char(1));
CREATE TABLE w (x int, y char(1));
DROP DATABASE old;
"""

# Quotes, angle brackets, a backslash, a comma and a non-ASCII letter in the start folder's name
# make every traced path go through strace's escaping.
START_NAME = 'start "q" <x> \\ ,(é)'

VARIANTS = [
    ("renameat2 EINVAL", ["-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"]),
    ("renameat2 EINVAL, link EPERM",
     ["-e", "trace=renameat2,link,linkat", "-e", "inject=renameat2:error=EINVAL",
      "-e", "inject=link,linkat:error=EPERM"]),
]


# ---------------------------------------------------------------------------------------------
# Running csvdb

# A database that is there before the run, holding a folder with a file, so that DROP DATABASE
# removes a tree.
FIXTURE = {"old/sub/notes.txt": "kept by hand\n"}


@dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str
    tree: dict  # path relative to the start folder -> what csvdb_test.snapshot says of it


def run_csvdb(binary, strace_options):
    """Runs the script in a fresh start folder; returns the outcome, the start folder's path, what
    it held before the run and the trace's text."""
    work = tempfile.mkdtemp(prefix="csvdb-crash-")
    try:
        # The real path, so that the paths csvdb names match those strace resolves.
        start = os.path.join(os.path.realpath(work), START_NAME)
        build(start, FIXTURE)
        before = snapshot(start)
        script = os.path.join(work, "script.sql")
        with open(script, "w") as f:
            f.write(SCRIPT)
        trace = os.path.join(work, "trace")
        result = run_traced([binary, script], trace, strace_options, start, pids=True)
        with open(trace, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        outcome = Outcome(result.returncode, result.stdout.decode(errors="replace"),
                          result.stderr.decode(errors="replace"), snapshot(start))
        return outcome, start, before, text
    finally:
        shutil.rmtree(work)


# ---------------------------------------------------------------------------------------------
# Reading the trace

@dataclass
class Call:
    index: int  # line of the trace, counting from 1
    name: str
    args: list  # raw argument texts
    ret: int


ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f", "a": b"\a", "b": b"\b"}


def unescape(text):
    """Decodes strace's C-style escapes (\\n, \\", \\\\, octal \\ooo, hex \\xhh) into a path or
    string the way Python names files."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8", "surrogateescape")
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in ESCAPES:
            out += ESCAPES[nxt]
            i += 2
        elif nxt == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif nxt in "01234567":
            digits = re.match(r"[0-7]{1,3}", text[i + 1:]).group()
            out.append(int(digits, 8))
            i += 1 + len(digits)
        else:
            out += nxt.encode()
            i += 2
    return os.fsdecode(bytes(out))


def split_args(text):
    """Splits the text after "name(" into its top-level arguments; returns them and the text
    after the closing bracket. Quoted strings and <path> annotations may hold any character."""
    args, depth, i, begin = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "<":
            # strace writes a ">" inside the path as an escape, so the first one ends it.
            i = text.index(">", i)
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                last = text[begin:i].strip()
                if last or args:
                    args.append(last)
                return args, text[i + 1:]
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1
    raise ValueError("unbalanced call: " + text)


LINE = re.compile(r"(\d+)\s+(.*)$")
RESUMED = re.compile(r"<\.\.\. \w+ resumed>(.*)$")
CALL = re.compile(r"(\w+)\((.*)$")
RESULT = re.compile(r"\s*=\s*(-?\d+|0x[0-9a-f]+|\?)")


def parse_trace(text):
    calls, unfinished = [], {}
    for number, line in enumerate(text.splitlines(), 1):
        match = LINE.match(line)
        if not match:
            continue
        pid, rest = match.groups()
        # With -f another process's call can come between a call's start and its end.
        if rest.endswith("<unfinished ...>"):
            unfinished[pid] = rest[:-len("<unfinished ...>")].rstrip()
            continue
        resumed = RESUMED.match(rest)
        if resumed:
            rest = unfinished.pop(pid, "") + resumed.group(1)
        call = CALL.match(rest)
        if not call:
            continue  # signals and exits
        args, after = split_args(call.group(2))
        result = RESULT.match(after)
        if not result or result.group(1) == "?":
            continue
        calls.append(Call(number, call.group(1), args, int(result.group(1), 0)))
    return calls


def string_arg(arg):
    match = re.match(r'"(.*)"(\.\.\.)?$', arg, re.S)
    return unescape(match.group(1)) if match else None


def fd_arg(arg):
    """Returns (descriptor, path, deleted) of an argument such as 4</a/b>(deleted)."""
    match = re.match(r"(-?\d+|AT_FDCWD)(?:<(.*)>)?( ?\(deleted\))?$", arg, re.S)
    if not match:
        return None, None, False
    fd = -100 if match.group(1) == "AT_FDCWD" else int(match.group(1))
    path = unescape(match.group(2)) if match.group(2) is not None else None
    return fd, path, bool(match.group(3))


# ---------------------------------------------------------------------------------------------
# Replaying it

@dataclass
class Node:
    kind: str  # "file", "folder" or "symlink"
    unsynced: list = field(default_factory=list)  # calls that changed it since its last sync


@dataclass
class Change:
    call: Call
    new: bool  # the name was not there when the folder was last synced
    line: int  # lines printed before the change


class Replay:
    """Follows the names and files the trace touches, and what of them is not yet durable.
    One process is assumed, so there is one table of descriptors."""

    def __init__(self, start, tree):
        self.start = start
        self.cwd = start
        self.names = {start: Node("folder")}
        for rel, entry in tree.items():
            self.names[os.path.join(start, rel)] = Node(entry[0])
        self.fds = {}
        self.pending = {}  # folder -> {entry name -> Change}
        self.held = []  # violations waiting for the line of their statement
        self.lines = 0
        self.reported = set()
        self.violations = []  # (line printed, description)
        self.folder_fsyncs = []  # (call, folder, lines printed before, made a change durable)

    # Paths and descriptors

    def path(self, arg, dir_arg=None):
        name = string_arg(arg)
        base = self.cwd
        if dir_arg is not None:
            _, dir_path, _ = fd_arg(dir_arg)
            base = dir_path or base
        return os.path.normpath(os.path.join(base, name))

    def node_of(self, arg):
        fd, path, deleted = fd_arg(arg)
        if fd in self.fds:
            return self.fds[fd]
        return None if deleted else self.names.get(path)

    def under_start(self, path):
        return path == self.start or path.startswith(self.start + os.sep)

    # A new name that goes again before the next line is a scratch name: no crash can leave it
    # seen as a name of the database. One that was there when a line was printed is a name of
    # the database whose removal must be synced like any other change.

    def add_name(self, path, call):
        folder, name = os.path.split(path)
        entries = self.pending.setdefault(folder, {})
        if name in entries:
            entries[name].call = call
        else:
            entries[name] = Change(call, path not in self.names, self.lines)

    def remove_name(self, path, call):
        folder, name = os.path.split(path)
        entries = self.pending.setdefault(folder, {})
        change = entries.get(name)
        if change is not None and change.new and change.line == self.lines:
            del entries[name]
        elif change is not None:
            change.call = call
        else:
            entries[name] = Change(call, False, self.lines)

    def move_tree(self, source, target):
        """Moves the names at and below `source`, and the changes pending in its folders."""
        for table in (self.names, self.pending):
            for path in [p for p in table if p == source or p.startswith(source + os.sep)]:
                table[target + path[len(source):]] = table.pop(path)

    def drop_tree(self, path):
        for table in (self.names, self.pending):
            for p in [p for p in table if p == path or p.startswith(path + os.sep)]:
                del table[p]

    # Checks

    def check_moved(self, node, call):
        if node is not None and node.kind == "file" and node.unsynced:
            self.held.append(("moved before its bytes were synced", call, node.unsynced[0]))

    def checkpoint(self, line):
        self.lines += 1
        found = self.held
        self.held = []
        for folder, entries in self.pending.items():
            if not self.under_start(folder) or folder not in self.names:
                continue
            for name, change in entries.items():
                # A lock file holds nothing: losing it, or finding it again, in a crash changes
                # no answer.
                if ".csvdb-lock" in name:
                    continue
                key = ("name", folder, name, change.call.index)
                if key not in self.reported:
                    self.reported.add(key)
                    found.append((f"name change not synced in folder {self.show(folder)}",
                                  change.call, None))
        nodes = {id(n): (p, n) for p, n in self.names.items() if self.under_start(p)}
        for path, node in nodes.values():
            if ".csvdb-lock" in os.path.basename(path):
                continue
            for call in node.unsynced:
                key = ("bytes", id(node), call.index)
                if key not in self.reported:
                    self.reported.add(key)
                    found.append((f"bytes not synced in {self.show(path)}", call, None))
        for what, call, cause in found:
            text = f"{what}: {self.render(call)}"
            if cause is not None:
                text += f"  (after {self.render(cause)})"
            self.violations.append((line, text))

    def finish(self):
        if self.held:
            self.checkpoint("(end of the run, no line printed)")

    # Showing calls with the start folder shortened

    def show(self, text, limit=None):
        if self.under_start(text):
            text = "$START" + text[len(self.start):]
        if limit is not None and len(text) > limit:
            text = text[:limit] + "..."
        return json.dumps(text)[1:-1]

    def render(self, call):
        shown = []
        for arg in call.args:
            text, (fd, path, deleted) = string_arg(arg), fd_arg(arg)
            if text is not None:
                shown.append(f'"{self.show(text, 40)}"')
            elif path is not None:
                shown.append(f"{arg.split('<')[0]}<{self.show(path)}>"
                             + ("(deleted)" if deleted else ""))
            else:
                shown.append(arg)
        return f"{call.name}({', '.join(shown)}) = {call.ret}"

    # The calls

    def replay(self, calls):
        for call in calls:
            # Only the -y path of AT_FDCWD tells what a relative path of open or rename means.
            for arg in call.args:
                fd, path, _ = fd_arg(arg)
                if fd == -100 and path:
                    self.cwd = path
            handler = getattr(self, "do_" + call.name, None)
            if handler is not None and call.ret >= 0:
                handler(call)
        self.finish()
        return self

    def do_open(self, call, dir_arg=None, args=None):
        args = args or call.args
        path = self.path(args[0], dir_arg)
        flags = args[1] if len(args) > 1 else ""
        if "O_TMPFILE" in flags:
            node = Node("file")
        elif path in self.names:
            node = self.names[path]
            if "O_TRUNC" in flags:
                node.unsynced.append(call)
        else:
            node = Node("folder" if "O_DIRECTORY" in flags else "file")
            if "O_CREAT" in flags:
                self.add_name(path, call)
            self.names[path] = node
        self.fds[call.ret] = node

    def do_openat(self, call):
        self.do_open(call, call.args[0], call.args[1:])

    def do_creat(self, call):
        self.do_open(call, args=[call.args[0], "O_CREAT|O_WRONLY|O_TRUNC"])

    def do_write(self, call):
        fd, _, _ = fd_arg(call.args[0])
        if fd == 1:
            text = "".join(unescape(s) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', call.args[1]))
            return self.checkpoint(text.rstrip("\n"))
        node = self.node_of(call.args[0])
        if node is not None and call.ret > 0:
            node.unsynced.append(call)

    do_pwrite64 = do_writev = do_write

    def do_ftruncate(self, call):
        node = self.node_of(call.args[0])
        if node is not None:
            node.unsynced.append(call)

    do_fchmod = do_fchown = do_ftruncate

    def do_copy_file_range(self, call):
        node = self.node_of(call.args[2])
        if node is not None and call.ret > 0:
            node.unsynced.append(call)

    def do_fsync(self, call):
        # A folder's entries are its data, so fdatasync makes them durable as fsync does.
        node = self.node_of(call.args[0])
        _, path, deleted = fd_arg(call.args[0])
        if node is not None:
            node.unsynced.clear()
        if not deleted and (path in self.pending or (node is not None and node.kind == "folder")):
            cleared = bool(self.pending.pop(path, None)) and self.under_start(path)
            self.folder_fsyncs.append((call, path, self.lines, cleared))

    do_fdatasync = do_fsync

    # sync_file_range writes pages back but flushes neither metadata nor the device's cache, so
    # it makes nothing durable and has no handler.

    def do_close(self, call):
        fd, _, _ = fd_arg(call.args[0])
        self.fds.pop(fd, None)

    def do_dup(self, call):
        node = self.node_of(call.args[0])
        if node is not None:
            self.fds[call.ret] = node

    do_dup2 = do_dup3 = do_dup

    def do_fcntl(self, call):
        if call.args[1].startswith("F_DUPFD"):
            self.do_dup(call)

    def do_mkdir(self, call, dir_arg=None, args=None):
        path = self.path((args or call.args)[0], dir_arg)
        self.add_name(path, call)
        self.names[path] = Node("folder")

    def do_mkdirat(self, call):
        self.do_mkdir(call, call.args[0], call.args[1:])

    def do_unlink(self, call, dir_arg=None, args=None):
        args = args or call.args
        path = self.path(args[0], dir_arg)
        self.remove_name(path, call)
        if len(args) > 1 and "AT_REMOVEDIR" in args[1]:
            self.drop_tree(path)
        else:
            self.names.pop(path, None)

    def do_unlinkat(self, call):
        self.do_unlink(call, call.args[0], call.args[1:])

    def do_rmdir(self, call):
        path = self.path(call.args[0])
        self.remove_name(path, call)
        self.drop_tree(path)

    def do_rename(self, call, source=None, target=None, flags=""):
        source = source or self.path(call.args[0])
        target = target or self.path(call.args[1])
        if source == target:
            return
        self.check_moved(self.names.get(source), call)
        if "RENAME_EXCHANGE" in flags:
            self.check_moved(self.names.get(target), call)
            self.add_name(source, call)
            self.add_name(target, call)
            aside = target + "\0"  # no real path holds a NUL
            self.move_tree(source, aside)
            self.move_tree(target, source)
            self.move_tree(aside, target)
            return
        self.remove_name(source, call)
        self.add_name(target, call)
        self.drop_tree(target)
        self.move_tree(source, target)

    def do_renameat(self, call):
        a = call.args
        flags = a[4] if len(a) > 4 else ""
        self.do_rename(call, self.path(a[1], a[0]), self.path(a[3], a[2]), flags)

    do_renameat2 = do_renameat

    def do_link(self, call, source_node=None, target=None):
        if source_node is None:
            source_node = self.names.get(self.path(call.args[0]))
        target = target or self.path(call.args[1])
        self.check_moved(source_node, call)
        self.add_name(target, call)
        if source_node is not None:
            self.names[target] = source_node

    def do_linkat(self, call):
        a = call.args
        # Both ways of giving a name to a file made with O_TMPFILE name it by its descriptor.
        source = string_arg(a[1])
        proc_fd = re.match(r"/proc/(?:self|\d+)/fd/(\d+)$", source)
        if source == "" and "AT_EMPTY_PATH" in a[4]:
            node = self.node_of(a[0])
        elif proc_fd:
            node = self.fds.get(int(proc_fd.group(1)))
        else:
            node = self.names.get(self.path(a[1], a[0]))
        self.do_link(call, node, self.path(a[3], a[2]))

    def do_symlink(self, call, target_arg=None, dir_arg=None):
        path = self.path(target_arg or call.args[1], dir_arg)
        self.add_name(path, call)
        self.names[path] = Node("symlink")

    def do_symlinkat(self, call):
        self.do_symlink(call, call.args[2], call.args[1])


def list_violations(violations):
    """A listing in the manner of a diff: each line csvdb printed, then what was not durable."""
    out, last = [], None
    for line, text in violations:
        if line != last:
            out.append(f"@@ {line}")
            last = line
        out.append(f"- {text}")
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# The checks

def check_durability(calls, start, tree):
    """Returns the problems of the real trace and of the one missing a folder sync."""
    problems = []
    real = Replay(start, tree).replay(calls)
    if real.violations:
        problems.append("Not durable when csvdb printed the line:\n"
                        + list_violations(real.violations))
    useful = [(path, lines) for _, path, lines, cleared in real.folder_fsyncs if cleared]
    if not useful:
        problems.append("The trace holds no fsync of a folder that made a change durable, so "
                        "taking one out cannot show that the check catches a missing one.")
        return problems
    # A folder may be synced twice for one statement (a rename within it syncs the folder of
    # each name), so every sync of that folder before the same line goes.
    dropped = [call for call, path, lines, _ in real.folder_fsyncs if (path, lines) == useful[0]]
    kept = [call for call in calls if all(call is not d for d in dropped)]
    doctored = Replay(start, tree).replay(kept)
    if not doctored.violations:
        problems.append("With these folder syncs taken out the check still passed:\n"
                        + "\n".join("- " + real.render(call) for call in dropped))
    return problems


def describe(outcome):
    lines = [f"status {outcome.status}"]
    lines += ["stdout: " + line for line in outcome.stdout.splitlines()]
    lines += ["stderr: " + line for line in outcome.stderr.splitlines()]
    for path, entry in sorted(outcome.tree.items()):
        lines.append(f"{entry[0]} {path}: " + ", ".join(repr(part) for part in entry[1:]))
    return lines


def check_plain_run(outcome):
    """The checks mean something only if every statement of the script did its work."""
    lines = outcome.stdout.splitlines()
    if outcome.status == 0 and lines and lines[-1] == "All Done." \
            and not any(line.startswith("!") for line in lines) and not outcome.stderr:
        return []
    return ["The plain run did not run the script as written:\n" + "\n".join(describe(outcome))]


def main(argv):
    binary = binary_or_exit(argv, __doc__)
    # -s: message lines in full, not cut at 32 bytes.
    plain, start, before, trace = run_csvdb(binary, ["-y", "-s", "65536", "-e", "trace=" + CALLS])
    problems = check_plain_run(plain)
    problems += check_durability(parse_trace(trace), start, before)
    for name, options in VARIANTS:
        outcome, _, _, _ = run_csvdb(binary, options)
        diff = difflib.unified_diff(describe(plain), describe(outcome), "plain run", name,
                                    lineterm="")
        diff = "\n".join(diff)
        if diff:
            problems.append(f"With {name} csvdb acts differently:\n{diff}")
    if problems:
        print("\n\n".join(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
