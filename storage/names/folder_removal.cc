#include "storage/names/folder_removal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Times a folder is listed again because entries arrived while it was emptied.
constexpr int kListings = 100;

// ".." steps that one open takes: their path ("../.." and so on) must stay below the 4096 bytes
// that the system takes in one name.
constexpr size_t kStepsPerOpen = 1024;

// A folder on the way from the one removed down to the one being emptied.
struct Level {
  std::string name;  // in the folder above
  os::FileId id;     // to know it again when it is reached from below
  int listings = 1;
  // Listed and not yet removed; kept while a folder below is emptied, since the listing itself
  // goes with the descriptor that is closed to go down.
  std::vector<os::Entry> entries = {};
  size_t next = 0;
};

// Removes a folder tree with two descriptors of its own at most, whatever its depth: it goes down
// holding only the deepest folder open and comes back up by "..", which must be the folder it
// came down from and must still stand in the top at the depth it was entered, its ".." chain
// leading there. Where it does not, the folder was moved meanwhile, and the way is found again
// from the top by name, as far as it still leads through the same folders; the moved folder is
// left where it went, and nothing in it is listed or removed any more.
class TreeRemoval {
 public:
  TreeRemoval(const os::Descriptor& parent, const std::string& name, const os::Descriptor& top,
              const std::function<os::Status()>& remove_top)
      : parent_(parent), top_(top), remove_top_(remove_top), levels_{Level{name, {}}} {}

  os::Status Run() {
    for (;;) {
      bool done = false;
      os::Status s;
      Level& deepest = levels_.back();
      if (deepest.next < deepest.entries.size()) {
        s = Remove(std::move(deepest.entries[deepest.next++]));
      } else {
        s = os::ReadEntries(Deepest(), &deepest.entries);
        deepest.next = 0;
        if (s.ok() && deepest.entries.empty()) s = LeaveDeepest(&done);
      }
      if (!s.ok() || done) return s;
    }
  }

 private:
  const os::Descriptor& Deepest() const { return levels_.size() == 1 ? top_ : deepest_; }

  // Tells whether a removal that failed with `s` found its entry gone already.
  static bool Gone(const os::Status& s) { return s.IsMissing() && !s.IsStale(); }

  // Some file systems do not tell a folder in the listing; removing it as a file then says so.
  // An entry gone meanwhile counts as removed, but not one in a folder whose handle went stale:
  // that folder was removed from outside, and listing it again would find the entry again.
  os::Status Remove(os::Entry entry) {
    if (!entry.folder) {
      os::Status s = os::RemoveFileAt(Deepest(), entry.name);
      if (!s.IsFolder()) return Gone(s) ? os::Status{} : s;
    }
    return Enter(std::move(entry.name));
  }

  // Goes down into the folder `name` of the deepest one; one that is gone counts as removed.
  os::Status Enter(std::string name) {
    os::Status s = os::OpenFolderAt(Deepest(), name, &deepest_);
    if (s.IsMissing()) return os::Status{};
    os::FileInfo info;
    if (s.ok()) s = os::Stat(deepest_.get(), &info);
    if (!s.ok()) return s;
    levels_.push_back(Level{std::move(name), info.id});
    return s;
  }

  // Removes the deepest folder, now empty, from the one above, and goes on there with what its
  // listing had left; a folder other than the top that is gone counts as removed. Entries that
  // arrived meanwhile are listed and removed first, a bounded number of times. `*done` once the
  // top is removed, or could not be.
  os::Status LeaveDeepest(bool* done) {
    os::Descriptor above;
    bool in_place = true;
    os::Status s = OpenAbove(&above, &in_place);
    if (!s.ok()) return s;
    if (!in_place) {
      above.Reset(-1);
      return FindWayAgain();
    }
    Level& deepest = levels_.back();
    s = levels_.size() == 1 ? remove_top_() : os::RemoveFolderAt(Above(above), deepest.name);
    if (s.IsNotEmpty() && deepest.listings < kListings) {
      ++deepest.listings;
      return os::Rewind(Deepest());
    }
    if (levels_.size() == 1) {
      *done = true;
      return s;
    }
    if (!s.ok() && !Gone(s)) return s;
    levels_.pop_back();
    deepest_ = std::move(above);
    return os::Status{};
  }

  // The folder above the deepest: the parent or the top, which are open, or else `above`.
  const os::Descriptor& Above(const os::Descriptor& above) const {
    if (levels_.size() == 1) return parent_;
    return levels_.size() == 2 ? top_ : above;
  }

  // Opens the folder above the deepest through its "..", unless it is the parent or the top,
  // which are open; `*in_place` tells whether it is the folder the way came down through, still
  // where it was in the top.
  os::Status OpenAbove(os::Descriptor* above, bool* in_place) {
    *in_place = true;
    if (levels_.size() <= 2) return os::Status{};
    os::Status s = os::OpenFolderAt(deepest_, "..", above);
    os::FileInfo info;
    if (s.ok()) s = os::Stat(above->get(), &info);
    if (!s.ok()) return s;
    *in_place = info.id == levels_[levels_.size() - 2].id;
    return *in_place ? LeadsToTop(*above, levels_.size() - 2, in_place) : s;
  }

  // Tells in `*leads` whether `steps` ".." from `folder` reach the top, which they do exactly
  // when `folder` is still that deep in it; a folder gone on the way does not lead there. The
  // system walks up to kStepsPerOpen of them in one call: a check is one call, and two more for
  // each kStepsPerOpen levels past the first.
  os::Status LeadsToTop(const os::Descriptor& folder, size_t steps, bool* leads) {
    *leads = false;
    os::Status s;
    if (!top_known_) {
      s = os::Stat(top_.get(), &top_info_);
      top_known_ = s.ok();
    }
    os::Descriptor reached;
    const os::Descriptor* from = &folder;
    for (; s.ok() && steps > kStepsPerOpen; steps -= kStepsPerOpen) {
      os::Descriptor next;
      s = os::OpenFolderAt(*from, DotDots(kStepsPerOpen), &next);
      reached = std::move(next);
      from = &reached;
    }
    os::Kind kind = os::Kind::kMissing;
    os::FileId id;
    if (s.ok()) s = os::KindAt(*from, DotDots(steps), &kind, &id);
    if (s.IsMissing()) return os::Status{};
    *leads = s.ok() && kind == os::Kind::kFolder && id == top_info_.id;
    return s;
  }

  // "..", "../.." and so on, `steps` of them.
  static std::string DotDots(size_t steps) {
    std::string path = "..";
    for (size_t step = 1; step < steps; ++step) path += "/..";
    return path;
  }

  // Goes down from the top by name again, as far as each folder on the way is still the one
  // entered, and goes on from the last of them: what was below it was moved away.
  os::Status FindWayAgain() {
    deepest_.Reset(-1);
    os::Descriptor reached;
    size_t depth = 1;
    for (; depth + 1 < levels_.size(); ++depth) {
      os::Descriptor next;
      os::Status s = os::OpenFolderAt(depth == 1 ? top_ : reached, levels_[depth].name, &next);
      if (s.IsUnopenable() || s.IsMissing()) break;
      os::FileInfo info;
      if (s.ok()) s = os::Stat(next.get(), &info);
      if (!s.ok()) return s;
      if (info.id != levels_[depth].id) break;
      reached = std::move(next);
    }
    levels_.resize(depth);
    deepest_ = std::move(reached);
    return os::Status{};
  }

  const os::Descriptor& parent_;
  const os::Descriptor& top_;
  const std::function<os::Status()>& remove_top_;
  std::vector<Level> levels_;  // the top first, the deepest last
  os::Descriptor deepest_;     // open while the deepest is not the top
  os::FileInfo top_info_;      // once top_known_
  bool top_known_ = false;
};

}  // namespace

os::Status RemoveFolderTree(const os::Descriptor& parent, const std::string& name,
                            const os::Descriptor& folder,
                            const std::function<os::Status()>& remove_top) {
  return TreeRemoval(parent, name, folder, remove_top).Run();
}
