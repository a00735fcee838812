// Taking the lock of a file that is known by its name: a table file, which writers replace by
// renaming over it, or a database's lock file, which a drop moves aside or removes. The file at
// the name is opened and locked, and then the name is looked at again, since a lock on a file
// that lost its name meanwhile keeps no one out: it is let go, and the name tried again.
#ifndef CSVDB_STORAGE_LOCKS_NAMED_LOCK_H_
#define CSVDB_STORAGE_LOCKS_NAMED_LOCK_H_

#include "storage/locks/lock_wait.h"
#include "storage/os/files.h"

// Returns what `attempt` returns once it holds, through `*lock`, the lock of the file its name
// leads to, trying again while `attempt` sets `*again` (the file lost its name); `*lock` is let
// go of before each new try and on failure, so that nothing is held. IsLocked after a thousand
// tries.
template <typename Attempt>
os::Status LockWhileNamed(os::Descriptor* lock, Attempt attempt) {
  constexpr int kAttempts = 1000;
  for (int tries = 0; tries < kAttempts; ++tries) {
    bool again = false;
    os::Status s = attempt(&again);
    if (s.ok() && !again) return s;
    lock->Reset(-1);
    if (!s.ok()) return s;
  }
  return os::Locked();
}

// Takes the exclusive lock of `*lock` as LockWithin does, within `budget`; NFS grants one only to
// a descriptor open for writing, so where the read-only one is refused, `reopen` opens the file
// so into `*lock` and the lock is waited for again. Returns what LockWithin or `reopen` returns.
template <typename Reopen>
os::Status LockForWriting(os::Descriptor* lock, LockBudget* budget, Reopen reopen) {
  os::Status s = LockWithin(lock->get(), budget);
  if (!s.NeedsWritable()) return s;
  s = reopen(lock);
  return s.ok() ? LockWithin(lock->get(), budget) : s;
}

#endif  // CSVDB_STORAGE_LOCKS_NAMED_LOCK_H_
