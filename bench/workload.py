#!/usr/bin/env python3
"""Generates a realistic schema workload: the same work as a csvdb script and as sqlite3 scripts.

Usage: workload.py N OUT_DIR [SEED]
Writes OUT_DIR/csvdb.sql and one sqlite3 script for each durability in SQLITE_SCRIPTS, and
prints the number of statements of each kind. Each csvdb database is an ATTACHed sqlite3 file,
with names schema-qualified; SELECT is PRAGMA table_info, DROP DATABASE is DETACH.
"""
import os
import random
import sys

DATABASES = 4
# Each sqlite3 script and the pragmas that set its durability on one database file, given first
# for the main database and then after each ATTACH. sqlite3's default is synchronous=FULL with a
# rollback journal; EXTRA also syncs the folder once the journal is deleted, so that a commit
# survives a power cut; WAL appends each commit to a write-ahead log, synced at the commit
# (synchronous=FULL; the log's folder is synced once, when the log is made), and copies it into
# the database file now and then; OFF leaves every write to the kernel and keeps the journal in
# memory.
SQLITE_SCRIPTS = {
    "sqlite_default.sql": "",
    "sqlite_extra.sql": "PRAGMA {db}.synchronous=EXTRA;\n",
    "sqlite_wal.sql": "PRAGMA {db}.journal_mode=WAL;\nPRAGMA {db}.synchronous=FULL;\n",
    "sqlite_off.sql": "PRAGMA {db}.synchronous=OFF;\nPRAGMA {db}.journal_mode=MEMORY;\n",
}


class Workload:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.csvdb = []
        self.sqlite = {script: [] for script in SQLITE_SCRIPTS}
        self.tables = {}  # database -> {table: column count}
        self.current = None
        self.serial = 0
        self.kinds = {}

    def emit(self, kind, csvdb, sqlite=None, attached=None):
        """Adds one statement; `attached` names the database file that `sqlite` attaches."""
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.csvdb.append(csvdb)
        if sqlite is None:
            return
        for script, pragmas in SQLITE_SCRIPTS.items():
            after = pragmas.format(db=attached) if attached else ""
            self.sqlite[script].append((sqlite + "\n" + after).rstrip("\n"))

    def create_database(self):
        db = f"db{len(self.tables)}"
        self.tables[db] = {}
        self.emit("CREATE DATABASE", f"CREATE DATABASE {db};", f"ATTACH '{db}.sqlite' AS {db};",
                  attached=db)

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
    """Writes the scripts of an n-statement workload into out; returns the kind counts."""
    os.makedirs(out, exist_ok=True)
    w = Workload(seed).generate(n)
    write(os.path.join(out, "csvdb.sql"), w.csvdb)
    for script, pragmas in SQLITE_SCRIPTS.items():
        write(os.path.join(out, script), w.sqlite[script], pragmas.format(db="main"))
    return w.kinds


def main():
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for kind, count in sorted(main_into(int(sys.argv[1]), sys.argv[2], seed).items()):
        print(f"{kind}: {count}")


if __name__ == "__main__":
    main()
