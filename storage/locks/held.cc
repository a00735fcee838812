#include "storage/locks/held.h"

#include "storage/locks/database_lock.h"
#include "storage/names/paths.h"

void Held::Release() {
  table.Reset(-1);
  folder.Reset(-1);
  database_lock.Reset(-1);
}

os::Status EnterDatabaseInUse(Held* held) {
  os::Status s = LockDatabaseInUse(&held->budget, &held->database_lock, &held->database_lock_file);
  if (s.ok()) s = os::OpenFolder(FromStart(program_path), &held->folder);
  return s;
}

os::Status OnceMoreIfStale(Held* held, const std::function<os::Status()>& run) {
  os::Status s = run();
  if (!s.IsStale()) return s;
  held->Release();
  s = run();
  // Met again, what another machine removed is missing, as it would be on any file system.
  return s.IsStale() ? os::Missing() : s;
}

os::Status InDatabaseInUse(Held* held, const std::function<os::Status()>& step) {
  return OnceMoreIfStale(held, [held, &step] {
    os::Status entered = EnterDatabaseInUse(held);
    return entered.ok() ? step() : entered;
  });
}
