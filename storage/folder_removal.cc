#include "storage/folder_removal.h"

#include <utility>
#include <vector>

namespace {

// Times a folder is listed again because entries arrived while it was emptied.
constexpr int kListings = 100;

// A folder on the way from the one removed down to the one being emptied.
struct Level {
  std::string name;  // in the folder above
  disk::FileId id;   // to know it again when it is reached from below
  int listings = 1;
};

// Removes a folder tree with two descriptors of its own at most, whatever its depth: it goes down
// holding only the deepest folder open and comes back up by "..", which must be the folder it
// came down from. Where it is not, the deepest folder was moved meanwhile, and the way is found
// again from the top by name, as far as it still leads through the same folders; the moved
// folder is left where it went.
class TreeRemoval {
 public:
  TreeRemoval(const disk::Descriptor& parent, const std::string& name, const disk::Descriptor& top,
              const std::function<disk::Status()>& remove_top)
      : parent_(parent), top_(top), remove_top_(remove_top), levels_{Level{name, {}}} {}

  disk::Status Run() {
    for (;;) {
      bool done = false;
      disk::Status s;
      if (next_ < entries_.size()) {
        s = Remove(entries_[next_++]);
      } else {
        s = disk::ReadEntries(Deepest(), &entries_);
        next_ = 0;
        if (s.ok() && entries_.empty()) s = LeaveDeepest(&done);
      }
      if (!s.ok() || done) return s;
    }
  }

 private:
  const disk::Descriptor& Deepest() const { return levels_.size() == 1 ? top_ : deepest_; }

  // Some file systems do not tell a folder in the listing; removing it as a file then says so.
  disk::Status Remove(const disk::Entry& entry) {
    if (!entry.folder) {
      disk::Status s = disk::RemoveFileAt(Deepest(), entry.name);
      if (!s.IsFolder()) return s.IsMissing() ? disk::Status{} : s;
    }
    return Enter(entry.name);
  }

  // Goes down into the folder `name` of the deepest one; one that is gone counts as removed.
  disk::Status Enter(const std::string& name) {
    disk::Status s = disk::OpenFolderAt(Deepest(), name, &deepest_);
    if (s.IsMissing()) return disk::Status{};
    disk::FileInfo info;
    if (s.ok()) s = disk::Stat(deepest_.get(), &info);
    if (!s.ok()) return s;
    levels_.push_back(Level{name, info.id});
    entries_.clear();
    return s;
  }

  // Removes the deepest folder, now empty, from the one above, and goes on there from the start
  // of its listing; a folder other than the top that is gone counts as removed. Entries that
  // arrived meanwhile are listed and removed first, a bounded number of times. `*done` once the
  // top is removed, or could not be.
  disk::Status LeaveDeepest(bool* done) {
    disk::Descriptor above;
    bool came_from = true;
    disk::Status s = OpenAbove(&above, &came_from);
    if (!s.ok()) return s;
    if (!came_from) {
      above.Reset(-1);
      return FindWayAgain();
    }
    Level& deepest = levels_.back();
    s = levels_.size() == 1 ? remove_top_() : disk::RemoveFolderAt(Above(above), deepest.name);
    if (s.IsNotEmpty() && deepest.listings < kListings) {
      ++deepest.listings;
      return disk::Rewind(Deepest());
    }
    if (levels_.size() == 1) {
      *done = true;
      return s;
    }
    if (!s.ok() && !s.IsMissing()) return s;
    levels_.pop_back();
    deepest_ = std::move(above);
    return StartAgain();
  }

  // The folder above the deepest: the parent or the top, which are open, or else `above`.
  const disk::Descriptor& Above(const disk::Descriptor& above) const {
    if (levels_.size() == 1) return parent_;
    return levels_.size() == 2 ? top_ : above;
  }

  // Opens the folder above the deepest through its "..", unless it is the parent or the top,
  // which are open; `*came_from` tells whether it is the folder the way came down through.
  disk::Status OpenAbove(disk::Descriptor* above, bool* came_from) {
    *came_from = true;
    if (levels_.size() <= 2) return disk::Status{};
    disk::Status s = disk::OpenFolderAt(deepest_, "..", above);
    disk::FileInfo info;
    if (s.ok()) s = disk::Stat(above->get(), &info);
    if (s.ok()) *came_from = info.id == levels_[levels_.size() - 2].id;
    return s;
  }

  // Goes down from the top by name again, as far as each folder on the way is still the one
  // entered, and goes on from the last of them: what was below it was moved away.
  disk::Status FindWayAgain() {
    deepest_.Reset(-1);
    disk::Descriptor reached;
    size_t depth = 1;
    for (; depth + 1 < levels_.size(); ++depth) {
      disk::Descriptor next;
      disk::Status s = disk::OpenFolderAt(depth == 1 ? top_ : reached, levels_[depth].name, &next);
      if (s.IsUnopenable() || s.IsMissing()) break;
      disk::FileInfo info;
      if (s.ok()) s = disk::Stat(next.get(), &info);
      if (!s.ok()) return s;
      if (info.id != levels_[depth].id) break;
      reached = std::move(next);
    }
    levels_.resize(depth);
    deepest_ = std::move(reached);
    return StartAgain();
  }

  // Makes the deepest folder's listing begin again, so that no entry passed over while a folder
  // below was removed stays behind.
  disk::Status StartAgain() {
    entries_.clear();
    next_ = 0;
    return levels_.size() == 1 ? disk::Rewind(top_) : disk::Status{};
  }

  const disk::Descriptor& parent_;
  const disk::Descriptor& top_;
  const std::function<disk::Status()>& remove_top_;
  std::vector<Level> levels_;         // the top first, the deepest last
  disk::Descriptor deepest_;          // open while the deepest is not the top
  std::vector<disk::Entry> entries_;  // the deepest folder's, listed and not yet removed
  size_t next_ = 0;
};

}  // namespace

disk::Status RemoveFolderTree(const disk::Descriptor& parent, const std::string& name,
                              const disk::Descriptor& folder,
                              const std::function<disk::Status()>& remove_top) {
  return TreeRemoval(parent, name, folder, remove_top).Run();
}
