#include "storage/database.h"

#include <cerrno>

#include "storage/disk.h"
#include "storage/paths.h"
#include "storage/report.h"

Database db;

namespace {

constexpr std::string_view kCreate = "create database";
constexpr std::string_view kDrop = "drop database";
constexpr std::string_view kUse = "use database";

// Tells whether the database folder `name` is there; fails with the reason when it cannot be
// told, and is false when it is missing.
disk::Status FindDatabase(const std::string& name, bool* found) {
  disk::Kind kind;
  disk::Status s = disk::KindOf(JoinPath(program_path_init, name), &kind);
  *found = kind == disk::Kind::kFolder;
  return s;
}

// Returns true when `name` is a database folder; otherwise prints why `action` cannot be done.
bool IsDatabase(std::string_view action, const std::string& name) {
  bool valid = IsValidName(name);
  bool found = false;
  disk::Status s;
  if (valid) s = FindDatabase(name, &found);
  if (found) return true;
  std::string_view reason = !valid ? kInvalidName : !s.ok() ? s.description : kDoesNotExist;
  ReportFailure(action, name, reason);
  return false;
}

// Moves the folder aside in one step, so that no half-removed database is ever seen under its
// name, then removes it. On failure the folder is either still in place or, partly emptied,
// left under its scratch name.
disk::Status RemoveDatabaseFolder(const std::string& folder) {
  auto move_aside = [&folder](const std::string& scratch) {
    return disk::RenameNoReplace(folder, scratch);
  };
  std::string scratch;
  disk::Status s = WithScratchPath(folder, "", move_aside, &scratch);
  if (!s.ok()) return s;
  return disk::RemoveTree(scratch);
}

}  // namespace

void Database::CreateDB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kCreate, name, kInvalidName);
  disk::Status s = disk::MakeFolder(JoinPath(program_path_init, name));
  if (s.ok()) return Report("Database " + name + " created.");
  bool found = false;
  if (s.code == EEXIST && FindDatabase(name, &found).ok() && found) {
    return ReportFailure(kCreate, name, kAlreadyExists);
  }
  ReportFailure(kCreate, name, s.description);
}

void Database::DropDB(std::string name) {
  if (!IsDatabase(kDrop, name)) return;
  disk::Status s = RemoveDatabaseFolder(JoinPath(program_path_init, name));
  if (!s.ok()) return ReportError("Error deleting folder: " + s.description);
  Report("Database " + name + " deleted.");
}

void Database::UseDB(std::string name) {
  if (!IsDatabase(kUse, name)) return;
  program_path = JoinPath(program_path_init, name);
  Report("Using Database " + name);
}
