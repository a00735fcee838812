// Writing table files. A table file is never changed in place: its new content goes to a scratch
// file beside it, which is synced and then renamed into place, and the folder is synced after,
// so the table file is always whole and a success is never undone by a crash.
#ifndef CSVDB_STORAGE_TABLE_FILE_TABLE_WRITER_H_
#define CSVDB_STORAGE_TABLE_FILE_TABLE_WRITER_H_

#include <string>
#include <string_view>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"
#include "storage/table_file/table_reader.h"

// Puts `text` in the new table file `file` of `folder`, failing with IsAlreadyThere if any entry
// is there (a folder lock it needs is waited for within `budget`), and with what StatLock
// returns for the held lock `held_lock` (-1 for none) where that fails, looked at before the
// move. `*scratch` is the scratch file's name. On failure `file` is untouched and no scratch
// file is left, unless it will not go either; a failed folder sync (AfterChange) leaves the new
// table in place.
os::Status CreateTableFile(const os::Descriptor& folder, const std::string& file,
                           std::string_view text, LockBudget* budget, int held_lock,
                           std::string* scratch);

// Replaces the table file `file` of `folder`, which `old` describes and `reader` has read as far
// as its head, with `head` followed by the rest of `reader`; the new file keeps the old one's
// access as KeepAccess and CopyAttributes give it (storage/table_file/file_access.h), and fails
// with NotKept when it would not. `*scratch` is the scratch file's name. Fails with Changed when
// the old file ended before the size `old` gives or grew past it; the table's lock, held through
// `reader`, is looked at (StatLock) before the rename. On failure `file` is as it was and no
// scratch file is left, unless it will not go either; a failed folder sync (AfterChange) leaves the
// new content in place.
os::Status ReplaceTableFile(const os::Descriptor& folder, const std::string& file,
                            const os::FileInfo& old, std::string_view head, TableFileReader* reader,
                            std::string* scratch);

#endif  // CSVDB_STORAGE_TABLE_FILE_TABLE_WRITER_H_
