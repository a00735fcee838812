#!/usr/bin/env python3
"""Explains csvdb statement histories by one order of their statements, or says which line no
order explains.

Usage: history.py [--initial TREE] [--final TREE] LOG...
Each LOG holds one JSON record a line, {"client": "c1.p3", "start": NS, "end": NS, "statement":
"...", "lines": [...]}, with start taken just before the statement was written and end just
after its answer was read, from one clock (time.monotonic_ns() of the one host); "lines" is
null for a statement that got no answer. A record may also hold "unsettled": true, for a failure
whose change the file system may still make after the answer (its client's FUSE process was
killed under it, and the servers go on with what that process had sent). A TREE is a JSON
file {"": {TABLE: [COLUMN...]}, DATABASE: {TABLE: [COLUMN...]}, ...}: the tables of the start
folder under "", and each database there with its tables, each column as SELECT shows it ("a
int"). The start folder is taken to be empty without --initial; with --final, the last state of
the order must be that tree.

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
  may also leave a database half dropped; no answer at all may leave the change made too. The
  change of a statement with no answer, or of an unsettled failure, may come at any moment after
  the statement began.
Prints the lines that no order explains, with what the longest order found had come to, and
exits 1; exits 0 when every object's history is explained.
"""
import json
import sys

ALREADY_EXISTS = "it already exists"
DOES_NOT_EXIST = "it does not exist"
# csvdb's own refusals, after which nothing changed: every other reason is the system's.
REFUSALS = ("it is locked by another process", "it changed while it was read",
            "it is not a valid name", "its lines hold ", "the name is kept for a database lock",
            "it is a second name of a database here")
REMOVAL_FAILED = "Error deleting folder: "
FOREVER = float("inf")

# A state of one object's history: (whether the database is there, the table's columns or None
# where it is missing). A table in the start folder has a database always there; a database's
# own history keeps None for its table. The columns are (a tuple of those whose order is known,
# then a frozenset of the ALTERs that took effect since, in an order that nothing has shown yet):
# ALTERs under way at once take effect in any order that real time allows, and keeping each
# order apart until a SELECT shows one would multiply the states by the orders.
START = None  # the database key of the start folder's tables


class Problem(Exception):
    """A record that is no statement csvdb answers, or an answer that is no answer of it."""


class Op:
    """One statement of the history: its interval, what it acts on, and `effect`, a function
    from a state to the states it may leave, none where its lines cannot be explained there;
    `reads` where it leaves every state as it was (it only tells what the state is)."""
    __slots__ = ("record", "start", "end", "database", "table", "effect", "reads", "column",
                 "ordered")

    def __init__(self, record, database, table, effect, result):
        self.record = record
        self.start = record["start"]
        unsettled = record.get("lines") is None or record.get("unsettled", False)
        self.end = FOREVER if unsettled else record["end"]
        self.database = database
        self.table = table
        self.effect = effect
        self.reads = result in ("there", "missing", "refused")
        # An ALTER's column; `ordered` where another ALTER of the table adds the same one, and
        # the order of each must then be kept as it comes.
        self.column = None
        self.ordered = False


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


def matches(columns, shown):
    """Whether the columns of a state can be `shown`, a tuple: those in a known order first, then
    the others in an order that their ALTERs' times allow (none after one that began after it
    ended)."""
    known, added = columns
    if shown[:len(known)] != known or len(shown) != len(known) + len(added):
        return False
    by_column = {op.column: op for op in added}
    rest = shown[len(known):]
    if len(by_column) != len(added) or set(rest) != set(by_column):
        return False
    order = [by_column[column] for column in rest]
    return not any(later.end < earlier.start
                   for k, earlier in enumerate(order) for later in order[k + 1:])


def table_effect(kind, result, made=None, alter=None, shown=None):
    """The effect of CREATE TABLE (making the columns `made`), DROP TABLE, ALTER TABLE (the op
    `alter`) or SELECT (whose line is `shown`) with `result`."""
    def effect(state):
        there, columns = state
        if result == "missing":
            return [state] if columns is None else []
        if result == "there":
            return [state] if columns is not None else []
        if result == "refused":
            return [state]
        if kind == "create":
            after = [(True, (made, frozenset()))] if there and columns is None else []
        elif kind == "drop":
            after = [(there, None)] if columns is not None else []
        elif kind == "alter":
            if columns is None:
                after = []
            elif alter.ordered:
                after = [(there, (columns[0] + (alter.column,), columns[1]))]
            else:
                after = [(there, (columns[0], columns[1] | {alter}))]
        elif result == "ok":
            # What a SELECT shows, the order is known from there on.
            if columns is None or not matches(columns, shown):
                return []
            return [(there, (shown, frozenset()))]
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
        return Op(record, name, None, database_effect(kind, result), result), in_use
    if first == "USE" and n == 2:
        name = name_of(words[1])
        result = outcome(lines, f"Using Database {name}", "use", "database", name)
        if result == "ok":
            after = name
        elif lines is None:
            after = ...  # no answer: the database in use is not known from here on
        else:
            after = in_use
        return Op(record, name, None, database_effect("use", result), "there"), after
    if in_use is ...:
        return None, in_use
    if first == "CREATE" and second == "TABLE" and n >= 7:
        name = words[2]
        result = outcome(lines, f"Table {name} created.", "create", "table", name)
        return Op(record, in_use, name,
                  table_effect("create", result, made=table_columns(words)), result), in_use
    if first == "DROP" and second == "TABLE" and n == 3:
        name = name_of(words[2])
        result = outcome(lines, f"Table {name} deleted.", "drop", "table", name)
        return Op(record, in_use, name, table_effect("drop", result), result), in_use
    if first == "ALTER" and second == "TABLE" and n == 6 and words[3] == "ADD":
        name = words[2]
        try:
            result = outcome(lines, f"Table {name} modified.", "modify", "table", name)
        except Problem:
            # A missing table is told in SELECT's words.
            result = outcome(lines, None, "select", "table", name)
            if result != "missing":
                raise
        op = Op(record, in_use, name, None, result)
        op.column = f"{words[4]} {name_of(words[5])}"
        op.effect = table_effect("alter", result, alter=op)
        return op, in_use
    if first == "SELECT" and n == 4 and words[1:3] == ["*", "FROM"]:
        name = name_of(words[3])
        result = outcome(lines, None, "select", "table", name)
        shown = tuple(lines[0].split(" | ")) if result == "ok" else None
        effect = table_effect("select", result, shown=shown)
        return Op(record, in_use, name, effect, "there"), in_use
    if first.startswith("--"):
        return None, in_use
    raise Problem("is no statement that the history check knows")


def search(ops, initial, final):
    """Looks for an order of `ops` consistent with real time that explains each, from the
    state `initial` to `final` (any where None). Returns None when one is found, else (the op
    that no order explains by its answer, None for the end; the states the object could be in
    just before; the ops answered last before it).

    The ops' calls and returns are swept in time order, keeping every configuration that the
    ops answered so far can leave: a state, and which of the ops under way have taken effect.
    At a call the op joins those under way; at its return every configuration in which it has
    not taken effect goes on by each order of ops under way that ends with it, and those that
    none explains drop out. No more ops are under way at once than the processes, so the
    configurations stay few however long the history is. An op that only reads the state
    takes effect in a configuration as soon as a state it explains is reached there, without a
    branch: where it comes among states it explains changes nothing for the others."""
    events = []
    for i, op in enumerate(ops):
        events.append((op.start, 0, i))
        events.append((op.end, 1, i))
    events.sort()
    slots = {}  # an op under way that changes the state -> its bit in a configuration
    reading = {}  # an op under way that reads it -> its bit
    free = []
    answered = []

    def settled(state, taken):
        """The configuration with each read under way that `state` explains taken effect (a
        SELECT makes the order of the columns known)."""
        for i, bit in reading.items():
            if not taken & bit:
                after = ops[i].effect(state)
                if after:
                    state, taken = after[0], taken | bit
        return state, taken

    def closure(configurations, wanted):
        """The configurations that follow from these by ops under way taking effect, up to
        the op of bit `wanted` (with that bit cleared), or all of them for no `wanted`."""
        reached = set()
        seen = set(configurations)
        frontier = list(configurations)
        while frontier:
            state, taken = frontier.pop()
            if wanted and taken & wanted:
                reached.add((state, taken & ~wanted))
                continue
            if not wanted:
                reached.add((state, taken))
            for i, bit in slots.items():
                if taken & bit:
                    continue
                for after in ops[i].effect(state):
                    step = settled(after, taken | bit)
                    if step not in seen:
                        seen.add(step)
                        frontier.append(step)
        return reached

    configurations = {(initial, 0)}
    for _, kind, i in events:
        op = ops[i]
        if kind == 0:
            bit = free.pop() if free else 1 << (len(slots) + len(reading))
            if op.reads:
                reading[i] = bit
                configurations = {settled(state, taken) for state, taken in configurations}
            else:
                slots[i] = bit
            continue
        bit = reading.get(i) or slots[i]
        after = closure(configurations, bit)
        if not after:
            return op, {state for state, _ in configurations}, answered[-4:]
        configurations = after
        (reading if op.reads else slots).pop(i)
        free.append(bit)
        answered.append(op)
    # What no answer was had for may have taken effect or not.
    ends = {state for state, _ in closure(configurations, 0)}
    if final is None or any(ends_as(state, final) for state in ends):
        return None
    return None, ends, answered[-4:]


def ends_as(state, final):
    """Whether `state` can be `final`, whose columns are a tuple (or None)."""
    (there, columns), (last_there, last_columns) = state, final
    if there != last_there or (columns is None) != (last_columns is None):
        return False
    return columns is None or matches(columns, last_columns)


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
        elif isinstance(columns[1], frozenset):
            known, added = columns
            later = [op.column for op in sorted(added, key=lambda op: op.start)]
            shown = " | ".join(known + tuple(later))
            said.append(f"{table} holding {shown}" +
                        (f" (the last {len(later)} in an order not yet seen)" if later else ""))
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
        if start[1] is not None:
            start = (start[0], (start[1], frozenset()))
        alters = [op for op in own if op.column is not None]
        if len({op.column for op in alters}) < len(alters):
            for op in alters:
                op.ordered = True
        found = search(own, start, end)
        if found is None:
            continue
        blocked, states, last = found
        if blocked is None:
            problems.append(f"{object_name(key)}: no order of its {len(own)} statements ends "
                            f"as the tree does, {state_text(key, {end})}; "
                            f"they leave it {state_text(key, states)}")
        else:
            problems.append(f"{object_name(key)}: no order of its {len(own)} statements "
                            f"explains {describe(blocked, origin)}")
            problems.append(f"  before it, it was {state_text(key, states)}" +
                            (", and these were answered last:" if last else ""))
        problems += [f"    {describe(op, origin)}" for op in last]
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
