// What one table statement holds until its line is printed, so that no drop of the database and
// no other change of the file it read comes between its look and its answer.
#ifndef CSVDB_STORAGE_LOCKS_HELD_H_
#define CSVDB_STORAGE_LOCKS_HELD_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Taken in the order of the members, and let go in the reverse: one lock budget for all the
// statement's waits, the shared lock of the database in use, its folder, the table file.
struct Held {
  LockBudget budget;
  os::Descriptor database_lock;
  std::string database_lock_file;  // the name of its file, for a failure line about it
  os::Descriptor folder;
  os::Descriptor table;

  // Lets go of everything but the budget, so that a new attempt takes all again in order.
  void Release();
};

// Takes the shared lock of the database in use and opens its folder into `*held`. IsMissing
// when the database is not there (any more).
os::Status EnterDatabaseInUse(Held* held);

// Returns what `run` returns, running it once more, from the paths, after `release`, where it met
// a file that another machine removed (IsStale). A step after the statement's change answers
// AfterChange, never IsStale, so that no change is made twice.
template <typename Run, typename Release>
os::Status OnceMoreIfStale(Run run, Release release) {
  os::Status s = run();
  if (!s.IsStale()) return s;
  release();
  return run();
}

// As OnceMoreIfStale, letting go of `*held` in between; met twice, what another machine removed
// is Missing, as it would be on any file system.
template <typename Run>
os::Status OnceMoreIfStale(Held* held, Run run) {
  os::Status s = OnceMoreIfStale(run, [held] { held->Release(); });
  return s.IsStale() ? os::Missing() : s;
}

// Enters the database in use as EnterDatabaseInUse does and returns what `step` returns there,
// all of it once more, as OnceMoreIfStale says.
template <typename Step>
os::Status InDatabaseInUse(Held* held, Step step) {
  return OnceMoreIfStale(held, [held, &step] {
    os::Status entered = EnterDatabaseInUse(held);
    return entered.ok() ? step() : entered;
  });
}

#endif  // CSVDB_STORAGE_LOCKS_HELD_H_
