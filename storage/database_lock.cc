#include "storage/database_lock.h"

#include "storage/names_lock.h"
#include "storage/paths.h"

namespace {

constexpr std::string_view kShortLockName = ".csvdb-lock";
constexpr std::string_view kLockMark = ".csvdb-lock";
// Each new attempt means that a drop removed the lock file between its open and its lock.
constexpr int kRemovedAttempts = 1000;

using Open = disk::Status (*)(const std::string&, disk::Descriptor*);

// Opens the lock file of `database` with `open`; `*file` is its name.
disk::Status OpenNamed(const std::string& database, Open open, disk::Descriptor* lock,
                       std::string* file) {
  *file = DatabaseLockName(database);
  disk::Status s = open(*file, lock);
  if (!s.IsNameTooLong()) return s;
  *file = kShortLockName;
  return open(*file, lock);
}

disk::Status AsLockFault(const disk::Status& s) {
  return IsLockFileFault(s) ? s.OfDatabaseLock() : s;
}

// Makes the lock file of the database `database`, which was made by other means than CREATE
// DATABASE, under the names lock; one that another process made meanwhile is opened. Holds
// nothing where the file system is read-only.
disk::Status MakeOnDemand(const std::string& database, LockBudget* budget, disk::Descriptor* lock,
                          std::string* file) {
  disk::Descriptor names;
  disk::Status s = LockNames(budget, &names);
  if (s.IsReadOnly()) return disk::Status{};
  if (!s.ok()) return s;
  s = OpenNamed(database, disk::CreateLockFile, lock, file);
  if (s.ok()) {
    s = GiveAccessOf(database, *file, lock);
    // Only the making itself tells of a read-only file system.
    if (s.IsReadOnly()) s = s.OfDatabaseLock();
  }
  if (s.IsAlreadyThere()) s = OpenNamed(database, disk::OpenLockFile, lock, file);
  if (s.IsReadOnly()) return disk::Status{};
  if (!s.ok()) lock->Reset(-1);
  return AsLockFault(s);
}

// Opens the lock file of the database `database`, `*file`; one is made only while the database
// is there, so that a statement in a dropped database leaves nothing behind (but for one that
// makes it in the instant a drop ends: an empty file the next drop takes and removes). IsMissing
// where the database is not there; holds nothing where the file system is read-only. A lock file
// that may not be opened is looked at once more under the names lock, as its maker may not have
// given it its bits yet.
disk::Status OpenLock(const std::string& database, LockBudget* budget, disk::Descriptor* lock,
                      std::string* file) {
  disk::Status s = OpenNamed(database, disk::OpenLockFile, lock, file);
  if (s.ok() || !(s.IsMissing() || s.IsForbidden())) return AsLockFault(s);
  if (s.IsForbidden()) {
    disk::Descriptor names;
    s = LockNames(budget, &names);
    if (s.ok()) s = OpenNamed(database, disk::OpenLockFile, lock, file);
    if (!s.IsMissing()) return AsLockFault(s);
  }
  disk::Kind kind;
  s = LookUnderNames(budget, [&database, &kind] { return disk::KindOf(database, &kind); });
  if (s.ok() && kind != disk::Kind::kFolder) return disk::Missing();
  return s.ok() ? MakeOnDemand(database, budget, lock, file) : s;
}

// Takes the exclusive lock; NFS grants one only to a descriptor open for writing.
disk::Status LockExclusive(const std::string& file, LockBudget* budget, disk::Descriptor* lock) {
  disk::Status s = LockWithin(lock->get(), budget);
  if (!s.NeedsWritable()) return s;
  s = disk::OpenWritableLockFile(file, lock);
  if (s.ok()) s = LockWithin(lock->get(), budget);
  return AsLockFault(s);
}

// Tells whether the locked file is still the one its name `file` holds: a drop removes it only
// once it is done. The link count cannot tell, since NFS keeps a removed open file under another
// name. A folder or a FIFO that stands at the name is no lock file.
disk::Status StillNamed(const disk::Descriptor& lock, const std::string& file, bool* named) {
  disk::FileInfo info;
  disk::Kind kind = disk::Kind::kMissing;
  disk::FileId id;
  disk::Status s = disk::Stat(lock.get(), &info);
  if (s.ok() && info.kind == disk::Kind::kFolder) return disk::FolderError().OfDatabaseLock();
  if (s.ok() && info.kind != disk::Kind::kRegular) return disk::NotAFile().OfDatabaseLock();
  if (s.ok()) s = disk::EntryAt(file, &kind, &id);
  *named = s.ok() && kind != disk::Kind::kMissing && id == info.id;
  return s.IsStale() ? disk::Status{} : s;
}

}  // namespace

std::string DatabaseLockName(std::string_view name) {
  std::string file = ".";
  return file.append(name).append(kLockMark);
}

bool IsLockName(std::string_view name) {
  return name.starts_with('.') && name.find(kLockMark) != std::string_view::npos;
}

disk::Status MakeDatabaseLock(const disk::Descriptor& start, const std::string& name,
                              std::string* file) {
  disk::Descriptor lock;
  disk::Status s = OpenNamed(name, disk::CreateLockFile, &lock, file);
  if (s.IsAlreadyThere()) {
    // Whoever holds the file left behind takes the new one once it finds the old one unnamed.
    s = disk::RemoveFileAt(start, *file);
    if (s.ok()) s = OpenNamed(name, disk::CreateLockFile, &lock, file);
  }
  if (s.ok()) s = lock.Close();
  return AsLockFault(s);
}

disk::Status LockDatabaseInUse(LockBudget* budget, disk::Descriptor* lock, std::string* file) {
  std::string database = DatabaseInUse();
  if (database.empty()) return disk::Status{};
  for (int attempt = 0; attempt < kRemovedAttempts; ++attempt) {
    bool named = false;
    disk::Status s = OpenLock(database, budget, lock, file);
    // The statement finds the database gone when it opens its folder.
    if (s.IsMissing() && !s.IsStale()) return disk::Status{};
    if (s.ok() && lock->get() < 0) return s;
    if (s.ok()) s = LockSharedWithin(lock->get(), budget);
    if (s.ok()) s = StillNamed(*lock, *file, &named);
    if (s.ok() && named) return s;
    lock->Reset(-1);
    if (!s.ok()) return s;
  }
  return disk::Locked();
}

disk::Status LockDatabase(const std::string& name, LockBudget* budget, disk::Descriptor* lock,
                          std::string* file) {
  for (int attempt = 0; attempt < kRemovedAttempts; ++attempt) {
    bool named = false;
    disk::Status s = OpenLock(name, budget, lock, file);
    if (s.ok() && lock->get() < 0) return disk::ReadOnly();
    if (s.ok()) s = LockExclusive(*file, budget, lock);
    if (s.ok()) s = StillNamed(*lock, *file, &named);
    if (s.ok() && named) return s;
    lock->Reset(-1);
    if (!s.ok()) return s;
  }
  return disk::Locked();
}
