// The three working paths and the rule that turns a name into a path.
#ifndef CSVDB_STORAGE_PATHS_H_
#define CSVDB_STORAGE_PATHS_H_

#include <functional>
#include <string>
#include <string_view>

#include "storage/disk.h"

// The start folder as an absolute path, read before main runs; empty if it could not be read.
extern std::string program_path_init;
// The folder of the database in use; the start folder until the first successful USE.
extern std::string program_path;
// The scratch path: the last scratch file chosen by ALTER TABLE.
extern std::string program_path_copy;

// Returns how reading the start folder went; on failure program_path_init is empty.
const disk::Status& StartFolderStatus();

// Returns true when `name` can serve as exactly one path component: it is not empty, not "."
// or "..", and holds no "/".
bool IsValidName(std::string_view name);

// Returns `folder` joined with the single component `name`.
std::string JoinPath(std::string_view folder, std::string_view name);

// Calls `attempt` on the scratch paths beside `path` in turn, "NAME_temp" + `extension`, then
// "NAME_temp1" + `extension` and on, where `path` is NAME + `extension`, until one does not fail
// with EEXIST. Returns that call's Status; `*scratch` is the path it was given.
disk::Status WithScratchPath(const std::string& path, std::string_view extension,
                             const std::function<disk::Status(const std::string&)>& attempt,
                             std::string* scratch);

#endif  // CSVDB_STORAGE_PATHS_H_
