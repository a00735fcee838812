// The three working paths and the rules that turn a name into a path.
#ifndef CSVDB_STORAGE_NAMES_PATHS_H_
#define CSVDB_STORAGE_NAMES_PATHS_H_

#include <string>
#include <string_view>

#include "storage/os/status.h"

// The start folder as an absolute path, read before main runs; empty if it could not be read.
extern std::string program_path_init;
// The folder of the database in use; the start folder until the first successful USE.
extern std::string program_path;
// The scratch path: set by ALTER TABLE to the folder of the database in use, then to the scratch
// file it chose, which names where its new content was written even once that file is gone.
extern std::string program_path_copy;

// Returns how reading the start folder went; on failure program_path_init is empty.
const os::Status& StartFolderStatus();

// Returns true when `name` can serve as exactly one path component: it is not empty, not "."
// or "..", and holds no "/".
bool IsValidName(std::string_view name);

// Puts `folder` joined with the single component `name` in `*path`, whose buffer is kept; neither
// may be a view into `*path`.
void JoinPath(std::string_view folder, std::string_view name, std::string* path);

// The start folder is the working folder, which csvdb never leaves, so a name in it is given to
// the system as it is, and the kernel resolves it without a look at each folder above (a round
// trip each on a network file system). kStartFolder names the folder itself.
inline constexpr const char* kStartFolder = ".";

// Makes `database` ("" for the start folder) the database in use: program_path becomes its
// folder, and DatabaseInUse its name.
void UseDatabase(std::string_view database);

// Returns the name of the database in use, or "" while tables live in the start folder.
const std::string& DatabaseInUse();

// Returns the name of the table file of the table `name`.
std::string TableFileName(std::string_view name);

// Returns the path, relative to the start folder, of the table file of the table `name` in the
// database `database` ("" for the start folder itself, as DatabaseInUse gives it).
std::string TablePath(std::string_view database, std::string_view name);

#endif  // CSVDB_STORAGE_NAMES_PATHS_H_
