// Writing table files. A table file is never changed in place: its new content goes to a scratch
// file beside it, which is synced and then renamed over it, so it is always whole.
#ifndef CSVDB_STORAGE_TABLE_WRITER_H_
#define CSVDB_STORAGE_TABLE_WRITER_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "storage/disk.h"

// Returns the content of a new two-column table; an empty `second_size` gives a second type
// without brackets.
std::string NewTableText(std::string_view first_name, std::string_view first_type,
                         std::string_view second_name, std::string_view second_type,
                         std::string_view second_size);

// Returns `bytes`, a table file's content, with one more column: `name` ends line 1 and `type`
// stands in the matching field of line 2. Lines after the second stay as they were.
std::string AppendColumnText(std::string_view bytes, std::string_view name, std::string_view type);

// Returns why the first of `fields` (what it is, its text) that holds a "," cannot be stored,
// as in "column name a,b holds a comma", or "" when none does.
std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Puts `text` at `target` (a path ending in ".csv"), failing with EEXIST if any entry is there.
// On failure `target` is untouched and no scratch file is left, unless it will not go either.
disk::Status CreateTableFile(const std::string& target, std::string_view text);

// Replaces the file at `target` with `text`; `*scratch` is the scratch file's path. On failure
// `target` keeps its old content and no scratch file is left, unless it will not go either.
disk::Status ReplaceTableFile(const std::string& target, std::string_view text,
                              std::string* scratch);

#endif  // CSVDB_STORAGE_TABLE_WRITER_H_
