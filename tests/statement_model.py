"""What csvdb answers to each statement the Python tests run, one statement at a time, as a
function of the start folder's state: {folder: {table: file text}}, where folder "" is the start
folder and any other a database. The race tests search the orders of their statements with it,
and the history check's test makes its histories with it."""
import copy
import re

import csvdb_test as csvdb

# Each statement the model knows: its pattern, and the action and kind its failure line names.
STATEMENTS = {
    "create database": (r"CREATE DATABASE (\w+);", "create", "database"),
    "drop database": (r"DROP DATABASE (\w+);", "drop", "database"),
    "use": (r"USE (\w+);?", "use", "database"),
    "create table": (r"CREATE TABLE (\w+) \((\w+) (\S+), (\w+) (\S+)\);", "create", "table"),
    "drop table": (r"DROP TABLE (\w+);", "drop", "table"),
    "select": (r"SELECT \* FROM (\w+);", "select", "table"),
    "alter": (r"ALTER TABLE (\w+) ADD (\w+) (\S+);", "modify", "table"),
}


def parse(statement):
    """Returns (the statement's kind, a key of STATEMENTS, and its match); raises ValueError for
    a statement the model does not know."""
    for kind, (pattern, _, _) in STATEMENTS.items():
        match = re.fullmatch(pattern, statement)
        if match:
            return kind, match
    raise ValueError(f"no model of {statement!r}")


def failure_words(statement):
    """The action, kind and name that the statement's failure line names."""
    kind, match = parse(statement)
    _, action, noun = STATEMENTS[kind]
    return action, noun, match[1]


def refusal_of_locked(tables, folder, name, locked, missing_action, action):
    """The line of a statement that needs the table's lock, when it cannot act; else None."""
    if tables is None or name not in tables:
        return csvdb.failed(missing_action, "table", name, csvdb.DOES_NOT_EXIST)
    if (folder, name) in locked:
        return csvdb.failed(action, "table", name, csvdb.LOCKED)
    return None


def run_statement(state, folder, statement, locked=()):
    """Returns (line printed, new state, folder in use afterwards) of `statement` run in the
    folder `folder` while this test holds a lock on each (folder, table) of `locked`; `state`
    is left as it was."""
    state = copy.deepcopy(state)
    kind, match = parse(statement)
    name = match[1]
    if kind == "create database":
        if name in state:
            return csvdb.failed("create", "database", name, csvdb.ALREADY_EXISTS), state, folder
        state[name] = {}
        return csvdb.database_created(name), state, folder
    if kind == "drop database":
        if name not in state:
            return csvdb.failed("drop", "database", name, csvdb.DOES_NOT_EXIST), state, folder
        del state[name]
        return csvdb.database_deleted(name), state, folder
    if kind == "use":
        if name not in state:
            return csvdb.failed("use", "database", name, csvdb.DOES_NOT_EXIST), state, folder
        return csvdb.using_database(name), state, name
    tables = state.get(folder)
    if kind == "create table":
        if tables is None:
            return csvdb.failed("create", "table", name, csvdb.NO_SUCH_FOLDER), state, folder
        if name in tables:
            return csvdb.failed("create", "table", name, csvdb.ALREADY_EXISTS), state, folder
        tables[name] = f"{match[2]},{match[4]}\n{match[3]},{match[5]}\n"
        return csvdb.table_created(name), state, folder
    if kind == "drop table":
        refused = refusal_of_locked(tables, folder, name, locked, "drop", "drop")
        if refused:
            return refused, state, folder
        del tables[name]
        return csvdb.table_deleted(name), state, folder
    if kind == "select":
        if tables is None or name not in tables:
            return csvdb.failed("select", "table", name, csvdb.DOES_NOT_EXIST), state, folder
        names, types = (line.split(",") for line in tables[name].splitlines())
        return csvdb.columns(names, types), state, folder
    # ALTER answers a missing table as SELECT does.
    refused = refusal_of_locked(tables, folder, name, locked, "select", "modify")
    if refused:
        return refused, state, folder
    names, types = tables[name].splitlines()
    tables[name] = f"{names},{match[2]}\n{types},{match[3]}\n"
    return csvdb.table_modified(name), state, folder


def of_fixture(fixture):
    """The state of a start folder built from `fixture` (csvdb_test.build) of table files."""
    state = {"": {}}
    for path, text in fixture.items():
        folder, _, file = path.rpartition("/")
        state.setdefault(folder, {})[file[:-len(".csv")]] = str(text)
    return state


def columns_of(text):
    """A table file's columns as SELECT shows each ("a int")."""
    names, types = (line.split(",") for line in text.splitlines())
    return [f"{name} {type_}" for name, type_ in zip(names, types)]


def describe(state):
    """The state as lines, a table file or an empty database a line."""
    lines = []
    for folder in sorted(state):
        for table, text in sorted(state[folder].items()):
            lines.append(f"{folder + '/' if folder else ''}{table}.csv: {text!r}")
        if folder and not state[folder]:
            lines.append(f"{folder}/ (no tables)")
    return lines or ["(nothing)"]
