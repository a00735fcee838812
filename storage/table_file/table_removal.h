// Removing a table file, under its lock, so that no statement removes a file that another has
// just put in its place.
#ifndef CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_
#define CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Removes the table file `file` of `folder`, and syncs the folder; `*table` holds its lock,
// waited for within `budget`, to be kept until the answer is printed. An entry that no open
// reaches (a link to nothing, a loop of links, a socket) and an empty folder go by their name.
// IsMissing where there is no entry; a failed sync (AfterChange) leaves the file removed.
os::Status RemoveTableFile(const os::Descriptor& folder, const std::string& file,
                           LockBudget* budget, os::Descriptor* table);

#endif  // CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_
