#include "storage/paths.h"

#include <cerrno>

namespace {

// Scratch names tried before giving up; each one taken is an entry left by someone else.
constexpr int kScratchNames = 1000;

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

disk::Status WithScratchPath(const std::string& path, std::string_view extension,
                             const std::function<disk::Status(const std::string&)>& attempt,
                             std::string* scratch) {
  std::string stem = path.substr(0, path.size() - extension.size()) + "_temp";
  for (int number = 0; number < kScratchNames; ++number) {
    *scratch = stem;
    if (number > 0) *scratch += std::to_string(number);
    scratch->append(extension);
    disk::Status s = attempt(*scratch);
    if (s.code != EEXIST) return s;
  }
  return disk::Error(EEXIST);
}
