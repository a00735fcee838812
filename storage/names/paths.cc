#include "storage/names/paths.h"

#include "storage/os/files.h"

namespace {

os::Status start_folder_status;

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

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string FromStart(std::string_view path) {
  if (path == program_path_init) return ".";
  std::string inside = JoinPath(program_path_init, "");
  if (!path.starts_with(inside)) return std::string(path);
  return std::string(path.substr(inside.size()));
}

std::string DatabaseInUse() {
  if (program_path == program_path_init) return "";
  return program_path.substr(JoinPath(program_path_init, "").size());
}

std::string TableFileName(std::string_view name) {
  std::string file(name);
  return file.append(".csv");
}
