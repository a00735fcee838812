// Emptying a folder of everything in it, through descriptors, so that nothing outside it is ever
// reached: a symbolic link inside is removed, never followed. The folder's own name is left to
// the caller, which removes it under the locks it holds.
#ifndef CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_
#define CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_

#include <string>
#include <vector>

#include "storage/os/files.h"

// Empties a folder tree with two descriptors of its own at most, whatever its depth: it goes
// down holding only the deepest folder open and comes back up by "..", which must be the folder
// it came down from and must still stand in the top at the depth it was entered, its ".." chain
// leading there. Where it does not, the folder was moved meanwhile, and the way is found again
// from the top by name, as far as it still leads through the same folders; the moved folder is
// left where it went, and nothing in it is listed or removed any more.
class FolderEmptying {
 public:
  // Empties the folder open as `top`, which must stay open while this lives.
  explicit FolderEmptying(const os::Descriptor& top) : top_(top) { levels_.emplace_back(); }

  // Removes everything in the folder, returning once a listing of it comes back empty; entries
  // that another process removes meanwhile count as removed, entries added meanwhile to a folder
  // below are removed too (a bounded number of times), and a folder it moves out meanwhile is
  // left where it went. On failure the entries not yet removed are whole.
  os::Status RemoveEntries();

  // Takes the outcome of the caller's removal of the emptied folder, `*removal`: where entries
  // came meanwhile (IsNotEmpty), starts the folder's listing over and returns true, so that
  // RemoveEntries runs again, a bounded number of times; false, with `*removal` the failure to
  // start over where there was one, for any other outcome.
  bool ListAgainAfter(os::Status* removal);

 private:
  // A folder on the way from the one emptied down to the one being emptied.
  struct Level {
    std::string name;  // in the folder above
    os::FileId id;     // to know it again when it is reached from below
    int listings = 1;
    // Listed and not yet removed; kept while a folder below is emptied, since the listing itself
    // goes with the descriptor that is closed to go down.
    std::vector<os::Entry> entries = {};
    size_t next = 0;
  };

  const os::Descriptor& Deepest() const { return levels_.size() == 1 ? top_ : deepest_; }
  os::Status Remove(os::Entry entry);
  os::Status Enter(std::string name);
  os::Status LeaveDeepest();
  const os::Descriptor& Above(const os::Descriptor& above) const;
  os::Status OpenAbove(os::Descriptor* above, bool* in_place);
  os::Status LeadsToTop(const os::Descriptor& folder, size_t steps, bool* leads);
  os::Status FindWayAgain();

  const os::Descriptor& top_;
  std::vector<Level> levels_;  // the top first, the deepest last
  os::Descriptor deepest_;     // open while the deepest is not the top
  os::FileInfo top_info_;      // once top_known_
  bool top_known_ = false;
};

#endif  // CSVDB_STORAGE_NAMES_FOLDER_REMOVAL_H_
