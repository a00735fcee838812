#include "storage/statements/database.h"

#include "storage/locks/database_lock.h"
#include "storage/locks/lock_wait.h"
#include "storage/locks/names_lock.h"
#include "storage/names/folder_removal.h"
#include "storage/names/paths.h"
#include "storage/names/taken_name.h"
#include "storage/os/files.h"
#include "storage/statements/report.h"

Database db;

namespace {

// Links followed from a second name to the database it names, as the kernel follows at most.
constexpr int kLinkHops = 40;

bool IsLink(const disk::Descriptor& start, const std::string& name) {
  disk::Kind kind;
  return disk::EntryKindAt(start, name, &kind).ok() && kind == disk::Kind::kOther;
}

// Makes the folder `name` and its lock file, holding the names lock; `*taken` tells what stands
// there when the name is taken, and `*lock_file` names the lock file. Where the lock file cannot
// be made, the new folder goes again, so that no database is there without its lock.
disk::Status MakeDatabase(const disk::Descriptor& start, const std::string& name, Taken* taken,
                          std::string* lock_file) {
  disk::Kind kind;
  disk::Status s = disk::EntryKindAt(start, name, &kind);
  if (s.ok() && kind != disk::Kind::kMissing) {
    *taken = LookAtTaken(start, name, disk::Kind::kFolder);
    if (*taken != Taken::kFreed) return disk::AlreadyThere();
  }
  if (s.ok()) s = disk::MakeFolderAt(start, name);
  // Under the names lock no statement makes the name, so a folder there that was missing a call
  // ago was made by this mkdir, which the file system sent again after its answer was lost.
  if (s.IsAlreadyThere()) {
    *taken = LookAtTaken(start, name, disk::Kind::kFolder);
    if (*taken == Taken::kAsWanted) s = disk::Status{};
  }
  if (!s.ok()) return s;
  s = MakeDatabaseLock(start, name, lock_file);
  if (!s.ok()) {
    (void)disk::RemoveFolderAt(start, name);
    return s;
  }
  return disk::Sync(start.get());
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

// Removes the entry `name` of the start folder, a database folder now empty or a link, under
// the names lock, syncs the start folder and then removes the database's lock file `lock_file`,
// so that no process takes a new lock before the drop is durable. `lock` is the database's lock,
// looked at before the removal.
disk::Status RemoveDatabaseName(const disk::Descriptor& start, const std::string& name, bool link,
                                const DatabaseHold& hold, LockBudget* budget) {
  disk::Descriptor names;
  disk::Status s = LockNames(budget, &names);
  if (s.ok()) s = CheckHeld(hold.lock.get());
  if (s.ok()) {
    s = link ? disk::RemoveFileAt(start, name) : disk::RemoveFolderAt(start, name);
    // Under both locks no statement removes the name, so a name that is gone was removed by
    // this call, which the file system sent again after its answer was lost.
    if (s.IsMissing() && !s.IsStale()) s = disk::Status{};
  }
  if (s.ok()) s = disk::Sync(start.get()).AfterChange();
  // The database is gone, and its lock held: no one else can be in it, so its lock may go. A
  // lock file that stays is an empty file that the next drop takes and removes.
  if (s.ok() || s.IsMissing()) {
    (void)disk::RemoveFileAt(start, hold.file);
    RemoveEarlierLocks(hold);
  }
  return s;
}

// Removes the database `name` of the start folder and all it holds, then its lock files, which
// `hold` holds.
disk::Status RemoveDatabase(const std::string& name, const DatabaseHold& hold, LockBudget* budget) {
  disk::Descriptor start;
  disk::Descriptor folder;
  bool link = false;
  disk::Status s = disk::OpenFolder(kStartFolder, &start);
  if (s.ok()) s = OpenDatabase(start, name, &folder, &link);
  if (s.IsMissing() && !hold.earlier.empty()) {
    // Another drop finished while this one claimed its turn: the lock files it moved aside go.
    disk::Descriptor names;
    if (LockNames(budget, &names).ok()) RemoveEarlierLocks(hold);
  }
  if (!s.ok()) return s;
  auto remove_name = [&] { return RemoveDatabaseName(start, name, link, hold, budget); };
  return link ? remove_name() : RemoveFolderTree(start, name, folder, remove_name);
}

// Tells whether two paths name one file, `*same`.
disk::Status SameFile(const std::string& a, const std::string& b, bool* same) {
  disk::FileInfo first;
  disk::FileInfo second;
  disk::Status s = disk::InfoOf(a, &first);
  if (s.ok()) s = disk::InfoOf(b, &second);
  *same = s.ok() && first.kind != disk::Kind::kMissing && first.id == second.id;
  return s;
}

// Puts in `*entry` the name in the start folder of what the link `target` leads to, where that
// is an entry of the start folder, else "".
disk::Status EntryOfStart(std::string target, std::string* entry) {
  entry->clear();
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    *entry = target;
    return disk::Status{};
  }
  bool here = false;
  disk::Status s = SameFile(slash == 0 ? "/" : target.substr(0, slash), kStartFolder, &here);
  if (s.ok() && here) *entry = target.substr(slash + 1);
  return s;
}

// Finds the database that the symbolic link `name` of the start folder leads to: `*database` is
// its name there where it is one of the start folder's, so that both names take one lock, or
// `name` for a folder elsewhere, which has that one name here. Fails with a line's reason in
// `*refused` where the link leads to no name a database can have.
disk::Status DatabaseOfLink(const std::string& name, std::string* database,
                            std::string_view* refused) {
  std::string current = name;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    std::string target;
    std::string entry;
    disk::Status s = disk::LinkTarget(current, &target);
    if (s.ok()) s = EntryOfStart(target, &entry);
    if (!s.ok()) return s;
    if (entry.empty()) {
      *database = name;
      return s;
    }
    if (!IsValidName(entry) || IsLockName(entry)) break;
    disk::Kind kind;
    disk::FileId id;
    s = disk::EntryAt(entry, &kind, &id);
    if (!s.ok()) return s;
    if (kind == disk::Kind::kFolder) {
      *database = entry;
      return s;
    }
    current = entry;
  }
  *refused = kSecondName;
  return disk::Status{};
}

}  // namespace

void Database::CreateDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kCreateDatabase, name, kInvalidName);
  if (IsLockName(name)) return ReportFailure(kCreateDatabase, name, kKeptForLock);
  disk::Descriptor start;
  disk::Descriptor names;
  LockBudget budget;
  Taken taken = Taken::kByOther;
  std::string lock_file;
  disk::Status s = disk::OpenFolder(kStartFolder, &start);
  if (s.ok()) s = LockNames(&budget, &names);
  if (s.ok()) s = CheckHeld(names.get());
  if (s.ok()) s = MakeDatabase(start, name, &taken, &lock_file);
  // Held only around the changes of names, so that other machines' wait for it stays short.
  names.Reset(-1);
  if (EndedByStop(s)) return;
  if (s.ok()) return Report(kDatabaseCreated, name);
  if (s.IsAlreadyThere() && taken == Taken::kAsWanted) {
    return ReportFailure(kCreateDatabase, name, kAlreadyExists);
  }
  if (s.IsLocked()) return ReportFailure(kCreateDatabase, name, kLocked);
  ReportFailure(kCreateDatabase, name, s, lock_file);
}

void Database::DropDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kDropDatabase, name, kInvalidName);
  if (IsLockName(name)) return ReportFailure(kDropDatabase, name, kKeptForLock);
  // One look answers for a database that is not there, with no lock and no lock file.
  LockBudget budget;
  disk::Kind kind;
  disk::Status s = LookUnderNames(&budget, [&name, &kind] { return disk::KindOf(name, &kind); });
  if (EndedByStop(s)) return;
  if (s.IsLocked()) return ReportFailure(kDropDatabase, name, kLocked);
  if (!s.ok()) return ReportFailure(kDropDatabase, name, s, "");
  if (kind != disk::Kind::kFolder) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  DatabaseHold hold;
  s = LockDatabase(name, &budget, &hold);
  // A lock file that another machine's drop removed is looked for again once, from its path.
  if (s.IsStale()) s = LockDatabase(name, &budget, &hold);
  const std::string& lock_file = hold.file;
  if (EndedByStop(s)) return;
  if (s.IsLocked()) return ReportFailure(kDropDatabase, name, kLocked);
  if (s.IsMissing()) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  // A lock that the file system let go of while it was waited for keeps no one out.
  if (s.ok()) s = CheckHeld(hold.lock.get());
  if (!s.ok()) return ReportFailure(kDropDatabase, name, s, lock_file);
  s = RemoveDatabase(name, hold, &budget);
  // A folder that another machine replaced is looked for again from its path, under the same
  // lock, so that no other statement comes between the two tries.
  if (s.IsStale()) s = RemoveDatabase(name, hold, &budget);
  if (EndedByStop(s)) return;
  // Another drop got there first.
  if (s.IsMissing()) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  // What was removed is gone by now, so no failure line, which would say nothing changed.
  if (s.IsLocked()) return ReportError({kCannotRemoveFolder, kLocked});
  if (!s.ok()) return ReportError({kCannotRemoveFolder, Reason(s)});
  Report(kDatabaseDeleted, name);
}

void Database::UseDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kUseDatabase, name, kInvalidName);
  if (IsLockName(name)) return ReportFailure(kUseDatabase, name, kKeptForLock);
  disk::Kind kind;
  std::string database = name;
  std::string_view refused;
  auto look = [&] {
    disk::FileId id;
    disk::Status s = disk::EntryAt(name, &kind, &id);
    if (s.ok() && kind == disk::Kind::kOther) {
      s = disk::KindOf(name, &kind);
      if (s.ok() && kind == disk::Kind::kFolder) s = DatabaseOfLink(name, &database, &refused);
    }
    return s;
  };
  LockBudget budget;
  disk::Status s = LookUnderNames(&budget, look);
  if (EndedByStop(s)) return;
  if (s.IsLocked()) return ReportFailure(kUseDatabase, name, kLocked);
  if (!s.ok()) return ReportFailure(kUseDatabase, name, s, "");
  if (kind != disk::Kind::kFolder) return ReportFailure(kUseDatabase, name, kDoesNotExist);
  if (!refused.empty()) return ReportFailure(kUseDatabase, name, refused);
  program_path = JoinPath(program_path_init, database);
  Report(kUsingDatabase, name);
}
