#include "storage/statements/database.h"

#include <vector>

#include "storage/locks/database_lock.h"
#include "storage/locks/lock_wait.h"
#include "storage/locks/names_lock.h"
#include "storage/locks/statement_locks.h"
#include "storage/names/folder_removal.h"
#include "storage/names/paths.h"
#include "storage/names/taken_name.h"
#include "storage/os/files.h"
#include "storage/os/process.h"
#include "storage/statements/report.h"

Database db;

namespace {

// Links followed from a second name to the database it names, as the kernel follows at most.
constexpr int kLinkHops = 40;

// Returns why `name` can name no database, or "".
std::string_view NameProblem(const std::string& name) {
  if (!IsValidName(name)) return kInvalidName;
  return IsLockName(name) ? kKeptForLock : std::string_view{};
}

// Tells whether the folder `name`, found where this statement's mkdir failed as taken, may be
// the one it made: under the names lock no csvdb makes the name, so one that is empty and this
// user's is the mkdir's own, which the file system sent again after its answer was lost. One
// that holds entries, or is another user's, another program made.
bool MadeByThisMkdir(const os::Descriptor& start, const std::string& name) {
  os::Descriptor folder;
  os::FileInfo info;
  std::vector<os::Entry> entries;
  os::Status s = os::OpenFolderAt(start, name, &folder);
  if (s.ok()) s = os::Stat(folder.get(), &info);
  if (!s.ok() || info.owner != os::EffectiveUser()) return false;
  return os::ReadEntries(folder, &entries).ok() && entries.empty();
}

// Makes the folder `name` and its lock file, holding the names lock; `*taken` tells what stands
// there when the name is taken, and `*lock_file` names the lock file. Where the lock file cannot
// be made, the new folder goes again, so that no database is there without its lock.
os::Status MakeDatabase(const os::Descriptor& start, const std::string& name, Taken* taken,
                        std::string* lock_file) {
  os::Kind kind;
  os::Status s = os::EntryKindAt(start, name, &kind);
  if (s.ok() && kind != os::Kind::kMissing) {
    *taken = LookAtTaken(start, name, os::Kind::kFolder);
    if (*taken != Taken::kFreed) return os::AlreadyThere();
  }
  if (s.ok()) s = os::MakeFolderAt(start, name);
  if (s.IsAlreadyThere()) {
    *taken = LookAtTaken(start, name, os::Kind::kFolder);
    if (*taken == Taken::kByWantedKind && MadeByThisMkdir(start, name)) s = os::Status{};
  }
  if (!s.ok()) return s;
  s = MakeDatabaseLock(name, lock_file);
  if (!s.ok()) {
    (void)os::RemoveFolderAt(start, name);
    return s;
  }
  return os::Sync(start.get());
}

// Opens the database folder `name` into `*folder`, or finds it to be a symbolic link to a
// folder elsewhere (`*link`), which counts as a database too. IsMissing when it is neither.
os::Status OpenDatabase(const os::Descriptor& start, const std::string& name,
                        os::Descriptor* folder, bool* link) {
  *link = false;
  os::Status s = os::OpenFolderAt(start, name, folder);
  // Linux answers a link with "Not a directory" here, as it does a file.
  if (s.ok() || !s.IsMissing() || s.IsStale()) return s;
  os::Kind kind;
  os::Status look = os::KindAt(start, name, &kind, nullptr);
  if (!look.ok()) return look;
  if (kind != os::Kind::kFolder) return os::Missing();
  // The entry itself, not what it leads to: a look that fails is this statement's failure.
  look = os::EntryKindAt(start, name, &kind);
  if (!look.ok()) return look;
  *link = kind == os::Kind::kLink;
  return *link ? os::Status{} : s;
}

// Removes the entry `name` of the start folder, a database folder now empty or a link, under
// the names lock, syncs the start folder and then removes the database's lock file, so that no
// process takes a new lock before the drop is durable. The database's lock in `locks` is looked
// at before each removal.
os::Status RemoveDatabaseName(const os::Descriptor& start, const std::string& name, bool link,
                              StatementLocks* locks) {
  os::Descriptor names;
  os::Status s = LockNames(&locks->budget, &names);
  if (s.ok()) s = StatLock(locks->database_lock.get());
  if (s.ok()) s = link ? os::RemoveFileAt(start, name) : os::RemoveFolderAt(start, name);
  if (s.IsMissing() && !s.IsStale()) {
    // Under both locks no csvdb removes the name, so a name that is gone was removed by this
    // call, which the file system sent again after its answer was lost, or by another program;
    // one that still stands was not.
    os::Kind kind;
    os::Status look = os::EntryKindAt(start, name, &kind);
    s = !look.ok() || kind == os::Kind::kMissing ? look : s.WordsOnly();
  }
  if (s.ok()) s = os::Sync(start.get()).WordsOnly();
  // The database is gone: its lock file may go too, but only while its lock is held, since a
  // drop that the file system let go of meanwhile may be waited for by another one, holding
  // the file by now. A lock file that stays is kept by the next CREATE DATABASE of the name.
  if (s.ok() && StatLock(locks->database_lock.get()).ok()) {
    (void)os::RemoveFileAt(start, locks->database_lock_file);
  }
  return s;
}

// Removes the database `name` of the start folder and all it holds, then its lock file, whose
// lock `locks` holds. A folder that got entries between its emptying and the removal of its name
// is emptied again. Fails with IsMissing when another process removed the folder itself first;
// on failure the tables not yet removed are whole.
os::Status RemoveDatabase(const std::string& name, StatementLocks* locks) {
  os::Descriptor start;
  os::Descriptor folder;
  bool link = false;
  os::Status s = os::OpenFollowedFolderAt(os::WorkingFolder(), kStartFolder, &start);
  if (s.ok()) s = OpenDatabase(start, name, &folder, &link);
  if (!s.ok()) return s;
  if (link) return RemoveDatabaseName(start, name, link, locks);
  FolderEmptying emptying(folder);
  do {
    s = emptying.RemoveEntries();
    if (!s.ok()) return s;
    s = RemoveDatabaseName(start, name, link, locks);
  } while (emptying.ListAgainAfter(&s));
  return s;
}

// Tells whether two paths name one file, `*same`.
os::Status SameFile(const std::string& a, const std::string& b, bool* same) {
  os::FileInfo first;
  os::FileInfo second;
  os::Status s = os::InfoAt(os::WorkingFolder(), a, &first);
  if (s.ok()) s = os::InfoAt(os::WorkingFolder(), b, &second);
  *same = s.ok() && first.kind != os::Kind::kMissing && first.id == second.id;
  return s;
}

// Puts in `*entry` the name in the start folder of what the link `target` leads to, where that
// is an entry of the start folder, else "".
os::Status EntryOfStart(std::string target, std::string* entry) {
  entry->clear();
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    *entry = target;
    return os::Status{};
  }
  bool here = false;
  os::Status s = SameFile(slash == 0 ? "/" : target.substr(0, slash), kStartFolder, &here);
  if (s.ok() && here) *entry = target.substr(slash + 1);
  return s;
}

// Finds the database that the symbolic link `name` of the start folder leads to: `*database` is
// its name there where it is one of the start folder's, so that both names take one lock, or
// `name` for a folder elsewhere, which has that one name here. Fails with a line's reason in
// `*refused` where the link leads to no name a database can have.
os::Status DatabaseOfLink(const std::string& name, std::string* database,
                          std::string_view* refused) {
  std::string current = name;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    std::string target;
    std::string entry;
    os::Status s = os::LinkTargetAt(os::WorkingFolder(), current, &target);
    if (s.ok()) s = EntryOfStart(target, &entry);
    if (!s.ok()) return s;
    if (entry.empty()) {
      *database = name;
      return s;
    }
    if (!IsValidName(entry) || IsLockName(entry)) break;
    os::Kind kind;
    os::FileId id;
    s = os::EntryAt(os::WorkingFolder(), entry, &kind, &id);
    if (!s.ok()) return s;
    if (kind == os::Kind::kFolder) {
      *database = entry;
      return s;
    }
    current = entry;
  }
  *refused = kSecondName;
  return os::Status{};
}

}  // namespace

void Database::CreateDB(std::string name) {
  std::string_view problem = NameProblem(name);
  if (!problem.empty()) return ReportFailure(kCreateDatabase, name, problem);
  os::Descriptor start;
  os::Descriptor names;
  LockBudget budget;
  Taken taken = Taken::kByOtherKind;
  std::string lock_file;
  os::Status s = os::OpenFollowedFolderAt(os::WorkingFolder(), kStartFolder, &start);
  if (s.ok()) s = LockNames(&budget, &names);
  if (s.ok()) s = StatLock(names.get());
  if (s.ok()) s = MakeDatabase(start, name, &taken, &lock_file);
  // Held only around the changes of names, so that other machines' wait for it stays short.
  names.Reset(-1);
  if (s.ok()) return Report(kDatabaseCreated, name);
  if (s.IsAlreadyThere() && taken == Taken::kByWantedKind) {
    return ReportFailure(kCreateDatabase, name, kAlreadyExists);
  }
  ReportRefusal(kCreateDatabase, name, s, lock_file);
}

void Database::DropDB(std::string name) {
  std::string_view problem = NameProblem(name);
  if (!problem.empty()) return ReportFailure(kDropDatabase, name, problem);
  // One look answers for a database that is not there, with no lock and no lock file.
  StatementLocks locks;
  os::Kind kind;
  os::Status s = LookUnderNames(&locks.budget, [&name, &kind] {
    return os::KindAt(os::WorkingFolder(), name, &kind, nullptr);
  });
  if (!s.ok()) return ReportRefusal(kDropDatabase, name, s, "");
  if (kind != os::Kind::kFolder) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  // A lock file that another machine's drop removed is looked for again once, from its path;
  // a failed lock holds nothing.
  s = OnceMoreIfStale([&] { return LockDatabase(name, &locks); });
  const std::string& lock_file = locks.database_lock_file;
  if (s.IsMissing()) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  if (!s.ok()) return ReportRefusal(kDropDatabase, name, s, lock_file);
  // A lock that the file system let go of while it was waited for keeps no one out.
  s = StatLock(locks.database_lock.get());
  if (!s.ok()) return ReportFailure(kDropDatabase, name, s, lock_file);
  // A drop that cannot remove the folder's name would only empty it: it is refused first, where
  // the start folder is read-only or this user may not change it. A file system whose answer
  // here is wrong (NFS) still has the removal's own answer below.
  s = os::CheckChangeableAt(os::WorkingFolder(), kStartFolder);
  if (!s.ok()) return ReportFailure(kDropDatabase, name, s, "");
  // A folder that another machine replaced is looked for again from its path, under the same
  // lock, so that no other statement comes between the two tries.
  s = OnceMoreIfStale([&] { return RemoveDatabase(name, &locks); });
  // Another drop got there first.
  if (s.IsMissing()) return ReportFailure(kDropDatabase, name, kDoesNotExist);
  // What was removed is gone by now, so no failure line, which would say nothing changed, and
  // no silence for a stop either, which would say the same.
  if (s.IsLocked()) return ReportError({kCannotRemoveFolder, kLocked});
  if (!s.ok()) return ReportError({kCannotRemoveFolder, Reason(s)});
  Report(kDatabaseDeleted, name);
}

void Database::UseDB(std::string name) {
  std::string_view problem = NameProblem(name);
  if (!problem.empty()) return ReportFailure(kUseDatabase, name, problem);
  os::Kind kind;
  std::string database = name;
  std::string_view refused;
  auto look = [&] {
    os::FileId id;
    os::Status s = os::EntryAt(os::WorkingFolder(), name, &kind, &id);
    // A FIFO, a device or a socket is looked at through the name as a link is.
    if (s.ok() && (kind == os::Kind::kLink || kind == os::Kind::kOther)) {
      s = os::KindAt(os::WorkingFolder(), name, &kind, nullptr);
      if (s.ok() && kind == os::Kind::kFolder) s = DatabaseOfLink(name, &database, &refused);
    }
    return s;
  };
  LockBudget budget;
  os::Status s = LookUnderNames(&budget, look);
  if (!s.ok()) return ReportRefusal(kUseDatabase, name, s, "");
  if (kind != os::Kind::kFolder) return ReportFailure(kUseDatabase, name, kDoesNotExist);
  if (!refused.empty()) return ReportFailure(kUseDatabase, name, refused);
  UseDatabase(database);
  Report(kUsingDatabase, name);
}
