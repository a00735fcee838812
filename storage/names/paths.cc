#include "storage/names/paths.h"

#include <cstring>

#include "storage/os/files.h"

namespace {

constexpr std::string_view kTableSuffix = ".csv";

os::Status start_folder_status;

// The length of the start folder's path and the slash after it, with which every path inside it
// begins.
size_t StartPrefix() {
  return program_path_init.size() + (program_path_init.ends_with('/') ? 0 : 1);
}

std::string ReadStartFolder() {
  std::string path;
  start_folder_status = os::CurrentFolder(&path);
  return path;
}

}  // namespace

// Defined in this order so that each copy is taken from an initialised path.
std::string program_path_init = ReadStartFolder();
std::string program_path = program_path_init;
std::string program_path_copy = program_path;

const os::Status& StartFolderStatus() { return start_folder_status; }

bool IsValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void JoinPath(std::string_view folder, std::string_view name, std::string* path) {
  bool slash = folder.empty() || folder.back() != '/';
  // Sized once: the same path joined again, as by each statement in one database, writes over
  // its own bytes, with no look at the buffer's room for each piece.
  path->resize(folder.size() + (slash ? 1 : 0) + name.size());
  char* at = path->data();
  if (!folder.empty()) std::memcpy(at, folder.data(), folder.size());
  at += folder.size();
  if (slash) *at++ = '/';
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
}

std::string DatabaseInUse() {
  if (program_path == program_path_init) return "";
  return program_path.substr(StartPrefix());
}

std::string TableFileName(std::string_view name) {
  std::string file(name);
  return file.append(kTableSuffix);
}

std::string TablePath(std::string_view database, std::string_view name) {
  std::string path(database);
  if (!path.empty()) path.push_back('/');
  return path.append(name).append(kTableSuffix);
}
