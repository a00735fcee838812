// Moving a finished file to a name that must be free, on every file system: where rename cannot
// refuse to replace (FUSE, NFS) a hard link does, and where there are no hard links either, a
// lock on the folder keeps csvdb processes from taking the name at once.
#ifndef CSVDB_STORAGE_TABLE_FILE_FREE_NAME_H_
#define CSVDB_STORAGE_TABLE_FILE_FREE_NAME_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Gives the file `from` in `folder` the name `to` in place of its own, failing with
// IsAlreadyThere if any entry is at `to`, and as LockWithin when the folder's lock, needed where
// there are no links, is not had within `budget`; the folder itself is not synced. On failure
// `to` is untouched and `from` is still there. Each feature a file system lacks costs one
// failing call per process, the first time it is tried there.
os::Status MoveToFreeName(const os::Descriptor& folder, const std::string& from,
                          const std::string& to, LockBudget* budget);

#endif  // CSVDB_STORAGE_TABLE_FILE_FREE_NAME_H_
