// A database's lock: an flock on the empty file ".NAME.csvdb-lock" beside the database folder in
// the start folder (where that name would pass the file system's limit, ".csvdb-lock-" and the
// digest of the name, so that every database has a lock of its own). Table
// statements in the database hold it shared until their line is printed, and DROP DATABASE holds
// it exclusive while it empties and removes the folder, so that no statement sees a database
// half dropped or writes into one. It lies outside the folder, so that removing the folder never
// races the removal of its lock; a drop removes the lock file last, and a process whose locked
// file lost its name meanwhile takes the lock again. CREATE DATABASE makes it with the folder; a
// database made by other means gets it from the first statement that needs it.
#ifndef CSVDB_STORAGE_LOCKS_DATABASE_LOCK_H_
#define CSVDB_STORAGE_LOCKS_DATABASE_LOCK_H_

#include <string>
#include <string_view>

#include "storage/locks/statement_locks.h"
#include "storage/os/files.h"

// Returns the name of the lock file of the database `name`.
std::string DatabaseLockName(std::string_view name);

// Tells whether `name` is one that csvdb keeps for its lock files: it begins with "." and holds
// ".csvdb-lock".
bool IsLockName(std::string_view name);

// Makes the lock file of the database `name`, just made in the start folder, which gets the
// folder's read and write bits as both are made alike; `*file` is its name. A lock file already
// there (left beside no database) is kept, as its holders may be about to enter the new folder;
// what stands there is a fault of the lock where it is no file that can be opened. Call it
// holding the names lock.
os::Status MakeDatabaseLock(const std::string& name, std::string* file);

// Holds the shared lock of `database`, the database in use (DatabaseInUse), in `locks`, waiting
// within its budget, with its file's name; holds nothing in the start folder (""), where the
// database is gone, or where the file system is read-only, so that nothing can change. Fails
// with where() kDatabaseLock (or kNamesLock) where the lock file is not one that can be
// opened, locked or made; with any other failure of its calls; with IsLocked once the budget is
// spent and IsInterrupted when a stop signal came. On failure nothing is held.
os::Status LockDatabaseInUse(const std::string& database, StatementLocks* locks);

// Holds the exclusive lock of the database `name` in `locks`, waiting within its budget for the
// statements in it to end, and making its lock file where there is none. Fails as
// LockDatabaseInUse does, and also where the file system is read-only: a drop that no lock keeps
// others out of could leave them a database half emptied. On failure nothing is held.
os::Status LockDatabase(const std::string& name, StatementLocks* locks);

#endif  // CSVDB_STORAGE_LOCKS_DATABASE_LOCK_H_
