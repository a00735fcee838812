#include "storage/paths.h"

namespace {

// Creates tried again when the name was taken and then freed by another process's drop.
constexpr int kCreateAttempts = 10;

disk::Status start_folder_status;

std::string ReadStartFolder() {
  std::string path;
  start_folder_status = disk::CurrentFolder(&path);
  return path;
}

}  // namespace

// Defined in this order so that each copy is taken from an initialised path.
std::string program_path_init = ReadStartFolder();
std::string program_path = program_path_init;
std::string program_path_copy = program_path;

const disk::Status& StartFolderStatus() { return start_folder_status; }

bool IsValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string TableFileName(std::string_view name) {
  std::string file(name);
  return file.append(".csv");
}

Taken LookAtTaken(const disk::Descriptor& folder, const std::string& name, disk::Kind wanted) {
  disk::Kind kind;
  if (!disk::KindAt(folder, name, &kind, nullptr).ok()) return Taken::kByOther;
  if (kind == wanted) return Taken::kAsWanted;
  if (kind != disk::Kind::kMissing) return Taken::kByOther;
  // A link to nothing is missing when followed, but it is there.
  disk::Kind entry;
  bool free = disk::EntryKindAt(folder, name, &entry).ok() && entry == disk::Kind::kMissing;
  return free ? Taken::kFreed : Taken::kByOther;
}

disk::Status CreateUnlessTaken(const disk::Descriptor& folder, const std::string& name,
                               disk::Kind wanted, const std::function<disk::Status()>& create,
                               Taken* taken) {
  disk::Status s;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    s = create();
    if (!s.IsAlreadyThere()) return s;
    *taken = LookAtTaken(folder, name, wanted);
    if (*taken != Taken::kFreed) return s;
  }
  return s;
}
