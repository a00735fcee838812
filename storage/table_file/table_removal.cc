#include "storage/table_file/table_removal.h"

#include "storage/locks/table_lock.h"

namespace {

// Removes a table file that would not open: a link to nothing, a link loop or a socket, which
// no statement can lock or write either, goes by its name; `failure` stands for anything else.
// IsMissing when there is no entry at all.
os::Status RemoveUnopened(const os::Descriptor& folder, const std::string& file,
                          const os::Status& failure) {
  os::Kind kind;
  os::Status s = os::EntryKindAt(folder, file, &kind);
  if (!s.ok()) return s;
  if (kind == os::Kind::kMissing) return os::Missing();
  if (kind != os::Kind::kLink && kind != os::Kind::kOther) return failure;
  return os::RemoveFileAt(folder, file);
}

// Removes the folder that `file` leads to: a symbolic link to one goes as a link, by its name, an
// empty folder of that name as a folder.
os::Status RemoveFolderEntry(const os::Descriptor& folder, const std::string& file) {
  os::Kind kind;
  os::Status s = os::EntryKindAt(folder, file, &kind);
  if (!s.ok()) return s;
  if (kind == os::Kind::kLink) return os::RemoveFileAt(folder, file);
  return os::RemoveFolderAt(folder, file);
}

// Answers an unlink of `file`, the locked file `info`, that failed as missing (`failure`): done
// where the name no longer leads to that file, else the failure, which no caller takes for a
// missing table.
os::Status StillThere(const os::Descriptor& folder, const std::string& file,
                      const os::FileInfo& info, const os::Status& failure) {
  os::Kind kind;
  os::FileId id;
  os::Status s = os::KindAt(folder, file, &kind, &id);
  if (!s.ok()) return s;
  return kind != os::Kind::kMissing && id == info.id ? failure.WordsOnly() : os::Status{};
}

}  // namespace

os::Status RemoveTableFile(const os::Descriptor& folder, const std::string& file,
                           LockBudget* budget, os::Descriptor* table) {
  os::FileInfo info;
  os::Status s = OpenLockedTable(folder, file, budget, table, &info);
  if (s.ok()) s = StatLock(table->get());
  if (s.ok() && info.kind == os::Kind::kFolder) {
    s = RemoveFolderEntry(folder, file);
  } else if (s.ok()) {
    s = os::RemoveFileAt(folder, file);
    // Under the table's lock no statement removes or replaces the file, so a file that is gone
    // was removed by this unlink, which the file system sent again after its answer was lost;
    // one that its name still leads to was not.
    if (s.IsMissing() && !s.IsStale()) s = StillThere(folder, file, info, s);
  } else if (s.IsUnopenable()) {
    s = RemoveUnopened(folder, file, s);
  }
  if (s.ok()) s = os::Sync(folder.get()).WordsOnly();
  return s;
}
