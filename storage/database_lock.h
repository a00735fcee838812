// A database's lock: an flock on the empty file ".NAME.csvdb-lock" beside the database folder in
// the start folder (".csvdb-lock" where that name would pass the file system's limit). Table
// statements in the database hold it shared until their line is printed, and DROP DATABASE holds
// it exclusive while it empties and removes the folder, so that no statement sees a database
// half dropped or writes into one. It lies outside the folder, so that removing the folder never
// races the removal of its lock; a drop removes the lock file last, and a process whose locked
// file lost its name meanwhile takes the lock again.
#ifndef CSVDB_STORAGE_DATABASE_LOCK_H_
#define CSVDB_STORAGE_DATABASE_LOCK_H_

#include <string>
#include <string_view>

#include "storage/lock_wait.h"
#include "storage/os/files.h"

// Returns the name of the lock file of the database `name`.
std::string DatabaseLockName(std::string_view name);

// Holds the shared lock of the database in use in `*lock`, waiting within `budget`; holds
// nothing in the start folder, where the database is gone, or where an open of the lock file is
// refused (IsUnwritable: a read-only start folder). Fails with any other failure of its calls,
// with IsLocked once the budget is spent and IsInterrupted when a stop signal came; on failure
// nothing is held.
disk::Status LockDatabaseInUse(LockBudget* budget, disk::Descriptor* lock);

// Holds the exclusive lock of the database `name` in `*lock`, making its lock file where there
// is none, and puts that file's name in `*file`. Fails as LockDatabaseInUse does, and also where
// the lock file cannot be made: a drop that no lock keeps others out of could leave them a
// database half emptied.
disk::Status LockDatabase(const std::string& name, LockBudget* budget, disk::Descriptor* lock,
                          std::string* file);

#endif  // CSVDB_STORAGE_DATABASE_LOCK_H_
