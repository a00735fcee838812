#include "storage/table_file/free_name.h"

#include <map>

namespace {

// What a file system was found to lack.
struct Lacks {
  bool no_replace = false;
  bool links = false;
};

// By device. Only file systems found lacking are listed, so where nothing lacks nothing is
// looked up.
std::map<dev_t, Lacks> known;

// Puts in `*lacks` what the file system of `folder` was found to lack, or nullptr for nothing.
os::Status Known(const os::Descriptor& folder, Lacks** lacks) {
  *lacks = nullptr;
  if (known.empty()) return os::Status{};
  os::FileInfo info;
  os::Status s = os::Stat(folder.get(), &info);
  auto listed = known.find(info.id.device);
  if (s.ok() && listed != known.end()) *lacks = &listed->second;
  return s;
}

// Lists the file system of `folder` as lacking something, unless `*lacks` is its entry already.
os::Status List(const os::Descriptor& folder, Lacks** lacks) {
  if (*lacks != nullptr) return os::Status{};
  os::FileInfo info;
  os::Status s = os::Stat(folder.get(), &info);
  if (s.ok()) *lacks = &known[info.id.device];
  return s;
}

// Checks that `to` is free and renames under the folder's lock, which every csvdb process on
// such a file system takes for the same move; a crash leaves the file under one name or the other.
os::Status RenameUnderFolderLock(const os::Descriptor& folder, const std::string& from,
                                 const std::string& to, LockBudget* budget) {
  os::Status s = LockWithin(folder.get(), budget);
  if (!s.ok()) return s;
  os::Kind kind;
  s = os::EntryKindAt(folder, to, &kind);
  if (s.ok() && kind != os::Kind::kMissing) s = os::AlreadyThere();
  if (s.ok()) s = os::RenameAt(folder, from, to);
  // The move stands either way, and the lock goes with the folder's descriptor at the latest.
  (void)os::Unlock(folder.get());
  return s;
}

// Links `to` to the file and takes the old name away. A name that will not go leaves a scratch
// entry beside a whole table file, never a second table, so the move stands.
os::Status MoveByLink(const os::Descriptor& folder, const std::string& from,
                      const std::string& to) {
  os::Status s = os::LinkAt(folder, from, to);
  if (s.ok()) (void)os::RemoveFileAt(folder, from);
  return s;
}

}  // namespace

os::Status MoveToFreeName(const os::Descriptor& folder, const std::string& from,
                          const std::string& to, LockBudget* budget) {
  Lacks* lacks = nullptr;
  os::Status s = Known(folder, &lacks);
  if (!s.ok()) return s;
  if (lacks == nullptr || !lacks->no_replace) {
    s = os::RenameNoReplaceAt(folder, from, to);
    if (!s.IsUnsupported()) return s;
    os::Status listed = List(folder, &lacks);
    if (!listed.ok()) return listed;
    lacks->no_replace = true;
  }
  if (!lacks->links) {
    s = MoveByLink(folder, from, to);
    if (!s.IsNotPermitted() && !s.IsUnsupported()) return s;
    lacks->links = true;
  }
  return RenameUnderFolderLock(folder, from, to, budget);
}
