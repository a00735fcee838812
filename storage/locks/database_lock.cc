#include "storage/locks/database_lock.h"

#include <utility>

#include "storage/locks/named_lock.h"
#include "storage/locks/names_lock.h"
#include "storage/names/paths.h"

namespace {

constexpr std::string_view kShortLockName = ".csvdb-lock";
constexpr std::string_view kLockMark = ".csvdb-lock";
// What a drop's new lock file is named by, after the lock file's name, until it takes its place.
constexpr const char* kNextMark = "-next";

using Open = os::Status (*)(const std::string&, os::Descriptor*);

// Opens the lock file of `database` with `open`; `*file` is its name.
os::Status OpenNamed(const std::string& database, Open open, os::Descriptor* lock,
                     std::string* file) {
  *file = DatabaseLockName(database);
  os::Status s = open(*file, lock);
  if (!s.IsNameTooLong()) return s;
  *file = kShortLockName;
  return open(*file, lock);
}

os::Status AsLockFault(const os::Status& s) { return IsLockFileFault(s) ? s.OfDatabaseLock() : s; }

// Makes the lock file of the database `database`, which was made by other means than CREATE
// DATABASE, under the names lock; one that another process made meanwhile is opened. Holds
// nothing where the file system is read-only.
os::Status MakeOnDemand(const std::string& database, LockBudget* budget, os::Descriptor* lock,
                        std::string* file) {
  os::Descriptor names;
  os::Status s = LockNames(budget, &names);
  if (s.IsReadOnly()) return os::Status{};
  if (!s.ok()) return s;
  s = OpenNamed(database, os::CreateLockFile, lock, file);
  if (s.ok()) {
    s = GiveAccessOf(database, *file, lock);
    // Only the making itself tells of a read-only file system.
    if (s.IsReadOnly()) s = s.OfDatabaseLock();
  }
  if (s.IsAlreadyThere()) s = OpenNamed(database, os::OpenLockFile, lock, file);
  if (s.IsReadOnly()) return os::Status{};
  if (!s.ok()) lock->Reset(-1);
  return AsLockFault(s);
}

// Opens the lock file of the database `database`, `*file`; one is made only while the database
// is there, so that a statement in a dropped database leaves nothing behind (but for one that
// makes it in the instant a drop ends: an empty file the next drop takes and removes). IsMissing
// where the database is not there; holds nothing where the file system is read-only. A lock file
// that may not be opened is looked at once more under the names lock, as its maker may not have
// given it its bits yet.
os::Status OpenLock(const std::string& database, LockBudget* budget, os::Descriptor* lock,
                    std::string* file) {
  os::Status s = OpenNamed(database, os::OpenLockFile, lock, file);
  if (s.ok() || !(s.IsMissing() || s.IsForbidden())) return AsLockFault(s);
  if (s.IsForbidden()) {
    os::Descriptor names;
    s = LockNames(budget, &names);
    if (s.ok()) s = OpenNamed(database, os::OpenLockFile, lock, file);
    if (!s.IsMissing()) return AsLockFault(s);
  }
  os::Kind kind;
  s = LookUnderNames(budget, [&database, &kind] { return os::KindOf(database, &kind); });
  if (s.ok() && kind != os::Kind::kFolder) return os::Missing();
  return s.ok() ? MakeOnDemand(database, budget, lock, file) : s;
}

// Tells whether the locked file is still the one its name `file` holds: a drop removes it only
// once it is done. The link count cannot tell, since NFS keeps a removed open file under another
// name. A folder or a FIFO that stands at the name is no lock file.
os::Status StillNamed(const os::Descriptor& lock, const std::string& file, bool* named) {
  os::FileInfo info;
  os::Kind kind = os::Kind::kMissing;
  os::FileId id;
  os::Status s = os::Stat(lock.get(), &info);
  if (s.ok() && info.kind == os::Kind::kFolder) return os::FolderError().OfDatabaseLock();
  if (s.ok() && info.kind != os::Kind::kRegular) return os::NotAFile().OfDatabaseLock();
  if (s.ok()) s = os::EntryAt(file, &kind, &id);
  *named = s.ok() && kind != os::Kind::kMissing && id == info.id;
  return s.IsStale() ? os::Status{} : s;
}

// Returns what opens the lock file `file` for writing, which NFS wants for an exclusive lock.
auto ForWriting(const std::string& file) {
  return [&file](os::Descriptor* lock) { return os::OpenWritableLockFile(file, lock); };
}

// Takes the exclusive lock of `*lock`, the lock file `file`, if it is free, in one try; a file
// that cannot be opened for writing where NFS wants that is a fault of the lock file.
os::Status TryExclusive(const std::string& file, os::Descriptor* lock) {
  auto writable = [&file](os::Descriptor* fd) {
    return AsLockFault(os::OpenWritableLockFile(file, fd));
  };
  return LockForWriting(lock, os::TryLock, writable);
}

std::string EarlierName(const std::string& file, size_t number) {
  return file + "-" + std::to_string(number);
}

// Tells whether `fd` is open on one of the files `hold` holds already.
os::Status HeldAlready(const DatabaseHold& hold, int fd, bool* held) {
  os::FileInfo info;
  os::Status s = os::Stat(fd, &info);
  os::FileInfo own;
  if (s.ok()) s = os::Stat(hold.lock.get(), &own);
  *held = s.ok() && own.id == info.id;
  for (const os::Descriptor& each : hold.held) {
    os::FileInfo other;
    if (s.ok()) s = os::Stat(each.get(), &other);
    *held = *held || (s.ok() && other.id == info.id);
  }
  return s;
}

// Holds the exclusive lock of every earlier lock file there is: those that drops which claimed
// their turn moved aside, whose holders may still be in the database. They are numbered from 1
// with no gap, so the first name missing ends them.
os::Status LockEarlier(LockBudget* budget, DatabaseHold* hold) {
  for (size_t number = 1;; ++number) {
    std::string name = EarlierName(hold->file, number);
    os::Descriptor earlier;
    os::Status s = os::OpenWritableLockFile(name, &earlier);
    if (s.IsMissing()) return os::Status{};
    bool held = false;
    if (s.ok()) s = HeldAlready(*hold, earlier.get(), &held);
    if (s.ok() && !held) s = LockWithin(earlier.get(), budget);
    if (!s.ok()) return AsLockFault(s);
    if (held) continue;
    hold->earlier.push_back(name);
    hold->held.push_back(std::move(earlier));
  }
}

// Claims the drop's turn on the lock file `hold->file`, open and held by others as `hold->lock`:
// under the names lock, the file moves to the first earlier name that is free and a new lock
// file, held exclusive, takes its place, so that every statement after this one waits behind
// it; then it waits for the holders of the file it moved. Where the name holds another file by
// now, nothing is claimed and the caller finds it so.
os::Status ClaimTurn(const std::string& database, LockBudget* budget, DatabaseHold* hold) {
  os::Descriptor turn;
  std::string earlier;
  {
    os::Descriptor names;
    bool named = false;
    os::Status s = LockNames(budget, &names);
    if (s.ok()) s = StillNamed(hold->lock, hold->file, &named);
    if (!s.ok() || !named) return s;
    os::Kind kind = os::Kind::kFolder;
    for (size_t number = 1; s.ok() && kind != os::Kind::kMissing; ++number) {
      earlier = EarlierName(hold->file, number);
      os::FileId id;
      s = os::EntryAt(earlier, &kind, &id);
    }
    // The new file is locked before it has the name, so that no statement of another machine
    // takes it first.
    const std::string next = hold->file + kNextMark;
    if (s.ok()) s = os::CreateLockFile(next, &turn);
    if (s.IsAlreadyThere()) {
      // Left by a drop that ended between its making and its move, under the names lock.
      s = os::RemoveLockFile(next);
      if (s.ok()) s = os::CreateLockFile(next, &turn);
    }
    if (s.ok()) s = GiveAccessOf(database, next, &turn);
    if (s.ok()) s = os::TryLock(turn.get());
    if (s.ok()) s = os::RenameLockFile(hold->file, earlier);
    if (s.ok()) s = os::RenameLockFile(next, hold->file);
    if (!s.ok()) {
      turn.Reset(-1);
      (void)os::RemoveLockFile(next);
      return AsLockFault(s);
    }
  }
  os::Descriptor old = std::move(hold->lock);
  hold->lock = std::move(turn);
  auto within = [budget](int fd) { return LockWithin(fd, budget); };
  os::Status s = LockForWriting(&old, within, ForWriting(earlier));
  if (!s.ok()) return AsLockFault(s);
  hold->earlier.push_back(earlier);
  hold->held.push_back(std::move(old));
  return s;
}

// Takes the exclusive lock of `hold->lock`, which another process holds: where only statements
// hold it, shared, the drop claims its turn; where another drop holds it, which drops the
// database or gives up, this one waits behind it.
os::Status WaitOrClaimTurn(const std::string& database, LockBudget* budget, DatabaseHold* hold) {
  os::Status s = os::TryLockShared(hold->lock.get());
  if (s.IsLocked()) return AsLockFault(LockWithin(hold->lock.get(), budget));
  if (s.ok()) s = os::Unlock(hold->lock.get());
  return s.ok() ? ClaimTurn(database, budget, hold) : AsLockFault(s);
}

// Lets go of every lock that `hold` holds.
void LetGo(LockBudget* budget, DatabaseHold* hold) {
  hold->lock.Reset(-1);
  if (!hold->earlier.empty()) {
    // Another drop finished while this one claimed its turn, and holds no one but this one in
    // the files it moved aside.
    os::Descriptor names;
    if (LockNames(budget, &names).ok()) RemoveEarlierLocks(*hold);
  }
  hold->earlier.clear();
  hold->held.clear();
}

}  // namespace

std::string DatabaseLockName(std::string_view name) {
  std::string file = ".";
  return file.append(name).append(kLockMark);
}

bool IsLockName(std::string_view name) {
  return name.starts_with('.') && name.find(kLockMark) != std::string_view::npos;
}

os::Status MakeDatabaseLock(const os::Descriptor& start, const std::string& name,
                            std::string* file) {
  os::Descriptor lock;
  os::Status s = OpenNamed(name, os::CreateLockFile, &lock, file);
  if (s.IsAlreadyThere()) {
    // Whoever holds the file left behind takes the new one once it finds the old one unnamed.
    s = os::RemoveFileAt(start, *file);
    if (s.ok()) s = OpenNamed(name, os::CreateLockFile, &lock, file);
  }
  if (s.ok()) s = lock.Close();
  return AsLockFault(s);
}

os::Status LockDatabaseInUse(const std::string& database, LockBudget* budget, os::Descriptor* lock,
                             std::string* file) {
  if (database.empty()) return os::Status{};
  auto attempt = [&](bool* removed) {
    os::Status s = OpenLock(database, budget, lock, file);
    // The statement finds the database gone when it opens its folder.
    if (s.IsMissing() && !s.IsStale()) return os::Status{};
    if (!s.ok() || lock->get() < 0) return s;
    bool named = false;
    s = LockSharedWithin(lock->get(), budget);
    if (s.ok()) s = StillNamed(*lock, *file, &named);
    *removed = !named;
    return s;
  };
  return LockWhileNamed(attempt, [lock] { lock->Reset(-1); });
}

os::Status LockDatabase(const std::string& name, LockBudget* budget, DatabaseHold* hold) {
  auto attempt = [&](bool* removed) {
    bool named = false;
    os::Status s = OpenLock(name, budget, &hold->lock, &hold->file);
    // Locked here is a budget spent before any lock file was open, not a drop to wait behind.
    if (!s.ok()) return s;
    if (hold->lock.get() < 0) return os::ReadOnly();
    s = TryExclusive(hold->file, &hold->lock);
    if (s.IsLocked()) s = WaitOrClaimTurn(name, budget, hold);
    if (s.ok()) s = StillNamed(hold->lock, hold->file, &named);
    if (s.ok() && named) s = LockEarlier(budget, hold);
    *removed = !named;
    return s;
  };
  return LockWhileNamed(attempt, [budget, hold] { LetGo(budget, hold); });
}

void RemoveEarlierLocks(const DatabaseHold& hold) {
  // What stays is an empty file beside no database, which the next drop of its name removes.
  for (const std::string& earlier : hold.earlier) (void)os::RemoveLockFile(earlier);
}
