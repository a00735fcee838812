#include "storage/database.h"

#include "storage/database_lock.h"
#include "storage/folder_removal.h"
#include "storage/lock_wait.h"
#include "storage/os/files.h"
#include "storage/paths.h"
#include "storage/report.h"
#include "storage/taken_name.h"

Database db;

namespace {

constexpr std::string_view kCreate = kCreateDatabase;
constexpr std::string_view kDrop = kDropDatabase;
constexpr std::string_view kUse = kUseDatabase;

// Returns true when `name` is a database folder; otherwise prints why `action` cannot be done.
bool ReportUnlessDatabase(std::string_view action, const std::string& name) {
  if (!IsValidName(name)) {
    ReportFailure(action, name, kInvalidName);
    return false;
  }
  disk::Kind kind;
  disk::Status s = disk::KindOf(name, &kind);
  if (kind == disk::Kind::kFolder) return true;
  ReportFailure(action, name, s.ok() ? std::string(kDoesNotExist) : s.description());
  return false;
}

bool IsLink(const disk::Descriptor& start, const std::string& name) {
  disk::Kind kind;
  return disk::EntryKindAt(start, name, &kind).ok() && kind == disk::Kind::kOther;
}

// Makes the folder `name`; `*taken` tells what stands there when the name is taken.
disk::Status MakeDatabaseFolder(const disk::Descriptor& start, const std::string& name,
                                Taken* taken) {
  auto make = [&start, &name] { return disk::MakeFolderAt(start, name); };
  disk::Status s = CreateUnlessTaken(start, name, disk::Kind::kFolder, make, taken);
  if (s.ok()) s = disk::Sync(start.get());
  return s;
}

// Opens the database folder `name` into `*folder`, or finds it to be a symbolic link to a
// folder elsewhere (`*link`), which counts as a database too. IsMissing when it is neither.
disk::Status OpenDatabase(const disk::Descriptor& start, const std::string& name,
                          disk::Descriptor* folder, bool* link) {
  *link = false;
  disk::Status s = disk::OpenFolderAt(start, name, folder);
  // Linux answers a link with "Not a directory" here, as it does a file.
  if (s.ok() || !s.IsMissing() || s.IsStale()) return s;
  disk::Kind kind;
  disk::Status look = disk::KindAt(start, name, &kind, nullptr);
  if (!look.ok()) return look;
  if (kind != disk::Kind::kFolder) return disk::Missing();
  *link = IsLink(start, name);
  return *link ? disk::Status{} : s;
}

// Removes the database `name` of the start folder, all it holds, and then its lock file `lock`;
// the start folder is synced before the lock file goes, so that no process
// takes the new lock before the drop is durable.
disk::Status RemoveDatabase(const std::string& name, const std::string& lock) {
  disk::Descriptor start;
  disk::Descriptor folder;
  bool link = false;
  disk::Status s = disk::OpenFolder(kStartFolder, &start);
  if (s.ok()) s = OpenDatabase(start, name, &folder, &link);
  if (s.ok()) s = link ? disk::RemoveFileAt(start, name) : RemoveFolderTree(start, name, folder);
  if (s.ok()) s = disk::Sync(start.get());
  // The database is gone, and the lock held: no one else can be in it, so its lock may go. A
  // lock file that stays is an empty file that the next drop takes and removes.
  if (s.ok() || s.IsMissing()) (void)disk::RemoveFileAt(start, lock);
  return s;
}

}  // namespace

void Database::CreateDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kCreate, name, kInvalidName);
  disk::Descriptor start;
  Taken taken = Taken::kByOther;
  disk::Status s = disk::OpenFolder(kStartFolder, &start);
  if (s.ok()) s = MakeDatabaseFolder(start, name, &taken);
  if (s.ok()) return Report(kDatabaseCreated, name);
  if (s.IsAlreadyThere() && taken == Taken::kAsWanted) {
    return ReportFailure(kCreate, name, kAlreadyExists);
  }
  ReportFailure(kCreate, name, s.description());
}

void Database::DropDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kDrop, name, kInvalidName);
  // One look answers for a database that is not there, with no lock and no lock file.
  disk::Kind kind;
  disk::Status s = disk::KindOf(name, &kind);
  if (!s.ok()) return ReportFailure(kDrop, name, s.description());
  if (kind != disk::Kind::kFolder) return ReportFailure(kDrop, name, kDoesNotExist);
  LockBudget budget;
  disk::Descriptor lock;
  std::string lock_file;
  s = LockDatabase(name, &budget, &lock, &lock_file);
  // A lock file that another machine's drop removed is looked for again once, from its path.
  if (s.IsStale()) s = LockDatabase(name, &budget, &lock, &lock_file);
  if (EndedByStop(s)) return;
  if (s.IsLocked()) return ReportFailure(kDrop, name, kLocked);
  if (s.IsMissing()) return ReportFailure(kDrop, name, kDoesNotExist);
  if (!s.ok()) return ReportFailure(kDrop, name, s.description());
  s = RemoveDatabase(name, lock_file);
  // A folder that another machine replaced is looked for again from its path, under the same
  // lock, so that no other statement comes between the two tries.
  if (s.IsStale()) s = RemoveDatabase(name, lock_file);
  // Another drop got there first.
  if (s.IsMissing()) return ReportFailure(kDrop, name, kDoesNotExist);
  if (!s.ok()) return ReportError({kCannotRemoveFolder, s.description()});
  Report(kDatabaseDeleted, name);
}

void Database::UseDB(std::string name) {
  if (!ReportUnlessDatabase(kUse, name)) return;
  program_path = JoinPath(program_path_init, name);
  Report(kUsingDatabase, name);
}
