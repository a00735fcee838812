#include "storage/locks/names_lock.h"

#include <string>

#include "storage/names/paths.h"
#include "storage/os/stop_request.h"

namespace {

// Read and write for the owner, the group and the others: what a lock file may give of the
// folder's bits.
constexpr mode_t kReadWriteBits = 0666;

// Looks at a names lock file that may not be opened: the loser of a race to make it opens the
// winner's, which may not have its bits yet.
constexpr int kForbiddenLooks = 5;
// Makes tried while another process removes the file by hand as it is made.
constexpr int kMakeAttempts = 10;

// The names lock file's name as the layer takes it, made once: it is too long for a string to
// hold without an allocation, and every statement that changes or looks at a name opens it.
const std::string& NamesLockFile() {
  static const std::string file(kNamesLockName);
  return file;
}

// Opens the names lock file for writing, which NFS wants for an exclusive lock, making it where
// there is none; a process that may only read it locks it read-only, which a local file system
// allows, so that what it cannot do is told by the name it cannot make.
os::Status OpenNamesLock(LockBudget* budget, os::Descriptor* lock) {
  const std::string& file = NamesLockFile();
  os::Status s;
  int looks = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    s = os::OpenWritableLockFileAt(os::WorkingFolder(), file, lock);
    if (s.IsForbidden()) s = os::OpenLockFileAt(os::WorkingFolder(), file, lock);
    while (s.IsForbidden() && ++looks < kForbiddenLooks && budget->PausedForRetry()) {
      s = os::OpenLockFileAt(os::WorkingFolder(), file, lock);
    }
    // A stop ends the looks as it ends a wait: the statement is not answered.
    if (s.IsForbidden() && os::StopRequested()) return os::Interrupted();
    if (!s.IsMissing()) return s;
    s = os::CreateLockFileAt(os::WorkingFolder(), file, lock);
    if (s.ok()) {
      s = GiveAccessOrRemove(kStartFolder, file, lock);
      // Only the making itself tells of a read-only file system.
      if (s.IsReadOnly()) s = s.WordsOnlyAt(os::Where::kNamesLock);
    }
    if (!s.IsAlreadyThere()) return s;
  }
  return s;
}

// Gives the lock file `lock` the read and write bits of the folder `folder`, and its group.
os::Status GiveAccess(const std::string& folder, const os::Descriptor& lock) {
  os::FileInfo info;
  os::Status s = os::InfoAt(os::WorkingFolder(), folder, &info);
  if (s.ok() && info.kind == os::Kind::kMissing) s = os::Missing();
  if (!s.ok()) return s;
  os::FileInfo own;
  s = os::Stat(lock.get(), &own);
  if (!s.ok()) return s;
  if (own.group != info.group) {
    s = os::SetOwner(lock.get(), static_cast<uid_t>(-1), info.group);
    // A group this process is no member of stays the process's own.
    if (!s.ok() && !s.IsNotPermitted()) return s;
  }
  const mode_t wanted = info.permissions & kReadWriteBits;
  if (own.permissions == wanted) return os::Status{};
  s = os::SetPermissions(lock.get(), wanted);
  // A file system that refuses chmod leaves the bits the file was made with, which still do
  // where every user who may read the folder may read the file, and so take its lock.
  constexpr mode_t kReadBits = 0444;
  if (s.IsNotPermitted() && (own.permissions & wanted & kReadBits) == (wanted & kReadBits)) {
    return os::Status{};
  }
  return s;
}

}  // namespace

os::Status GiveAccessOrRemove(const std::string& folder, const std::string& file,
                              os::Descriptor* lock) {
  os::Status s = GiveAccess(folder, *lock);
  if (s.ok()) return s;
  lock->Reset(-1);
  (void)os::RemoveFileAt(os::WorkingFolder(), file);
  return s;
}

bool IsLockFileFault(const os::Status& s) {
  return s.IsUnreadable() || s.IsNoSpace() || s.IsFolder() || s.IsNameTooLong();
}

os::Status LockNames(LockBudget* budget, os::Descriptor* lock) {
  os::Status s = OpenNamesLock(budget, lock);
  if (s.ok()) {
    s = LockWithin(lock->get(), budget);
    if (s.IsReadOnly()) s = s.WordsOnlyAt(os::Where::kNamesLock);
  }
  if (s.ok()) return s;
  lock->Reset(-1);
  return IsLockFileFault(s) ? s.WordsOnlyAt(os::Where::kNamesLock) : s;
}

os::Status LockNamesShared(LockBudget* budget, os::Descriptor* lock) {
  os::Status s = os::OpenLockFileAt(os::WorkingFolder(), NamesLockFile(), lock);
  // No lock file means no name made under it yet, and one that cannot be opened stops the
  // changes of names, which report it, not the looks.
  if (s.IsMissing() || IsLockFileFault(s)) return os::Status{};
  if (s.ok()) s = LockSharedWithin(lock->get(), budget);
  if (!s.ok()) lock->Reset(-1);
  return s;
}
