#!/usr/bin/env python3
"""Generates a realistic schema workload: the same work as a csvdb script and as sqlite3 scripts.

Usage: workload.py N OUT_DIR [SEED]
Writes OUT_DIR/csvdb.sql, OUT_DIR/sqlite_default.sql and OUT_DIR/sqlite_off.sql, and prints
the number of statements of each kind. Each csvdb database is an ATTACHed sqlite3 file, with
names schema-qualified; SELECT is PRAGMA table_info, DROP DATABASE is DETACH.
"""
import os
import random
import sys

DATABASES = 4
OFF_PRAGMAS = "PRAGMA {db}.synchronous=OFF;\nPRAGMA {db}.journal_mode=MEMORY;\n"


class Workload:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.csvdb, self.default, self.off = [], [], []
        self.tables = {}  # database -> {table: column count}
        self.current = None
        self.serial = 0
        self.kinds = {}

    def emit(self, kind, csvdb, sqlite=None, off_extra=""):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.csvdb.append(csvdb)
        if sqlite is not None:
            self.default.append(sqlite)
            self.off.append(sqlite + off_extra)

    def create_database(self):
        db = f"db{len(self.tables)}"
        self.tables[db] = {}
        self.emit("CREATE DATABASE", f"CREATE DATABASE {db};", f"ATTACH '{db}.sqlite' AS {db};",
                  "\n" + OFF_PRAGMAS.format(db=db).rstrip("\n"))

    def use(self):
        self.current = self.rng.choice(sorted(self.tables))
        self.emit("USE", f"USE {self.current};")

    def create_table(self):
        self.serial += 1
        table = f"t{self.serial}"
        self.tables[self.current][table] = 2
        self.emit("CREATE TABLE", f"CREATE TABLE {table} (id int, name varchar(40));",
                  f"CREATE TABLE {self.current}.{table} (id int, name varchar(40));")

    def pick_table(self):
        tables = self.tables[self.current]
        return self.rng.choice(sorted(tables)) if tables else None

    def alter(self):
        table = self.pick_table()
        if table is None:
            return self.create_table()
        column = f"c{self.tables[self.current][table]}"
        self.tables[self.current][table] += 1
        self.emit("ALTER TABLE", f"ALTER TABLE {table} ADD {column} float;",
                  f"ALTER TABLE {self.current}.{table} ADD COLUMN {column} float;")

    def select(self):
        table = self.pick_table()
        if table is None:
            return self.create_table()
        self.emit("SELECT", f"SELECT * FROM {table};",
                  f"PRAGMA {self.current}.table_info({table});")

    def drop_table(self):
        table = self.pick_table()
        if table is None:
            return self.create_table()
        del self.tables[self.current][table]
        self.emit("DROP TABLE", f"DROP TABLE {table};", f"DROP TABLE {self.current}.{table};")

    def failing(self):
        self.emit("failing", "SELECT * FROM missing;", f"PRAGMA {self.current}.table_info(missing);")

    def comment(self):
        self.emit("comment", "-- checkpoint", "-- checkpoint")

    def generate(self, n):
        for _ in range(DATABASES):
            self.create_database()
        self.use()
        steps = [(self.use, 8), (self.create_table, 22), (self.alter, 30), (self.select, 22),
                 (self.drop_table, 8), (self.failing, 5), (self.comment, 5)]
        actions = [a for a, _ in steps]
        weights = [w for _, w in steps]
        while len(self.csvdb) < n:
            self.rng.choices(actions, weights)[0]()
        return self


def write(path, lines, prefix=""):
    with open(path, "w") as f:
        f.write(prefix + "\n".join(lines) + "\n")


def main_into(n, out, seed=1):
    """Writes the three scripts of an n-statement workload into out; returns the kind counts."""
    os.makedirs(out, exist_ok=True)
    w = Workload(seed).generate(n)
    write(os.path.join(out, "csvdb.sql"), w.csvdb)
    write(os.path.join(out, "sqlite_default.sql"), w.default)
    write(os.path.join(out, "sqlite_off.sql"), w.off,
          "PRAGMA synchronous=OFF;\nPRAGMA journal_mode=MEMORY;\n")
    return w.kinds


def main():
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for kind, count in sorted(main_into(int(sys.argv[1]), sys.argv[2], seed).items()):
        print(f"{kind}: {count}")


if __name__ == "__main__":
    main()
