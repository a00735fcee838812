#include "storage/database_lock.h"

#include "storage/paths.h"

namespace {

constexpr std::string_view kShortLockName = ".csvdb-lock";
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

// Opens the lock file of the database in use, `*file`; one is made only while the database is
// there, so that a statement in a dropped database leaves nothing behind (but for one that
// makes it in the instant a drop ends: an empty file the next drop takes and removes). Holds
// nothing where there is none to be had: no database, or a lock file that may not be opened or
// made. Only the opens say that; any other failure, the look at the folder's among them, is the
// statement's.
disk::Status OpenInUse(const std::string& database, disk::Descriptor* lock, std::string* file) {
  disk::Status s = OpenNamed(database, disk::OpenLockFile, lock, file);
  if (s.IsUnwritable()) return disk::Status{};
  if (!s.IsMissing()) return s;
  disk::Kind kind;
  s = disk::KindOf(FromStart(program_path), &kind);
  if (!s.ok() || kind != disk::Kind::kFolder) return s;
  s = OpenNamed(database, disk::CreateLockFile, lock, file);
  return s.IsUnwritable() ? disk::Status{} : s;
}

// Takes the exclusive lock; NFS grants one only to a descriptor open for writing.
disk::Status LockExclusive(const std::string& file, LockBudget* budget, disk::Descriptor* lock) {
  disk::Status s = LockWithin(lock->get(), budget);
  if (!s.NeedsWritable()) return s;
  s = disk::OpenWritableLockFile(file, lock);
  if (s.ok()) s = LockWithin(lock->get(), budget);
  return s;
}

// Tells whether the locked file is still the one its name `file` holds: a drop removes it only
// once it is done. The link count cannot tell, since NFS keeps a removed file that is still open
// under another name.
disk::Status StillNamed(const disk::Descriptor& lock, const std::string& file, bool* named) {
  disk::FileInfo info;
  disk::Kind kind = disk::Kind::kMissing;
  disk::FileId id;
  disk::Status s = disk::Stat(lock.get(), &info);
  if (s.ok()) s = disk::EntryAt(file, &kind, &id);
  *named = s.ok() && kind != disk::Kind::kMissing && id == info.id;
  return s.IsStale() ? disk::Status{} : s;
}

}  // namespace

std::string DatabaseLockName(std::string_view name) {
  std::string file = ".";
  return file.append(name).append(".csvdb-lock");
}

disk::Status LockDatabaseInUse(LockBudget* budget, disk::Descriptor* lock) {
  std::string database = DatabaseInUse();
  if (database.empty()) return disk::Status{};
  for (int attempt = 0; attempt < kRemovedAttempts; ++attempt) {
    bool named = false;
    std::string file;
    disk::Status s = OpenInUse(database, lock, &file);
    if (s.ok() && lock->get() < 0) return s;
    if (s.ok()) s = LockSharedWithin(lock->get(), budget);
    if (s.ok()) s = StillNamed(*lock, file, &named);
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
    disk::Status s = OpenNamed(name, disk::CreateLockFile, lock, file);
    if (s.ok()) s = LockExclusive(*file, budget, lock);
    if (s.ok()) s = StillNamed(*lock, *file, &named);
    if (s.ok() && named) return s;
    lock->Reset(-1);
    if (!s.ok()) return s;
  }
  return disk::Locked();
}
