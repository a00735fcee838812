// Writing table files. A table file is never changed in place: its new content goes to a scratch
// file beside it, which is synced and then renamed into place, and the folder is synced after,
// so the table file is always whole and a success is never undone by a crash.
#ifndef CSVDB_STORAGE_TABLE_WRITER_H_
#define CSVDB_STORAGE_TABLE_WRITER_H_

#include <string>
#include <string_view>

#include "storage/lock_wait.h"
#include "storage/os/files.h"
#include "storage/table_reader.h"

// Returns the content of a new two-column table; an empty `second_size` gives a second type
// without brackets.
std::string NewTableText(std::string_view first_name, std::string_view first_type,
                         std::string_view second_name, std::string_view second_type,
                         std::string_view second_size);

// Returns why a column cannot be added to the table file whose content begins with `bytes`, as
// in "its lines hold 3 names and 2 types" (a missing line 2 holds none), or "" when it can: an
// empty file, or one whose lines 1 and 2 hold as many fields.
std::string UnevenLinesProblem(std::string_view bytes);

// Returns `bytes`, a table file's content for which UnevenLinesProblem is "", with one more
// column: `name` ends line 1 and `type` ends line 2. Lines after the second stay as they were.
std::string AppendColumnText(std::string_view bytes, std::string_view name, std::string_view type);

// Puts `text` in the new table file `file` of `folder`, failing with IsAlreadyThere if any entry
// is there (a folder lock it needs is waited for within `budget`). On failure `file` is
// untouched and no scratch file is left, unless it will not go either; a failed folder sync
// leaves the new table in place.
disk::Status CreateTableFile(const disk::Descriptor& folder, const std::string& file,
                             std::string_view text, LockBudget* budget);

// Replaces the table file `file` of `folder`, which `old` describes and `reader` has read as far
// as its head, with `head` followed by the rest of `reader`; the new file keeps the old one's
// access as KeepAccess and CopyAttributes give it (storage/file_access.h), and fails with NotKept
// when it would not. `*scratch` is the scratch file's name. Fails with Changed when the old file
// ended before the size `old` gives. On failure `file` is as it was and no scratch file is left,
// unless it will not go either; a failed folder sync leaves the new content in place.
disk::Status ReplaceTableFile(const disk::Descriptor& folder, const std::string& file,
                              const disk::FileInfo& old, std::string_view head,
                              TableFileReader* reader, std::string* scratch);

#endif  // CSVDB_STORAGE_TABLE_WRITER_H_
