#!/usr/bin/env python3
"""The history check explains what csvdb may answer and refuses what it may not.

Usage: history_test.py
Small histories made by hand, each a race that the check must explain or a wrong line it must
name; then long histories of many processes over a few names (and over one, so that many ALTERs
of one table are under way at once), made by running a model of the statements one at a time at
a moment inside each statement's interval, which one order must explain, and the same with a
wrong line planted early, in the middle and at the end. Prints one
line per failure.
"""
import copy
import heapq
import random
import sys

import history
import statement_model

IO_ERROR = "Input/output error"


def failed(action, kind, name, reason):
    return f"!Failed to {action} {kind} {name} because {reason}."


def at(client, start, end, statement, *lines):
    """A record of `statement`, from `start` to `end` in milliseconds; no lines, no answer."""
    return {"client": client, "start": int(start * 1e6), "end": int(end * 1e6),
            "statement": statement, "lines": list(lines) if lines else None}


def unsettled(record):
    """The record, its change one that the servers may make after its answer."""
    return {**record, "unsettled": True}


TWO = {"": {"t": ["a int", "b int"]}}
D0 = {"d0": {}}
D0_WITH_T = {"d0": {"t": ["a int", "b char(1)"]}}

# (what the history is, its records, the initial tree, the final tree or None, whether one order
# explains it, and for a history that none does, words that its problem must hold).
CASES = [
    ("two CREATE DATABASE race: one created, one told it exists", [
        at("c1.p1", 0, 10, "CREATE DATABASE d0;", "Database d0 created."),
        at("c2.p1", 1, 9, "CREATE DATABASE d0;", failed("create", "database", "d0",
                                                        "it already exists")),
    ], {}, D0, True, None),
    ("two DROP DATABASE race: one deleted, one told it is missing", [
        at("c1.p1", 0, 10, "DROP DATABASE d0;", "Database d0 deleted."),
        at("c3.p2", 2, 4, "DROP DATABASE d0;", failed("drop", "database", "d0",
                                                      "it does not exist")),
    ], D0, {}, True, None),
    ("a SELECT beside an ALTER shows the table before it", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 5, 6, "SELECT * FROM t;", "a int | b int"),
    ], TWO, {"": {"t": ["a int", "b int", "c int"]}}, True, None),
    ("a SELECT beside an ALTER shows the table after it", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 5, 6, "SELECT * FROM t;", "a int | b int | c int"),
    ], TWO, None, True, None),
    ("ALTERs of two processes arrive in either order", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 1, 9, "ALTER TABLE t ADD d int;", "Table t modified."),
        at("c3.p1", 12, 13, "SELECT * FROM t;", "a int | b int | d int | c int"),
    ], TWO, {"": {"t": ["a int", "b int", "d int", "c int"]}}, True, None),
    ("ALTERs adding the same column keep the order they came in", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 1, 9, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c3.p1", 2, 8, "ALTER TABLE t ADD d int;", "Table t modified."),
        at("c3.p1", 12, 13, "SELECT * FROM t;", "a int | b int | c int | d int | c int"),
    ], TWO, {"": {"t": ["a int", "b int", "c int", "d int", "c int"]}}, True, None),
    ("a CREATE DATABASE that failed for the system may have made it", [
        at("c1.p1", 0, 10, "CREATE DATABASE d0;",
           failed("create", "database", "d0", "Transport endpoint is not connected")),
        at("c2.p1", 20, 30, "USE d0;", "Using Database d0"),
    ], {}, D0, True, None),
    ("a CREATE DATABASE that failed for the system may have left nothing", [
        at("c1.p1", 0, 10, "CREATE DATABASE d0;", failed("create", "database", "d0", IO_ERROR)),
        at("c2.p1", 20, 30, "USE d0;", failed("use", "database", "d0", "it does not exist")),
    ], {}, {}, True, None),
    ("an ALTER that failed for the system may have added its column", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;",
           failed("modify", "table", "t", "Connection timed out")),
        at("c2.p1", 20, 30, "SELECT * FROM t;", "a int | b int | c int"),
    ], TWO, {"": {"t": ["a int", "b int", "c int"]}}, True, None),
    ("a DROP TABLE that failed for the system may have dropped it", [
        at("c1.p1", 0, 10, "DROP TABLE t;",
           failed("drop", "table", "t", "Transport endpoint is not connected")),
        at("c2.p1", 20, 30, "SELECT * FROM t;", failed("select", "table", "t",
                                                       "it does not exist")),
    ], TWO, {"": {}}, True, None),
    ("a CREATE TABLE that failed for the system may have made it", [
        at("c1.p1", 0, 10, "CREATE TABLE u (a int, b char(1));",
           failed("create", "table", "u", "Software caused connection abort")),
        at("c2.p1", 20, 30, "SELECT * FROM u;", "a int | b char(1)"),
    ], TWO, {"": {"t": ["a int", "b int"], "u": ["a int", "b char(1)"]}}, True, None),
    ("a failure for the system does not make a change seen before it", [
        at("c1.p1", 0, 1, "SELECT * FROM t;", "a int | b int | c int"),
        at("c2.p1", 2, 10, "ALTER TABLE t ADD c int;", failed("modify", "table", "t", IO_ERROR)),
    ], TWO, None, False, "'SELECT * FROM t;'"),
    ("a statement with no answer may take effect later", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;"),
        at("c2.p1", 20, 30, "SELECT * FROM t;", "a int | b int"),
        at("c2.p1", 40, 50, "SELECT * FROM t;", "a int | b int | c int"),
    ], TWO, None, True, None),
    ("a lock not had changes nothing", [
        at("c1.p1", 0, 10, "DROP TABLE t;", failed("drop", "table", "t",
                                                   "it is locked by another process")),
        at("c2.p1", 20, 30, "SELECT * FROM t;", "a int | b int"),
    ], TWO, TWO, True, None),
    ("a drop of the database removes its tables, and a new one has none", [
        at("c1.p1", 0, 1, "USE d0;", "Using Database d0"),
        at("c1.p1", 2, 3, "CREATE TABLE t (a int, b char(1));", "Table t created."),
        at("c2.p1", 4, 5, "DROP DATABASE d0;", "Database d0 deleted."),
        at("c1.p1", 6, 7, "CREATE TABLE u (a int, b int);",
           failed("create", "table", "u", "No such file or directory")),
        at("c2.p1", 8, 9, "CREATE DATABASE d0;", "Database d0 created."),
        at("c1.p1", 10, 11, "SELECT * FROM t;", failed("select", "table", "t",
                                                       "it does not exist")),
        at("c1.p1", 12, 13, "ALTER TABLE t ADD x int;", failed("select", "table", "t",
                                                               "it does not exist")),
    ], D0, D0, True, None),
    ("a drop that failed part way may leave the database without a table", [
        at("c1.p1", 0, 1, "DROP DATABASE d0;", f"Error deleting folder: {IO_ERROR}"),
        at("c2.p1", 2, 3, "USE d0;", "Using Database d0"),
        at("c2.p1", 4, 5, "SELECT * FROM t;", failed("select", "table", "t",
                                                     "it does not exist")),
    ], D0_WITH_T, D0, True, None),
    ("each process uses its own database, and a table's name in another is another table", [
        at("c1.p1", 0, 1, "USE d0;", "Using Database d0"),
        at("c1.p1", 2, 3, "CREATE TABLE t (a int, b char(1));", "Table t created."),
        at("c2.p1", 2, 3, "CREATE TABLE t (a int, b varchar(20)));", "Table t created."),
        at("c2.p1", 4, 5, "SELECT * FROM t;", "a int | b varchar(20)"),
        at("c1.p1", 4, 5, "SELECT * FROM t;", "a int | b char(1)"),
    ], D0, {"": {"t": ["a int", "b varchar(20)"]}, "d0": {"t": ["a int", "b char(1)"]}},
     True, None),
    ("a failure whose change the servers made after the answer, its FUSE process killed", [
        unsettled(at("c2.p1", 0, 1, "CREATE DATABASE d0;",
                     failed("create", "database", "d0", "Transport endpoint is not connected"))),
        at("c1.p1", 2, 3, "USE d0;", failed("use", "database", "d0", "it does not exist")),
        at("c1.p1", 4, 5, "CREATE DATABASE d0;", failed("create", "database", "d0",
                                                        "it already exists")),
    ], {}, D0, True, None),
    ("the same failure with its answer settled", [
        at("c2.p1", 0, 1, "CREATE DATABASE d0;",
           failed("create", "database", "d0", "Transport endpoint is not connected")),
        at("c1.p1", 2, 3, "USE d0;", failed("use", "database", "d0", "it does not exist")),
        at("c1.p1", 4, 5, "CREATE DATABASE d0;", failed("create", "database", "d0",
                                                        "it already exists")),
    ], {}, None, False, "database d0"),
    ("two racing CREATE DATABASE both told it exists, where there was none", [
        at("c1.p1", 0, 10, "CREATE DATABASE d0;", failed("create", "database", "d0",
                                                         "it already exists")),
        at("c2.p1", 1, 9, "CREATE DATABASE d0;", failed("create", "database", "d0",
                                                        "it already exists")),
    ], {}, None, False, "database d0"),
    ("two drops deleted with no create between", [
        at("c1.p1", 0, 10, "DROP DATABASE d0;", "Database d0 deleted."),
        at("c2.p1", 20, 30, "DROP DATABASE d0;", "Database d0 deleted."),
    ], D0, None, False, "'DROP DATABASE d0;' printed ['Database d0 deleted.']"),
    ("two creates both created, overlapping", [
        at("c1.p1", 0, 10, "CREATE DATABASE d0;", "Database d0 created."),
        at("c2.p1", 1, 9, "CREATE DATABASE d0;", "Database d0 created."),
    ], {}, None, False, "Database d0 created."),
    ("an ALTER's column is lost", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 20, 30, "ALTER TABLE t ADD d int;", "Table t modified."),
        at("c3.p1", 40, 50, "SELECT * FROM t;", "a int | b int | d int"),
    ], TWO, None, False, "'SELECT * FROM t;' printed ['a int | b int | d int']"),
    ("two SELECTs show the same columns in two orders", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 1, 9, "ALTER TABLE t ADD d int;", "Table t modified."),
        at("c3.p1", 12, 13, "SELECT * FROM t;", "a int | b int | d int | c int"),
        at("c1.p1", 14, 15, "SELECT * FROM t;", "a int | b int | c int | d int"),
    ], TWO, None, False, "'SELECT * FROM t;' printed ['a int | b int | c int | d int']"),
    ("an ALTER's column comes before one that ended before it began", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 11, 19, "ALTER TABLE t ADD d int;", "Table t modified."),
        at("c3.p1", 20, 21, "SELECT * FROM t;", "a int | b int | d int | c int"),
    ], TWO, None, False, "'SELECT * FROM t;' printed ['a int | b int | d int | c int']"),
    ("the last tree holds the columns in an order that real time forbids", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
        at("c2.p1", 11, 19, "ALTER TABLE t ADD d int;", "Table t modified."),
    ], TWO, {"": {"t": ["a int", "b int", "d int", "c int"]}}, False, "ends as the tree does"),
    ("a SELECT shows a column before its ALTER started", [
        at("c1.p1", 0, 5, "SELECT * FROM t;", "a int | b int | c int"),
        at("c2.p1", 10, 20, "ALTER TABLE t ADD c int;", "Table t modified."),
    ], TWO, None, False, "table t of the start folder"),
    ("the last tree lacks an acknowledged column", [
        at("c1.p1", 0, 10, "ALTER TABLE t ADD c int;", "Table t modified."),
    ], TWO, TWO, False, "ends as the tree does, t holding a int | b int"),
    ("the last tree holds a database acknowledged dropped", [
        at("c1.p1", 0, 10, "DROP DATABASE d0;", "Database d0 deleted."),
    ], D0, D0, False, "d0 there"),
    ("a table outlives the drop of its database", [
        at("c1.p1", 0, 1, "USE d0;", "Using Database d0"),
        at("c1.p1", 2, 3, "CREATE TABLE t (a int, b char(1));", "Table t created."),
        at("c2.p1", 4, 5, "DROP DATABASE d0;", "Database d0 deleted."),
        at("c2.p1", 6, 7, "CREATE DATABASE d0;", "Database d0 created."),
        at("c1.p1", 8, 9, "SELECT * FROM t;", "a int | b char(1)"),
    ], D0, None, False, "table t of d0"),
    ("a table of a database is seen in the start folder", [
        at("c1.p1", 0, 1, "USE d0;", "Using Database d0"),
        at("c1.p1", 2, 3, "CREATE TABLE t (a int, b char(1));", "Table t created."),
        at("c2.p1", 4, 5, "SELECT * FROM t;", "a int | b char(1)"),
    ], D0, None, False, "table t of the start folder"),
    ("USE finds a database missing that no one dropped", [
        at("c1.p1", 0, 1, "CREATE DATABASE d0;", "Database d0 created."),
        at("c2.p1", 2, 3, "USE d0;", failed("use", "database", "d0", "it does not exist")),
    ], {}, None, False, "'USE d0;'"),
    ("a line that no statement prints", [
        at("c1.p1", 0, 1, "CREATE DATABASE d0;", "Database d0 made."),
    ], {}, None, False, "is no answer of that statement"),
]


def simulated(seed, processes=15, statements=3000, fault=0.03, names=3):
    """A history that one order explains, and the tree it ends in: each process runs its
    statements one after another, each over a random interval, and takes effect at a random
    moment inside it, the moments run against one model of the start folder in their order.
    A statement fails for the system (`fault` of them) with or without its effect. The
    statements name `names` databases and as many tables."""
    rng = random.Random(seed)
    state = {"": {}}  # statement_model's
    uses = [""] * processes
    records = []
    added = 0

    def run(p, statement):
        nonlocal state
        faulty = rng.random() < fault
        effect = not faulty or rng.random() < 0.5
        line, after, in_use = statement_model.run_statement(state, uses[p], statement)
        if not faulty:
            state, uses[p] = after, in_use
            return line
        action, kind, name = statement_model.failure_words(statement)
        if kind == "table" and rng.random() < 0.3:
            return failed(action, kind, name, "it is locked by another process")
        if action == "use" or not effect:
            return failed(action, kind, name, IO_ERROR)
        if action == "drop" and kind == "database" and state.get(name) and rng.random() < 0.5:
            # A drop that failed part way: one of its tables is gone, the folder stays.
            state = copy.deepcopy(state)
            state[name].pop(rng.choice(sorted(state[name])))
            return f"Error deleting folder: {IO_ERROR}"
        state = after
        return failed(action, kind, name, IO_ERROR)

    def pick(p):
        nonlocal added
        database, table = f"d{rng.randrange(names)}", f"t{rng.randrange(names)}"
        kind = rng.choices(["cdb", "ddb", "use", "ctb", "dtb", "alter", "select"],
                           [3, 1, 2, 3, 1, 4, 3])[0]
        added += 1
        return {"cdb": f"CREATE DATABASE {database};", "ddb": f"DROP DATABASE {database};",
                "use": f"USE {database};", "ctb": f"CREATE TABLE {table} (a int, b char(1));",
                "dtb": f"DROP TABLE {table};", "alter": f"ALTER TABLE {table} ADD x{added} int;",
                "select": f"SELECT * FROM {table};"}[kind]

    pending = []
    for p in range(processes):
        begin = rng.uniform(0, 1)
        length = rng.uniform(0.5, 5)
        heapq.heappush(pending, (begin + rng.uniform(0, length), p, begin, begin + length,
                                 pick(p)))
    while len(records) < statements:
        _, p, begin, end, statement = heapq.heappop(pending)
        records.append(at(f"c{p % 3 + 1}.p{p}", begin, end, statement, run(p, statement)))
        begin = end + rng.uniform(0, 0.3)
        length = rng.uniform(0.5, 5)
        heapq.heappush(pending, (begin + rng.uniform(0, length), p, begin, begin + length,
                                 pick(p)))
    tree = {folder: {table: statement_model.columns_of(text) for table, text in tables.items()}
            for folder, tables in state.items()}
    return records, tree


def planted(records, where):
    """The records with one wrong line: a SELECT at the fraction `where` of the history shows
    a column that no ALTER added."""
    records = [dict(r) for r in records]
    for r in records[int(len(records) * where):]:
        if r["statement"].startswith("SELECT") and not r["lines"][0].startswith("!"):
            r["lines"] = [r["lines"][0] + " | never int"]
            return records, r
    raise AssertionError("the history holds no SELECT that showed a table")


def main():
    failures = []
    for what, records, initial, final, explained, words in CASES:
        problems = history.check(records, initial, final)
        if explained and problems:
            failures.append(f"{what}: refused: {problems}")
        elif not explained and not problems:
            failures.append(f"{what}: explained, though wrong")
        elif not explained and not any(words in problem for problem in problems):
            failures.append(f"{what}: the problem does not say {words!r}: {problems}")
    for seed, names in ((0, 3), (1, 3), (2, 3), (3, 1)):
        records, tree = simulated(seed, names=names)
        problems = history.check(records, {}, tree)
        if problems:
            failures.append(f"a simulated history (seed {seed}) refused: {problems[:4]}")
        for where in (0.1, 0.5, 0.95):
            wrong, record = planted(records, where)
            problems = history.check(wrong, {}, None)
            if not any(repr(record["statement"]) in problem for problem in problems):
                failures.append(f"a simulated history (seed {seed}) with a wrong SELECT at "
                                f"{where:.0%} of it: not named: {problems[:4]}")
        # The last tree lacks an acknowledged change.
        lost = [dict(r) for r in records]
        lost.append(at("c9.p99", 1e9, 1e9 + 1, "CREATE DATABASE z;", "Database z created."))
        if not history.check(lost, {}, tree):
            failures.append(f"a simulated history (seed {seed}) explained without the "
                            "database it acknowledged last")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
