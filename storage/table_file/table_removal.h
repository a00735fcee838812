// Removing a table file, under its lock, so that no statement removes a file that another has
// just put in its place.
#ifndef CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_
#define CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_

#include <string>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Removes the table file `file` of `folder` under its lock, held in `*table` until the answer is
// printed, and syncs the folder; an entry no open reaches, or an empty folder, goes by its name.
// IsMissing where there is none; a failed sync (WordsOnly) leaves the file removed.
os::Status RemoveTableFile(const os::Descriptor& folder, const std::string& file,
                           LockBudget* budget, os::Descriptor* table);

#endif  // CSVDB_STORAGE_TABLE_FILE_TABLE_REMOVAL_H_
