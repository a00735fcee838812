// The three working paths and the rules that turn a name into a path.
#ifndef CSVDB_STORAGE_PATHS_H_
#define CSVDB_STORAGE_PATHS_H_

#include <string>
#include <string_view>

#include "storage/disk.h"

// The start folder as an absolute path, read before main runs; empty if it could not be read.
extern std::string program_path_init;
// The folder of the database in use; the start folder until the first successful USE.
extern std::string program_path;
// The scratch path: the folder of the database in use, then the scratch file that ALTER TABLE
// chose, where a half-done change would be found after a crash.
extern std::string program_path_copy;

// Returns how reading the start folder went; on failure program_path_init is empty.
const disk::Status& StartFolderStatus();

// Returns true when `name` can serve as exactly one path component: it is not empty, not "."
// or "..", and holds no "/".
bool IsValidName(std::string_view name);

// Returns `folder` joined with the single component `name`.
std::string JoinPath(std::string_view folder, std::string_view name);

// Returns the name of the table file of the table `name`.
std::string TableFileName(std::string_view name);

// Tells whether no entry, not even a dangling link, is at `name` in `folder`; false when that
// cannot be told.
bool IsFree(const disk::Descriptor& folder, const std::string& name);

#endif  // CSVDB_STORAGE_PATHS_H_
