/*
 * Enters a statement's database by locking it before opening its folder, so that no drop comes in
 * between.
 */
#include "storage/locks/statement_locks.h"

#include "storage/locks/database_lock.h"
#include "storage/names/paths.h"

void StatementLocks::Release() {
  table.Reset(-1);
  folder.Reset(-1);
  database_lock.Reset(-1);
}

os::Status EnterDatabaseInUse(StatementLocks* locks) {
  const std::string& database = DatabaseInUse();
  os::Status s = LockDatabaseInUse(database, locks);
  // Where the folder does not open, the lock stays in `*locks` until Release.
  if (s.ok())
    s = os::OpenFollowedFolderAt(os::WorkingFolder(), database.empty() ? kStartFolder : database,
                                 &locks->folder);
  return s;
}
