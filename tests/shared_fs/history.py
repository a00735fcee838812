#!/usr/bin/env python3
"""Explains csvdb statement histories by one order of their statements, or says which line no
order explains.

Usage: history.py [--initial TREE] [--final TREE] LOG...
Each LOG holds one JSON record a line, {"client": "c1.p3", "start": NS, "end": NS, "statement":
"...", "lines": [...]}, with start taken just before the statement was written and end just
after its answer was read, from one clock (time.monotonic_ns() of the one host); "lines" is
null for a statement that got no answer. A TREE is a JSON file {"": {TABLE: [COLUMN...]},
DATABASE: {TABLE: [COLUMN...]}, ...}: the tables of the start folder under "", and each
database there with its tables, each column as SELECT shows it ("a int"). The start folder is
taken to be empty without --initial; with --final, the last state of the order must be that tree.

The history is linearizable when one total order of its statements, in which a statement that
ended before another started comes first, explains every line each printed, run against the
start folder one statement at a time. Each database (there or not) and each table (missing, or
its columns) is an object; the statements on a table and those on its database (CREATE, DROP
DATABASE and USE, as a drop removes every table in it) are explained on their own, and so are
those of each database alone, so that each search stays small. A process's tables are those of
the database its last USE that succeeded named, and before that of the start folder.
What a line tells:
- a success line: the statement took effect, its precondition held (a SELECT's columns were
  the table's);
- "it already exists", "it does not exist": the object was there, or was not, and nothing
  changed; "it is locked by another process", "it changed while it was read" and csvdb's other
  refusals: nothing changed;
- a failure for a reason of the system (such as "Transport endpoint is not connected"): the
  change is made or not, as the README's Durability section allows; "Error deleting folder:"
  may also leave a database half dropped; no answer at all may leave the change made too.
Prints the lines that no order explains, with what the longest order found had come to, and
exits 1; exits 0 when every object's history is explained.
"""
import json
import sys

ALREADY_EXISTS = "it already exists"
DOES_NOT_EXIST = "it does not exist"
# csvdb's own refusals, after which nothing changed: every other reason is the system's.
REFUSALS = ("it is locked by another process", "it changed while it was read",
            "it is not a valid name", "its lines hold ")
REMOVAL_FAILED = "Error deleting folder: "
FOREVER = float("inf")

# A state of one object's history: (whether the database is there, the table's columns as a
# tuple or None where it is missing). A table in the start folder has a database always there;
# a database's own history keeps None for its table.
START = None  # the database key of the start folder's tables


class Problem(Exception):
    """A record that is no statement csvdb answers, or an answer that is no answer of it."""


class Op:
    """One statement of the history: its interval, what it acts on, and `effect`, a function
    from a state to the states it may leave, none where its lines cannot be explained there."""
    __slots__ = ("record", "start", "end", "database", "table", "effect")

    def __init__(self, record, database, table, effect):
        self.record = record
        self.start = record["start"]
        self.end = FOREVER if record.get("lines") is None else record["end"]
        self.database = database
        self.table = table
        self.effect = effect


def name_of(word):
    return word.replace(";", "")


def outcome(lines, success, action, kind, name):
    """What `lines` say of the statement: "ok", "there" (already exists), "missing" (does not
    exist), "refused", "maybe" (a failure of the system), "removal" (a drop failed part way);
    raises Problem for lines that are none of these."""
    if lines is None:
        return "maybe"
    if len(lines) != 1:
        raise Problem(f"printed {len(lines)} lines")
    line = lines[0]
    if success is not None and line == success:
        return "ok"
    if (action, kind) == ("drop", "database") and line.startswith(REMOVAL_FAILED):
        return "removal"
    start = f"!Failed to {action} {kind} {name} because "
    if not line.startswith(start) or not line.endswith("."):
        if success is None and not line.startswith(("!", "Error")):
            return "ok"
        raise Problem("is no answer of that statement")
    reason = line[len(start):-1]
    if reason == ALREADY_EXISTS:
        return "there"
    if reason == DOES_NOT_EXIST:
        return "missing"
    if reason.startswith(REFUSALS):
        return "refused"
    return "maybe"


def table_columns(words):
    """The columns that CREATE TABLE's words make, as SELECT shows them: the second type is
    its letters and the first run of digits in brackets."""
    first_name, first_type = words[3].replace("(", ""), words[4]
    if first_type.endswith(","):
        first_type = first_type[:-1]
    second = name_of(words[6])
    letters = "".join(c for c in second if c.isascii() and c.isalpha())
    digits = ""
    for c in second:
        if c.isdigit():
            digits += c
        elif digits:
            break
    second_type = letters + (f"({digits})" if digits else "")
    return (f"{first_name} {first_type}", f"{words[5]} {second_type}")


def database_effect(kind, result):
    """The effect of CREATE DATABASE, DROP DATABASE or USE with `result`."""
    def effect(state):
        there, columns = state
        if kind == "create":
            if result == "ok":
                return [(True, None)] if not there else []
            if result == "there":
                return [state] if there else []
            if result == "refused":
                return [state]
            return [state] if there else [state, (True, None)]
        if kind == "drop":
            if result == "ok":
                return [(False, None)] if there else []
            if result == "missing":
                return [state] if not there else []
            if result == "refused" or not there:
                return [state]
            # A drop that failed part way may have removed the table and left the folder.
            half = [(True, None)] if result == "removal" and columns is not None else []
            return [state, (False, None)] + half
        if result == "ok":
            return [state] if there else []
        if result == "missing":
            return [state] if not there else []
        return [state]
    return effect


def table_effect(kind, result, made=None, column=None, shown=None):
    """The effect of CREATE TABLE (making the columns `made`), DROP TABLE, ALTER TABLE (adding
    `column`) or SELECT (whose line is `shown`) with `result`."""
    def effect(state):
        there, columns = state
        if result == "missing":
            return [state] if columns is None else []
        if result == "there":
            return [state] if columns is not None else []
        if result == "refused":
            return [state]
        if kind == "create":
            after = [(True, made)] if there and columns is None else []
        elif kind == "drop":
            after = [(there, None)] if columns is not None else []
        elif kind == "alter":
            after = [(there, columns + (column,))] if columns is not None else []
        elif result == "ok":
            return [state] if columns is not None and " | ".join(columns) == shown else []
        else:
            return [state]
        return after if result == "ok" else [state] + after
    return effect


def parse(record, in_use):
    """The Op of one record, given the database its process uses (START for none), and the
    database it uses after it; (None, in_use) for a line that is no statement."""
    words = [w for w in record["statement"].split(" ") if w]
    lines = record.get("lines")
    n = len(words)
    first = words[0] if words else ""
    second = words[1] if n > 1 else ""
    if first in ("CREATE", "DROP") and second == "DATABASE" and n == 3:
        name = name_of(words[2])
        kind = first.lower()
        success = f"Database {name} {'created' if kind == 'create' else 'deleted'}."
        result = outcome(lines, success, kind, "database", name)
        return Op(record, name, None, database_effect(kind, result)), in_use
    if first == "USE" and n == 2:
        name = name_of(words[1])
        result = outcome(lines, f"Using Database {name}", "use", "database", name)
        if result == "ok":
            after = name
        elif lines is None:
            after = ...  # no answer: the database in use is not known from here on
        else:
            after = in_use
        return Op(record, name, None, database_effect("use", result)), after
    if in_use is ...:
        return None, in_use
    if first == "CREATE" and second == "TABLE" and n >= 7:
        name = words[2]
        result = outcome(lines, f"Table {name} created.", "create", "table", name)
        return Op(record, in_use, name,
                  table_effect("create", result, made=table_columns(words))), in_use
    if first == "DROP" and second == "TABLE" and n == 3:
        name = name_of(words[2])
        result = outcome(lines, f"Table {name} deleted.", "drop", "table", name)
        return Op(record, in_use, name, table_effect("drop", result)), in_use
    if first == "ALTER" and second == "TABLE" and n == 6 and words[3] == "ADD":
        name = words[2]
        try:
            result = outcome(lines, f"Table {name} modified.", "modify", "table", name)
        except Problem:
            # A missing table is told in SELECT's words.
            result = outcome(lines, None, "select", "table", name)
            if result != "missing":
                raise
        column = f"{words[4]} {name_of(words[5])}"
        return Op(record, in_use, name, table_effect("alter", result, column=column)), in_use
    if first == "SELECT" and n == 4 and words[1:3] == ["*", "FROM"]:
        name = name_of(words[3])
        result = outcome(lines, None, "select", "table", name)
        shown = lines[0] if result == "ok" else None
        return Op(record, in_use, name, table_effect("select", result, shown=shown)), in_use
    if first.startswith("--"):
        return None, in_use
    raise Problem("is no statement that the history check knows")


def search(ops, initial, final):
    """Looks for an order of `ops` consistent with real time that explains each, from the
    states `initial` to one of `final` (any where None). Returns None when one is found, else
    (the op no order got past, how many ops the longest order found held, the states it left,
    its last ops).

    The depth-first search of Wing and Gong, as Lowe refined it: the calls and returns of the
    ops in time order form a list; the first call whose op can be explained next is taken off
    with its return, and the search goes on from the head; meeting a return means that op had
    to come by then, so the last op taken goes back. Each state reached is a set of states
    (the ops that may or may not have taken effect), and a pair of the ops taken and that set,
    met once, is never explored again."""
    # The end: a call after every return, which explains only a state among `final`.
    everything = ops + [None]
    events = []
    for i, op in enumerate(ops):
        events.append((op.start, 0, 0, i))
        events.append((op.end, 0, 1, i))
    events.append((FOREVER, 1, 0, len(ops)))
    events.append((FOREVER, 1, 1, len(ops)))
    events.sort()
    size = len(events)
    head = size
    following = list(range(1, size + 1)) + [0]
    following[size - 1] = -1
    preceding = [size] + list(range(size - 1)) + [-1]
    following[head] = 0
    is_call = [e[2] == 0 for e in events]
    which = [e[3] for e in events]
    answer = [0] * size
    call_at = {}
    for position in range(size):
        if is_call[position]:
            call_at[which[position]] = position
        else:
            answer[call_at[which[position]]] = position

    def lift(position):
        for p in (position, answer[position]):
            following[preceding[p]] = following[p]
            if following[p] >= 0:
                preceding[following[p]] = preceding[p]

    def unlift(position):
        for p in (answer[position], position):
            following[preceding[p]] = p
            if following[p] >= 0:
                preceding[following[p]] = p

    # The same op is tried on the same states many times over while the search goes back and
    # forth, so each answer is kept.
    explained = {}

    def explain(states, i):
        key = (i, states)
        after = explained.get(key)
        if after is None:
            op = everything[i]
            if op is None:
                after = states if final is None else states & {final}
            else:
                after = frozenset(after for state in states for after in op.effect(state))
            explained[key] = after
        return after

    states = frozenset(initial)
    taken = 0
    stack = []
    seen = set()
    best = (-1, None, None, [])
    position = following[head]
    while following[head] >= 0:
        i = which[position]
        if is_call[position]:
            after = explain(states, i)
            if after:
                key = (taken | (1 << i), after)
                if key not in seen:
                    seen.add(key)
                    stack.append((position, states))
                    states = after
                    taken |= 1 << i
                    lift(position)
                    position = following[head]
                    continue
            position = following[position]
            continue
        if len(stack) > best[0]:
            best = (len(stack), everything[i], states,
                    [everything[which[p]] for p, _ in stack[-4:]])
        if not stack:
            break
        position, states = stack.pop()
        taken &= ~(1 << which[position])
        unlift(position)
        position = following[position]
    else:
        return None
    depth, blocked, states, last = best
    return blocked, depth, states, last


def describe(op, origin):
    record = op.record
    end = "no answer" if op.end == FOREVER else f"{(op.end - origin) / 1e6:.1f}"
    return (f"{record['client']} [{(op.start - origin) / 1e6:.1f} .. {end} ms] "
            f"{record['statement']!r} printed {record.get('lines')}")


def state_text(key, states):
    database, table = key
    said = []
    for there, columns in sorted(states, key=repr):
        if table is None:
            said.append(f"{database} {'there' if there else 'missing'}")
        elif database is not START and not there:
            said.append(f"{database} missing")
        elif columns is None:
            said.append(f"{table} missing")
        else:
            said.append(f"{table} holding {' | '.join(columns)}")
    return " or ".join(said)


def object_name(key):
    database, table = key
    if table is None:
        return f"database {database}"
    return f"table {table} of {'the start folder' if database is START else database}"


def tree_state(tree, key):
    """The state of the object `key` in a TREE (see the usage); None for no tree."""
    if tree is None:
        return None
    database, table = key
    folder = tree.get("" if database is START else database)
    if folder is None:
        return (False, None)
    columns = folder.get(table) if table is not None else None
    return (True, tuple(columns) if columns is not None else None)


def check(records, initial=None, final=None):
    """The problems of a history, as lines: the records that are no statement or no answer of
    one, and for each object whose history no order explains, the line it could not explain.
    `initial` and `final` are TREEs as the usage says; the start folder is empty without
    `initial`, and any last state does without `final`."""
    problems = []
    by_client = {}
    for record in records:
        by_client.setdefault(record["client"], []).append(record)
    ops = []
    for client, own in by_client.items():
        in_use = START
        for record in sorted(own, key=lambda r: r["start"]):
            try:
                op, in_use = parse(record, in_use)
            except Problem as problem:
                problems.append(f"{record['client']}: {record['statement']!r} printed "
                                f"{record.get('lines')}, which {problem}")
                continue
            if op is not None:
                ops.append(op)
    if not ops:
        return problems
    origin = min(op.start for op in ops)
    databases = {}
    tables = {}
    for op in ops:
        if op.table is None:
            databases.setdefault(op.database, []).append(op)
        else:
            tables.setdefault((op.database, op.table), []).append(op)
    for tree in (initial or {}, final or {}):
        for folder, held in tree.items():
            database = START if folder == "" else folder
            if database is not START:
                databases.setdefault(database, [])
            for table in held:
                tables.setdefault((database, table), [])
    histories = {(database, None): own for database, own in databases.items()}
    for (database, table), own in tables.items():
        histories[(database, table)] = own + databases.get(database, [])
    for key, own in sorted(histories.items(), key=lambda item: repr(item[0])):
        start, end = tree_state(initial or {}, key), tree_state(final, key)
        # The start folder is always there.
        if key[0] is START:
            start = (True, start[1])
            end = end and (True, end[1])
        found = search(sorted(own, key=lambda op: op.start), {start}, end)
        if found is None:
            continue
        blocked, depth, states, last = found
        if blocked is None:
            problems.append(f"{object_name(key)}: no order of its {len(own)} statements ends "
                            f"as the tree does, {state_text(key, {end})}; "
                            f"they leave it {state_text(key, states)}")
        else:
            problems.append(f"{object_name(key)}: no order of its {len(own)} statements "
                            f"explains {describe(blocked, origin)}")
            problems.append(f"  the longest order found, of {depth} statements, left it "
                            f"{state_text(key, states)}" + (", ending:" if last else ""))
        problems += [f"    {describe(op, origin)}" for op in last if op is not None]
    return problems


def read_records(paths):
    records = []
    for path in paths:
        with open(path) as f:
            records += [json.loads(line) for line in f if line.strip()]
    return records


def main(argv):
    trees = {"--initial": None, "--final": None}
    while len(argv) > 1 and argv[0] in trees:
        with open(argv[1]) as f:
            trees[argv[0]] = json.load(f)
        argv = argv[2:]
    if not argv:
        print(__doc__.split("\n\n")[1].split("\n")[0], file=sys.stderr)
        return 2
    problems = check(read_records(argv), trees["--initial"], trees["--final"])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
