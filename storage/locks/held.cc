/*
 * Locks the database in use, then opens its folder, so that the lock outlasts the descriptors it
 * covers.
 */
#include "storage/locks/held.h"

#include "storage/locks/database_lock.h"
#include "storage/names/paths.h"

void Held::Release() {
  table.Reset(-1);
  folder.Reset(-1);
  database_lock.Reset(-1);
}

os::Status EnterDatabaseInUse(Held* held) {
  const std::string database = DatabaseInUse();
  os::Status s =
      LockDatabaseInUse(database, &held->budget, &held->database_lock, &held->database_lock_file);
  // Where this fails, the lock stays in `*held` until Release.
  if (s.ok()) s = os::OpenFolder(database.empty() ? kStartFolder : database, &held->folder);
  return s;
}
