#include "storage/locks/held.h"

#include "storage/locks/database_lock.h"
#include "storage/names/paths.h"

void Held::Release() {
  table.Reset(-1);
  folder.Reset(-1);
  database_lock.Reset(-1);
}

disk::Status EnterDatabaseInUse(Held* held) {
  disk::Status s =
      LockDatabaseInUse(&held->budget, &held->database_lock, &held->database_lock_file);
  if (s.ok()) s = disk::OpenFolder(FromStart(program_path), &held->folder);
  return s;
}

disk::Status OnceMoreIfStale(Held* held, const std::function<disk::Status()>& run) {
  disk::Status s = run();
  if (!s.IsStale()) return s;
  held->Release();
  s = run();
  // Met again, what another machine removed is missing, as it would be on any file system.
  return s.IsStale() ? disk::Missing() : s;
}

disk::Status InDatabaseInUse(Held* held, const std::function<disk::Status()>& step) {
  return OnceMoreIfStale(held, [held, &step] {
    disk::Status entered = EnterDatabaseInUse(held);
    return entered.ok() ? step() : entered;
  });
}
