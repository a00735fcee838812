#include "storage/names/paths.h"

#include <algorithm>
#include <cstring>

#include "storage/os/files.h"

namespace {

constexpr std::string_view kTableSuffix = ".csv";

os::Status start_folder_status;

// Kept apart from program_path, so that each statement reads the name with no copy of its own.
std::string database_in_use;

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

void UseDatabase(std::string_view database) {
  database_in_use = database;
  if (database.empty()) {
    program_path = program_path_init;
    return;
  }
  JoinPath(program_path_init, database, &program_path);
}

const std::string& DatabaseInUse() { return database_in_use; }

// Sized once and its two pieces copied in, as every table statement asks for it.
std::string TableFileName(std::string_view name) {
  std::string file(name.size() + kTableSuffix.size(), '.');
  std::copy(kTableSuffix.begin(), kTableSuffix.end(),
            std::copy(name.begin(), name.end(), file.data()));
  return file;
}

// Sized once and its pieces copied in, as TableFileName is.
std::string TablePath(std::string_view database, std::string_view name) {
  const size_t slash = database.empty() ? 0 : 1;
  std::string path(database.size() + slash + name.size() + kTableSuffix.size(), '/');
  char* at = std::copy(database.begin(), database.end(), path.data()) + slash;
  std::copy(kTableSuffix.begin(), kTableSuffix.end(), std::copy(name.begin(), name.end(), at));
  return path;
}
