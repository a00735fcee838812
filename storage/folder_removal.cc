#include "storage/folder_removal.h"

#include <vector>

namespace {

// Times a folder is listed again because entries arrived while it was emptied.
constexpr int kListings = 100;

disk::Status RemoveEntry(const disk::Descriptor& folder, const disk::Entry& entry);

disk::Status EmptyFolder(const disk::Descriptor& folder) {
  std::vector<disk::Entry> entries;
  for (;;) {
    disk::Status s = disk::ReadEntries(folder, &entries);
    if (!s.ok() || entries.empty()) return s;
    for (const disk::Entry& entry : entries) {
      s = RemoveEntry(folder, entry);
      if (!s.ok()) return s;
    }
  }
}

// Some file systems do not tell a folder in the listing; removing it as a file then says so.
disk::Status RemoveEntry(const disk::Descriptor& folder, const disk::Entry& entry) {
  disk::Status s;
  if (!entry.folder) s = disk::RemoveFileAt(folder, entry.name);
  if (!entry.folder && !s.IsFolder()) return s.IsMissing() ? disk::Status{} : s;
  disk::Descriptor inner;
  s = disk::OpenFolderAt(folder, entry.name, &inner);
  if (s.ok()) s = RemoveFolderTree(folder, entry.name, inner);
  return s.IsMissing() ? disk::Status{} : s;
}

}  // namespace

disk::Status RemoveFolderTree(const disk::Descriptor& parent, const std::string& name,
                              const disk::Descriptor& folder) {
  for (int listing = 1;; ++listing) {
    disk::Status s = EmptyFolder(folder);
    if (s.ok()) s = disk::RemoveFolderAt(parent, name);
    if (!s.IsNotEmpty() || listing == kListings) return s;
    s = disk::Rewind(folder);
    if (!s.ok()) return s;
  }
}
