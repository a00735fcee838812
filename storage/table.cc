/*
 * Answers the four table statements, each on the file NAME.csv under program_path. A method first
 * checks the name, and create and modify also refuse commas in the column texts, before any file
 * is touched. The disk steps follow, and the status they return picks the line that is printed.
 * Each refusal returns at once, so a success line is reached only when the last step succeeded.
 * Nothing about a table is kept between calls, so program_path must be right before each one.
 */
#include "storage/table.h"

#include <cerrno>

#include "storage/disk.h"
#include "storage/paths.h"
#include "storage/report.h"
#include "storage/table_reader.h"
#include "storage/table_writer.h"

Table tb;

namespace {

constexpr std::string_view kCreate = "create table";
constexpr std::string_view kDrop = "drop table";
constexpr std::string_view kSelect = "select table";
constexpr std::string_view kModify = "modify table";

// The name goes into the path as it stands, so callers check it with IsValidName first.
std::string TablePath(const std::string& name) { return JoinPath(program_path, name + ".csv"); }

// ENOTDIR means that a part of the path before the file is no folder, so no table can be there
// either.
bool IsMissing(const disk::Status& s) { return s.code == ENOENT || s.code == ENOTDIR; }

// A failed look counts as no table, which leaves the caller to report the error it already holds.
bool IsTableFile(const std::string& path) {
  disk::Kind kind;
  return disk::KindOf(path, &kind).ok() && kind == disk::Kind::kRegular;
}

// Answers a SELECT whose table file would not open: a missing file is reported, and so is a
// failure to look for it, but a file that is there and will not open is passed over in silence.
void ReportUnopened(const std::string& name, const std::string& path, const disk::Status& open) {
  if (IsMissing(open)) return ReportFailure(kSelect, name, kDoesNotExist);
  disk::Kind kind;
  disk::Status s = disk::KindOf(path, &kind);
  if (!s.ok()) return ReportFailure(kSelect, name, s.description);
  // The entry may have gone between the failed open and this look.
  if (kind == disk::Kind::kMissing) return ReportFailure(kSelect, name, kDoesNotExist);
}

}  // namespace

void Table::CreateTB(std::string name, std::string first_name, std::string first_type,
                     std::string second_name, std::string second_type, std::string second_size) {
  if (!IsValidName(name)) return ReportFailure(kCreate, name, kInvalidName);
  // A comma separates fields in the table file, so a column named "a,b" would read back as two.
  std::string problem = CommaProblem({{"column name", first_name},
                                      {"column type", first_type},
                                      {"column name", second_name},
                                      {"column type", second_type}});
  if (!problem.empty()) return ReportFailure(kCreate, name, problem);
  std::string path = TablePath(name);
  disk::Kind kind;
  disk::Status s = disk::KindOf(path, &kind);
  if (!s.ok()) return ReportFailure(kCreate, name, s.description);
  if (kind == disk::Kind::kRegular) return ReportFailure(kCreate, name, kAlreadyExists);
  // A folder or other non-regular entry holds the name but is no table, so the answer is the
  // system's text for EEXIST.
  if (kind != disk::Kind::kMissing)
    return ReportFailure(kCreate, name, disk::Error(EEXIST).description);
  s = CreateTableFile(path,
                      NewTableText(first_name, first_type, second_name, second_type, second_size));
  // Another process may have made the table since the first look.
  if (s.code == EEXIST && IsTableFile(path)) return ReportFailure(kCreate, name, kAlreadyExists);
  if (!s.ok()) return ReportFailure(kCreate, name, s.description);
  Report("Table " + name + " created.");
}

void Table::DropTB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kDrop, name, kInvalidName);
  disk::Status s = disk::RemoveEntry(TablePath(name));
  // The removal's own result tells whether the table was there, so no earlier look can go out of
  // date.
  if (IsMissing(s)) return ReportFailure(kDrop, name, kDoesNotExist);
  if (!s.ok()) return ReportFailure(kDrop, name, s.description);
  Report("Table " + name + " deleted.");
}

void Table::SelectTB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kSelect, name, kInvalidName);
  std::string path = TablePath(name);
  int fd;
  disk::Status s = disk::OpenWithoutWaiting(path, &fd);
  if (!s.ok()) return ReportUnopened(name, path, s);
  disk::FileInfo info;
  std::string bytes;
  s = disk::Describe(fd, &info);
  if (s.ok()) s = ReadTableFile(fd, info, &bytes);
  // Closed before the status is checked, so that a failed read does not leave the descriptor open.
  disk::CloseUnwritten(fd);
  if (!s.ok()) return ReportFailure(kSelect, name, s.description);
  Report(DescribeColumns(bytes));
}

void Table::AppendTB(std::string name, std::string column, std::string type) {
  // Set ahead of the checks, so that a refused statement also leaves it equal to program_path.
  program_path_copy = program_path;
  if (!IsValidName(name)) return ReportFailure(kModify, name, kInvalidName);
  std::string problem = CommaProblem({{"column name", column}, {"column type", type}});
  if (!problem.empty()) return ReportFailure(kModify, name, problem);
  std::string path = TablePath(name);
  int fd;
  disk::FileInfo info;
  disk::Status s = OpenLockedTable(path, &fd, &info);
  // A missing table is answered with SELECT's action, not with kModify.
  if (IsMissing(s)) return ReportFailure(kSelect, name, kDoesNotExist);
  if (!s.ok()) return ReportFailure(kModify, name, s.description);
  std::string bytes;
  s = ReadTableFile(fd, info, &bytes);
  // Runs only after a successful read, since the new file is built from these bytes and a partial
  // read would lose rows.
  if (s.ok()) s = ReplaceTableFile(path, AppendColumnText(bytes, column, type), &program_path_copy);
  // Closing drops the lock, so it waits until the new file is in place.
  disk::CloseUnwritten(fd);
  if (!s.ok()) return ReportFailure(kModify, name, s.description);
  Report("Table " + name + " modified.");
}
