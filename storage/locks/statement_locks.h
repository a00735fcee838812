// What one statement holds until its line is printed, so that no drop of the database and no
// other change of the file it read comes between its look and its answer.
#ifndef CSVDB_STORAGE_LOCKS_STATEMENT_LOCKS_H_
#define CSVDB_STORAGE_LOCKS_STATEMENT_LOCKS_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Taken in the order of the members, and let go in the reverse: one lock budget for all the
// statement's waits, the database's lock (shared for a table statement, exclusive for a drop),
// the database's folder, the table file.
struct StatementLocks {
  LockBudget budget;
  os::Descriptor database_lock;
  std::string database_lock_file;  // the name of its file, for a failure line about it
  os::Descriptor folder;
  os::Descriptor table;

  // Lets go of everything but the budget, so that a new attempt takes all again in order.
  void Release();
};

// Takes the shared lock of the database in use and opens its folder into `*locks`. IsMissing
// when the database is not there (any more).
os::Status EnterDatabaseInUse(StatementLocks* locks);

// Returns what `run` returns, running it once more, from the paths, where it met a file that
// another machine removed (IsStale); met twice, that is Missing, as it would be on any file
// system. A step after the statement's change answers WordsOnly, never IsStale, so that no
// change is made twice.
template <typename Run>
os::Status OnceMoreIfStale(Run run) {
  os::Status s = run();
  if (s.IsStale()) s = run();
  return s.IsStale() ? os::Missing() : s;
}

// Enters the database in use as EnterDatabaseInUse does and returns what `step` returns there,
// all of it once more from nothing held, as OnceMoreIfStale says.
template <typename Step>
os::Status InDatabaseInUse(StatementLocks* locks, Step step) {
  return OnceMoreIfStale([locks, &step] {
    locks->Release();
    os::Status entered = EnterDatabaseInUse(locks);
    return entered.ok() ? step() : entered;
  });
}

#endif  // CSVDB_STORAGE_LOCKS_STATEMENT_LOCKS_H_
