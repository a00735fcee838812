#include "storage/names/folder_removal.h"

#include <utility>
#include <vector>

namespace {

// Times a folder is listed again because entries arrived while it was emptied.
constexpr int kListings = 100;

// ".." steps that one open takes: their path ("../.." and so on) must stay below the 4096 bytes
// that the system takes in one name.
constexpr size_t kStepsPerOpen = 1024;

// Tells whether a removal that failed with `s` found its entry gone already.
bool Gone(const os::Status& s) { return s.IsMissing() && !s.IsStale(); }

// "..", "../.." and so on, `steps` of them.
std::string DotDots(size_t steps) {
  std::string path = "..";
  for (size_t step = 1; step < steps; ++step) path += "/..";
  return path;
}

}  // namespace

os::Status FolderEmptying::RemoveEntries() {
  for (;;) {
    os::Status s;
    Level& deepest = levels_.back();
    if (deepest.next < deepest.entries.size()) {
      s = Remove(std::move(deepest.entries[deepest.next++]));
    } else {
      s = os::ReadEntries(Deepest(), &deepest.entries);
      deepest.next = 0;
      bool empty = s.ok() && deepest.entries.empty();
      if (empty && levels_.size() == 1) return s;
      if (empty) s = LeaveDeepest();
    }
    if (!s.ok()) return s;
  }
}

bool FolderEmptying::ListAgainAfter(os::Status* removal) {
  Level& top = levels_.front();
  if (!removal->IsNotEmpty() || top.listings >= kListings) return false;
  ++top.listings;
  *removal = os::Rewind(top_);
  return removal->ok();
}

// Some file systems do not tell a folder in the listing; removing it as a file then says so. An
// entry gone meanwhile counts as removed, but not one in a folder whose handle went stale: that
// folder was removed from outside, and listing it again would find the entry again.
os::Status FolderEmptying::Remove(os::Entry entry) {
  if (!entry.folder) {
    os::Status s = os::RemoveFileAt(Deepest(), entry.name);
    if (!s.IsFolder()) return Gone(s) ? os::Status{} : s;
  }
  return Enter(std::move(entry.name));
}

// Goes down into the folder `name` of the deepest one; one that is gone counts as removed.
os::Status FolderEmptying::Enter(std::string name) {
  os::Status s = os::OpenFolderAt(Deepest(), name, &deepest_);
  if (s.IsMissing()) return os::Status{};
  os::FileInfo info;
  if (s.ok()) s = os::Stat(deepest_.get(), &info);
  if (!s.ok()) return s;
  levels_.push_back(Level{std::move(name), info.id});
  return s;
}

// Removes the deepest folder, now empty and below the top, from the one above, and goes on there
// with what its listing had left; a folder that is gone counts as removed. Entries that arrived
// meanwhile are listed and removed first, a bounded number of times.
os::Status FolderEmptying::LeaveDeepest() {
  os::Descriptor above;
  bool in_place = true;
  os::Status s = OpenAbove(&above, &in_place);
  if (!s.ok()) return s;
  if (!in_place) {
    above.Reset(-1);
    return FindWayAgain();
  }
  Level& deepest = levels_.back();
  s = os::RemoveFolderAt(Above(above), deepest.name);
  if (s.IsNotEmpty() && deepest.listings < kListings) {
    ++deepest.listings;
    return os::Rewind(Deepest());
  }
  if (!s.ok() && !Gone(s)) return s;
  levels_.pop_back();
  deepest_ = std::move(above);
  return os::Status{};
}

// The folder above the deepest: the top, which is open, or else `above`.
const os::Descriptor& FolderEmptying::Above(const os::Descriptor& above) const {
  return levels_.size() == 2 ? top_ : above;
}

// Opens the folder above the deepest through its "..", unless it is the top, which is open;
// `*in_place` tells whether it is the folder the way came down through, still where it was in
// the top.
os::Status FolderEmptying::OpenAbove(os::Descriptor* above, bool* in_place) {
  *in_place = true;
  if (levels_.size() <= 2) return os::Status{};
  os::Status s = os::OpenFolderAt(deepest_, "..", above);
  os::FileInfo info;
  if (s.ok()) s = os::Stat(above->get(), &info);
  if (!s.ok()) return s;
  *in_place = info.id == levels_[levels_.size() - 2].id;
  return *in_place ? LeadsToTop(*above, levels_.size() - 2, in_place) : s;
}

// Tells in `*leads` whether `steps` ".." from `folder` reach the top, which they do exactly when
// `folder` is still that deep in it; a folder gone on the way does not lead there. The system
// walks up to kStepsPerOpen of them in one call: a check is one call, and two more for each
// kStepsPerOpen levels past the first.
os::Status FolderEmptying::LeadsToTop(const os::Descriptor& folder, size_t steps, bool* leads) {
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

// Goes down from the top by name again, as far as each folder on the way is still the one
// entered, and goes on from the last of them: what was below it was moved away.
os::Status FolderEmptying::FindWayAgain() {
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
