// The locks csvdb processes take. A table's lock is an exclusive flock on its file, held by every
// statement that removes or replaces the file, so that none of them acts on a file that another
// has just replaced.
#ifndef CSVDB_STORAGE_TABLE_LOCK_H_
#define CSVDB_STORAGE_TABLE_LOCK_H_

#include <string>

#include "storage/os/files.h"

// Takes the exclusive lock of the open `fd`, waiting at most 10 seconds while another process
// holds it; fails with IsLocked once the wait runs out. A free lock costs one call.
disk::Status LockWithin(int fd);

// Opens the table file `file` in `folder` into `*table` and holds its lock, opening it again
// when another process replaced it meanwhile; `*info` describes the locked file. Fails with
// IsMissing when there is none and IsLocked when the wait ran out; on failure nothing is open.
disk::Status OpenLockedTable(const disk::Descriptor& folder, const std::string& file,
                             disk::Descriptor* table, disk::FileInfo* info);

#endif  // CSVDB_STORAGE_TABLE_LOCK_H_
