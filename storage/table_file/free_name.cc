#include "storage/table_file/free_name.h"

#include <vector>

namespace {

// What a file system was found to lack, by its device.
struct Lacks {
  dev_t device = 0;
  bool no_replace = false;
  bool links = false;
};

// Only file systems found lacking are listed, so where nothing lacks nothing is looked up.
std::vector<Lacks> known;

// The file system a move is made on, and what it was found to lack, if anything.
struct Place {
  bool looked = false;
  dev_t device = 0;
  Lacks* lacks = nullptr;  // nullptr while it is not listed
};

// Finds the device of `folder` and what it is listed as lacking.
disk::Status Look(const disk::Descriptor& folder, Place* place) {
  disk::FileInfo info;
  disk::Status s = disk::Stat(folder.get(), &info);
  if (!s.ok()) return s;
  place->looked = true;
  place->device = info.id.device;
  for (Lacks& lacks : known) {
    if (lacks.device == place->device) place->lacks = &lacks;
  }
  return s;
}

// Lists the file system of `place`, found to lack something, unless it is listed already.
disk::Status List(const disk::Descriptor& folder, Place* place) {
  if (!place->looked) {
    disk::Status s = Look(folder, place);
    if (!s.ok()) return s;
  }
  if (place->lacks == nullptr) {
    known.push_back(Lacks{place->device});
    place->lacks = &known.back();
  }
  return disk::Status{};
}

// Checks that `to` is free and renames under the folder's lock, which every csvdb process on
// such a file system takes for the same move; a crash leaves the file under one name or the other.
disk::Status RenameUnderFolderLock(const disk::Descriptor& folder, const std::string& from,
                                   const std::string& to, LockBudget* budget) {
  disk::Status s = LockWithin(folder.get(), budget);
  if (!s.ok()) return s;
  disk::Kind kind;
  s = disk::EntryKindAt(folder, to, &kind);
  if (s.ok() && kind != disk::Kind::kMissing) s = disk::AlreadyThere();
  if (s.ok()) s = disk::RenameAt(folder, from, to);
  // The move stands either way, and the lock goes with the folder's descriptor at the latest.
  (void)disk::Unlock(folder.get());
  return s;
}

// Links `to` to the file and takes the old name away. A name that will not go leaves a scratch
// entry beside a whole table file, never a second table, so the move stands.
disk::Status MoveByLink(const disk::Descriptor& folder, const std::string& from,
                        const std::string& to) {
  disk::Status s = disk::LinkAt(folder, from, to);
  if (s.ok()) (void)disk::RemoveFileAt(folder, from);
  return s;
}

}  // namespace

disk::Status MoveToFreeName(const disk::Descriptor& folder, const std::string& from,
                            const std::string& to, LockBudget* budget) {
  Place place;
  disk::Status s;
  if (!known.empty()) s = Look(folder, &place);
  if (!s.ok()) return s;
  if (place.lacks == nullptr || !place.lacks->no_replace) {
    s = disk::RenameNoReplaceAt(folder, from, to);
    if (!s.IsUnsupported()) return s;
    disk::Status listed = List(folder, &place);
    if (!listed.ok()) return listed;
    place.lacks->no_replace = true;
  }
  if (!place.lacks->links) {
    s = MoveByLink(folder, from, to);
    if (!s.IsNotPermitted() && !s.IsUnsupported()) return s;
    place.lacks->links = true;
  }
  return RenameUnderFolderLock(folder, from, to, budget);
}
