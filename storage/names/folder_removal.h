// Removing a folder with everything in it, through descriptors, so that nothing outside it is
// ever reached: a symbolic link inside is removed, never followed.
#ifndef CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_
#define CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_

#include <functional>
#include <string>

#include "storage/os/files.h"

// Removes the folder `name` of `parent`, open as `folder`, with everything in it, the folder
// itself last through `remove_top` (which answers as RemoveFolderAt does); entries that another
// process removes meanwhile count as removed, entries added meanwhile are removed too (a bounded
// number of times), and a folder it moves out meanwhile is left where it went, with what is put
// in it after. Fails with IsMissing when another process removed the folder itself first. On
// failure the entries not yet removed are whole; `parent` is not synced.
os::Status RemoveFolderTree(const os::Descriptor& parent, const std::string& name,
                            const os::Descriptor& folder,
                            const std::function<os::Status()>& remove_top);

#endif  // CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_
