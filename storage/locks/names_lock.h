// The start folder's names lock: an exclusive flock on the empty file ".csvdb-lock-names" in the
// start folder, held around every making, renaming and removing of a name there that csvdb does
// for a database (its folder, its lock file), so that no two processes, on any machines, make or
// remove one name at once, and shared around a look at a database's folder that may meet one:
// some network file systems are left disagreeing with themselves when two clients do. Held
// briefly, and last: nothing is waited for while it is held.
#ifndef CSVDB_STORAGE_LOCKS_NAMES_LOCK_H_
#define CSVDB_STORAGE_LOCKS_NAMES_LOCK_H_

#include <string_view>

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// The name of the start folder's names lock file.
inline constexpr std::string_view kNamesLockName = ".csvdb-lock-names";

// Holds the names lock in `*lock`, waiting within `budget`, making its file where there is none
// (it then gets the start folder's read and write bits). Fails as LockWithin does, and with
// where() kNamesLock when its file cannot be opened or made, but for IsReadOnly, and with
// IsInterrupted when a stop came while its file could not be opened; on failure nothing is held.
os::Status LockNames(LockBudget* budget, os::Descriptor* lock);

// Holds the names lock shared in `*lock`, waiting within `budget`; makes no lock file, and holds
// nothing where there is none or it cannot be opened. Fails as LockWithin does.
os::Status LockNamesShared(LockBudget* budget, os::Descriptor* lock);

// Runs `look`, a look at a database's name in the start folder, with the names lock held shared
// (LockNamesShared), so that no other machine makes or removes that name meanwhile: a GlusterFS
// replica volume is left disagreeing with itself on a folder one client looks up as another
// makes or removes it. Returns what `look` returns, or the failure to lock.
template <typename Look>
os::Status LookUnderNames(LockBudget* budget, Look look) {
  os::Descriptor names;
  os::Status s = LockNamesShared(budget, &names);
  return s.ok() ? look() : s;
}

// Gives the lock file `file` just made, open as `lock`, the read and write bits of the folder
// `folder`, and its group where this process may, whatever the umask or a default ACL made of
// them, so that whoever may change the folder may take both locks on it. On failure the file is
// removed again.
os::Status GiveAccessOrRemove(const std::string& folder, const std::string& file,
                              os::Descriptor* lock);

// Tells whether a failure to open or make a lock file lies in the file itself (what stands at its
// name, who may open it) or in the room for it, rather than in the file system's reach.
bool IsLockFileFault(const os::Status& s);

#endif  // CSVDB_STORAGE_LOCKS_NAMES_LOCK_H_
