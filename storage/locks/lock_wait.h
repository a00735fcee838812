// Waiting for a lock that another process holds. All the waits of one statement, with every
// retry, share one budget, so that no statement waits for locks more than 10 seconds in all.
#ifndef CSVDB_STORAGE_LOCKS_LOCK_WAIT_H_
#define CSVDB_STORAGE_LOCKS_LOCK_WAIT_H_

#include <chrono>

#include "storage/os/files.h"

// The time one statement may still spend waiting for locks. Only the pauses between tries
// count: a file-system call that a slow network holds is not a wait for a lock.
class LockBudget {
 public:
  // Pauses before the next try, each pause longer than the last up to a bound, and tells whether
  // to try again: false, without pausing, once the budget is spent or a stop was requested.
  bool PausedForRetry();

 private:
  std::chrono::steady_clock::duration spent_{};
  std::chrono::milliseconds pause_{1};
};

// Takes the exclusive lock of the open `fd`, pausing while another process holds it. Fails with
// IsLocked once `budget` is spent and with IsInterrupted when a stop signal came; a free lock
// costs one call.
os::Status LockWithin(int fd, LockBudget* budget);

// As LockWithin, for the shared lock, which any number of processes may hold at once.
os::Status LockSharedWithin(int fd, LockBudget* budget);

// Fstats `fd`, the descriptor a lock is held through, before a change that the lock guards: fails
// where the file system let go of the lock meanwhile and of the descriptor with it, as GlusterFS
// does of a client cut off for long (EBADFD). Nothing more: a lock that a file system drops
// silently passes. Success for no lock, `fd` -1.
os::Status StatLock(int fd);

// Tells whether `s` is a wait that a stop signal ended, which a statement does not answer, as
// csvdb ends next; an interrupted call with no stop asked is a failure like any other.
bool EndedByStop(const os::Status& s);

#endif  // CSVDB_STORAGE_LOCKS_LOCK_WAIT_H_
