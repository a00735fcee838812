#include "storage/locks/table_lock.h"

namespace {

// Writers replace the file at every change, so each new attempt means another process got ahead.
constexpr int kReplacedAttempts = 1000;

// Opens `file` and locks it. NFS grants an exclusive lock only to a descriptor open for writing,
// so that is tried when the read-only one is refused.
os::Status OpenAndLock(const os::Descriptor& folder, const std::string& file, LockBudget* budget,
                       os::Descriptor* table) {
  os::Status s = os::OpenWithoutWaitingAt(folder, file, table);
  if (!s.ok()) return s;
  s = LockWithin(table->get(), budget);
  if (!s.NeedsWritable()) return s;
  s = os::OpenWritableAt(folder, file, table);
  if (s.ok()) s = LockWithin(table->get(), budget);
  return s;
}

// Tells whether the locked file that `info` describes is still the one that `file` names. A
// writer replaces a table by renaming over it; a file with one name is then left with none, but
// one with more names keeps some, so only the name itself can tell.
os::Status StillInPlace(const os::Descriptor& folder, const std::string& file,
                        const os::FileInfo& info, bool* in_place) {
  *in_place = false;
  if (info.links == 0) return os::Status{};
  os::Kind kind;
  os::FileId id;
  os::Status s = os::KindAt(folder, file, &kind, &id);
  *in_place = kind != os::Kind::kMissing && id == info.id;
  return s;
}

}  // namespace

os::Status OpenLockedTable(const os::Descriptor& folder, const std::string& file,
                           LockBudget* budget, os::Descriptor* table, os::FileInfo* info) {
  for (int attempt = 0; attempt < kReplacedAttempts; ++attempt) {
    bool in_place = false;
    os::Status s = OpenAndLock(folder, file, budget, table);
    if (s.ok()) s = os::Stat(table->get(), info);
    if (s.ok()) s = StillInPlace(folder, file, *info, &in_place);
    if (s.ok() && in_place) return s;
    table->Reset(-1);
    if (!s.ok()) return s;
  }
  return os::Locked();
}
