// A table's lock: an exclusive flock on its file, held by every statement that removes or
// replaces the file, so that none of them acts on a file that another has just replaced.
#ifndef CSVDB_STORAGE_LOCKS_TABLE_LOCK_H_
#define CSVDB_STORAGE_LOCKS_TABLE_LOCK_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Opens the table file `file` in `folder` into `*table` and holds its lock, waiting within
// `budget`, opening it again when another process replaced it meanwhile; `*info` describes the
// locked file. Fails with IsMissing when there is none, IsLocked when the budget is spent and
// IsInterrupted when a stop signal came; on failure nothing is open.
os::Status OpenLockedTable(const os::Descriptor& folder, const std::string& file,
                           LockBudget* budget, os::Descriptor* table, os::FileInfo* info);

#endif  // CSVDB_STORAGE_LOCKS_TABLE_LOCK_H_
