#include "storage/locks/table_lock.h"

#include "storage/locks/named_lock.h"

namespace {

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
  auto writable = [&folder, &file](os::Descriptor* fd) {
    return os::OpenWritableAt(folder, file, fd);
  };
  auto attempt = [&](bool* replaced) {
    bool in_place = false;
    os::Status s = os::OpenWithoutWaitingAt(folder, file, table);
    if (s.ok()) s = LockForWriting(table, budget, writable);
    if (s.ok()) s = os::Stat(table->get(), info);
    if (s.ok()) s = StillInPlace(folder, file, *info, &in_place);
    *replaced = !in_place;
    return s;
  };
  return LockWhileNamed(table, attempt);
}
