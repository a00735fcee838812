#include "storage/locks/database_lock.h"

#include "storage/locks/named_lock.h"
#include "storage/locks/names_lock.h"
#include "storage/names/name_digest.h"
#include "storage/names/paths.h"

namespace {

constexpr std::string_view kLockMark = ".csvdb-lock";
// What the lock file of a database is named by where ".NAME.csvdb-lock" would pass the file
// system's limit, before the digest of the name.
constexpr std::string_view kDigestMark = ".csvdb-lock-";

using Open = os::Status (*)(const os::Descriptor&, const std::string&, os::Descriptor*);

// Opens the lock file of `database` with `open` by the name in `*file`, DatabaseLockName or the
// one below, and where the file system refuses that as too long, by one made of the name's
// digest, which `*file` then holds.
os::Status OpenNamed(const std::string& database, Open open, os::Descriptor* lock,
                     std::string* file) {
  os::Status s = open(os::WorkingFolder(), *file, lock);
  if (!s.IsNameTooLong()) return s;
  file->assign(kDigestMark).append(NameDigest(database));
  return open(os::WorkingFolder(), *file, lock);
}

// Returns DatabaseLockName(database), kept from the call before, as each statement in one
// database asks for the same name.
const std::string& KeptLockName(const std::string& database) {
  static std::string kept_for;
  static std::string kept;
  if (kept.empty() || kept_for != database) {
    kept_for = database;
    kept = DatabaseLockName(database);
  }
  return kept;
}

os::Status AsLockFault(const os::Status& s) {
  return IsLockFileFault(s) ? s.WordsOnlyAt(os::Where::kDatabaseLock) : s;
}

// Makes the lock file of the database `database`, made by other means than CREATE DATABASE,
// under the names lock, where the database is there: a statement in a dropped database leaves
// nothing behind. One that another process made first is opened. IsMissing where the database
// is not there; holds nothing where the file system is read-only.
os::Status MakeOnDemand(const std::string& database, LockBudget* budget, os::Descriptor* lock,
                        std::string* file) {
  os::Descriptor names;
  os::Status s = LockNames(budget, &names);
  if (s.IsReadOnly()) return os::Status{};
  if (!s.ok()) return s;
  os::Kind kind;
  s = os::KindAt(os::WorkingFolder(), database, &kind, nullptr);
  if (s.ok() && kind != os::Kind::kFolder) return os::Missing();
  if (s.ok()) s = OpenNamed(database, os::CreateLockFileAt, lock, file);
  if (s.ok()) {
    s = GiveAccessOrRemove(database, *file, lock);
    // Only the making itself tells of a read-only file system.
    if (s.IsReadOnly()) s = s.WordsOnlyAt(os::Where::kDatabaseLock);
  }
  if (s.IsAlreadyThere()) s = OpenNamed(database, os::OpenLockFileAt, lock, file);
  if (s.IsReadOnly()) return os::Status{};
  if (!s.ok()) lock->Reset(-1);
  return AsLockFault(s);
}

// Opens the lock file of the database `database` by the name in `*file`, as OpenNamed does,
// making it where the database has none. IsMissing where the database is not there; holds
// nothing where the file system is read-only. A lock file that may not be opened is looked at
// once more under the names lock, as its maker may not have given it its bits yet.
os::Status OpenLock(const std::string& database, LockBudget* budget, os::Descriptor* lock,
                    std::string* file) {
  os::Status s = OpenNamed(database, os::OpenLockFileAt, lock, file);
  if (s.ok() || !(s.IsMissing() || s.IsForbidden())) return AsLockFault(s);
  if (s.IsForbidden()) {
    os::Descriptor names;
    s = LockNames(budget, &names);
    if (s.ok()) s = OpenNamed(database, os::OpenLockFileAt, lock, file);
    if (!s.IsMissing()) return AsLockFault(s);
  }
  return MakeOnDemand(database, budget, lock, file);
}

// Puts in `*kind` and `*id` what the open lock file `lock` is; a folder or a FIFO that stood at
// its name is no lock file, which fails as the database lock's fault.
os::Status StatLockFile(const os::Descriptor& lock, os::Kind* kind, os::FileId* id) {
  os::Status s = os::KindAndId(lock.get(), kind, id);
  if (s.ok() && *kind == os::Kind::kFolder) {
    return os::FolderError().WordsOnlyAt(os::Where::kDatabaseLock);
  }
  if (s.ok() && *kind != os::Kind::kRegular) {
    return os::InvalidArgument().WordsOnlyAt(os::Where::kDatabaseLock);
  }
  return s;
}

// Tells whether the locked file is still the one its name `file` holds: a drop removes it only
// once it is done. The link count cannot tell, since NFS keeps a removed open file under another
// name. A folder or a FIFO that stands at the name is no lock file.
os::Status StillNamed(const os::Descriptor& lock, const std::string& file, bool* named) {
  os::Kind locked_kind;
  os::FileId locked_id;
  os::Kind kind = os::Kind::kMissing;
  os::FileId id;
  os::Status s = StatLockFile(lock, &locked_kind, &locked_id);
  if (s.ok()) s = os::EntryAt(os::WorkingFolder(), file, &kind, &id);
  *named = s.ok() && kind != os::Kind::kMissing && id == locked_id;
  return s.IsStale() ? os::Status{} : s;
}

}  // namespace

std::string DatabaseLockName(std::string_view name) {
  std::string file = ".";
  return file.append(name).append(kLockMark);
}

bool IsLockName(std::string_view name) {
  return name.starts_with('.') && name.find(kLockMark) != std::string_view::npos;
}

os::Status MakeDatabaseLock(const std::string& name, std::string* file) {
  os::Descriptor lock;
  *file = DatabaseLockName(name);
  os::Status s = OpenNamed(name, os::CreateLockFileAt, &lock, file);
  // One left beside no database stays: whoever holds it may be about to enter the new folder,
  // which it must keep others out of.
  if (s.IsAlreadyThere()) {
    os::Kind kind;
    os::FileId id;
    s = OpenNamed(name, os::OpenLockFileAt, &lock, file);
    if (s.ok()) s = StatLockFile(lock, &kind, &id);
    if (!s.ok()) return AsLockFault(s);
  }
  if (s.ok()) s = lock.Close();
  return AsLockFault(s);
}

os::Status LockDatabaseInUse(const std::string& database, StatementLocks* locks) {
  if (database.empty()) return os::Status{};
  locks->database_lock_file = KeptLockName(database);
  os::Descriptor* lock = &locks->database_lock;
  auto attempt = [&](bool* removed) {
    os::Status s = OpenLock(database, &locks->budget, lock, &locks->database_lock_file);
    // The statement finds the database gone when it opens its folder.
    if (s.IsMissing() && !s.IsStale()) return os::Status{};
    if (!s.ok() || lock->get() < 0) return s;
    bool named = false;
    s = LockSharedWithin(lock->get(), &locks->budget);
    if (s.ok()) s = StillNamed(*lock, locks->database_lock_file, &named);
    *removed = !named;
    return s;
  };
  return LockWhileNamed(lock, attempt);
}

os::Status LockDatabase(const std::string& name, StatementLocks* locks) {
  auto writable = [locks](os::Descriptor* fd) {
    return AsLockFault(
        os::OpenWritableLockFileAt(os::WorkingFolder(), locks->database_lock_file, fd));
  };
  locks->database_lock_file = DatabaseLockName(name);
  os::Descriptor* lock = &locks->database_lock;
  auto attempt = [&](bool* removed) {
    bool named = false;
    os::Status s = OpenLock(name, &locks->budget, lock, &locks->database_lock_file);
    if (!s.ok()) return s;
    // A drop that no lock keeps others out of could leave them a database half emptied.
    if (lock->get() < 0) return os::ReadOnly();
    s = LockForWriting(lock, &locks->budget, writable);
    if (s.ok()) s = StillNamed(*lock, locks->database_lock_file, &named);
    *removed = !named;
    return s;
  };
  return LockWhileNamed(lock, attempt);
}
