#include "storage/statements/table.h"

#include <optional>

#include "storage/locks/database_lock.h"
#include "storage/locks/statement_locks.h"
#include "storage/locks/table_lock.h"
#include "storage/names/paths.h"
#include "storage/names/taken_name.h"
#include "storage/os/files.h"
#include "storage/statements/report.h"
#include "storage/table_file/table_format.h"
#include "storage/table_file/table_reader.h"
#include "storage/table_file/table_removal.h"
#include "storage/table_file/table_writer.h"

Table tb;

namespace {

// What the table statements build, kept from one statement to the next, so that a statement
// whose texts are no longer than those of one before it makes no allocation for them; csvdb runs
// one statement at a time.
struct Kept {
  std::string text;     // the new table's content, ALTER's new head, or SELECT's line
  std::string scratch;  // the scratch file's name
};
Kept kept;

// Creates the table file unless an entry is there already; `*taken` tells what stands there
// when the name is taken. A name freed by another process's drop meanwhile is tried again.
os::Status CreateUnlessThere(StatementLocks* locks, const std::string& file,
                             const std::string& text, Taken* taken) {
  const os::Descriptor& folder = locks->folder;
  os::Kind kind;
  os::Status s = os::KindAt(folder, file, &kind, nullptr);
  if (!s.ok()) return s;
  if (kind != os::Kind::kMissing) {
    *taken = kind == os::Kind::kRegular ? Taken::kByWantedKind : Taken::kByOtherKind;
    return os::AlreadyThere();
  }
  auto create = [&] {
    return CreateTableFile(folder, file, text, &locks->budget, locks->database_lock.get(),
                           &kept.scratch);
  };
  return CreateUnlessTaken(folder, file, os::Kind::kRegular, create, taken);
}

// Answers a SELECT whose table file would not open: a missing file is reported, and so is a
// failure to look for it or to reach the file, but a file that is there and that csvdb may not
// or cannot read is passed over in silence.
void ReportUnopened(const std::string& name, const std::string& path, const os::Status& open) {
  if (open.IsMissing()) return ReportFailure(kSelectTable, name, kDoesNotExist);
  if (!open.IsUnreadable()) return ReportFailure(kSelectTable, name, Reason(open));
  os::Kind kind;
  os::Status s = os::KindOf(path, &kind);
  if (!s.ok()) return ReportFailure(kSelectTable, name, Reason(s));
  if (kind == os::Kind::kMissing) return ReportFailure(kSelectTable, name, kDoesNotExist);
}

// Writes the table file again with the new column, keeping every line after the second, as read
// through `*reader`; `locks->table` holds its lock, to be kept until the answer is printed. A
// table whose lines do not agree is left as it is (IsUneven).
os::Status AppendColumn(StatementLocks* locks, const std::string& file, const std::string& column,
                        const std::string& type, std::optional<TableFileReader>* reader,
                        std::string* scratch) {
  os::FileInfo info;
  const os::Descriptor& folder = locks->folder;
  os::Status s = OpenLockedTable(folder, file, &locks->budget, &locks->table, &info);
  if (!s.ok()) return s;
  s = reader->emplace(locks->table.get(), info).ReadHead();
  if (!s.ok()) return s;
  const TableLines lines = SplitTableLines((*reader)->head());
  if (!LinesEven(lines)) return os::Uneven();
  AppendColumnText(lines, column, type, &kept.text);
  return ReplaceTableFile(folder, file, info, kept.text, &**reader, scratch);
}

}  // namespace

void Table::CreateTB(std::string name, std::string first_name, std::string first_type,
                     std::string second_name, std::string second_type, std::string second_size) {
  if (!IsValidName(name)) return ReportFailure(kCreateTable, name, kInvalidName);
  std::string problem = CommaProblem({{kColumnName, first_name},
                                      {kColumnType, first_type},
                                      {kColumnName, second_name},
                                      {kColumnType, second_type}});
  if (!problem.empty()) return ReportFailure(kCreateTable, name, problem);
  NewTableText(first_name, first_type, second_name, second_type, second_size, &kept.text);
  std::string file = TableFileName(name);
  StatementLocks locks;
  Taken taken = Taken::kByOtherKind;
  os::Status s =
      InDatabaseInUse(&locks, [&] { return CreateUnlessThere(&locks, file, kept.text, &taken); });
  if (s.ok()) return Report(kTableCreated, name);
  if (s.IsAlreadyThere() && taken == Taken::kByWantedKind) {
    return ReportFailure(kCreateTable, name, kAlreadyExists);
  }
  ReportRefusal(kCreateTable, name, s, locks.database_lock_file);
}

void Table::DropTB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kDropTable, name, kInvalidName);
  std::string file = TableFileName(name);
  StatementLocks locks;
  os::Status s = InDatabaseInUse(
      &locks, [&] { return RemoveTableFile(locks.folder, file, &locks.budget, &locks.table); });
  if (s.IsMissing()) return ReportFailure(kDropTable, name, kDoesNotExist);
  if (!s.ok()) return ReportRefusal(kDropTable, name, s, locks.database_lock_file);
  Report(kTableDeleted, name);
}

void Table::SelectTB(std::string name) {
  if (!IsValidName(name)) return ReportFailure(kSelectTable, name, kInvalidName);
  const std::string& database = DatabaseInUse();
  const std::string path = TablePath(database, name);
  StatementLocks locks;
  std::optional<TableFileReader> reader;
  // The open's own outcome: a table that would not open is answered by what stands at its name.
  os::Status opened;
  // The table is reached by its path, so the database's folder is not opened.
  os::Status s = OnceMoreIfStale([&] {
    locks.Release();
    opened = os::Status{};
    os::Status t = LockDatabaseInUse(database, &locks);
    if (t.ok()) t = opened = os::OpenWithoutWaiting(path, &locks.table);
    // Only the kind, as the open found it, which costs a network file system no round trip: a
    // size it kept since may be old, so the reader reads to the file's end.
    os::FileInfo info;
    if (t.ok()) t = os::KindAsOpened(locks.table.get(), &info.kind);
    return t.ok() ? reader.emplace(locks.table.get(), info).ReadHead() : t;
  });
  const bool locked_or_stopped = s.IsLocked() || EndedByStop(s);
  if (!opened.ok() && !locked_or_stopped) return ReportUnopened(name, path, s);
  if (s.IsMissing()) return ReportFailure(kSelectTable, name, kDoesNotExist);
  if (!s.ok()) return ReportRefusal(kSelectTable, name, s, locks.database_lock_file);
  ColumnsLine(reader->head(), &kept.text);
  Report(kept.text);
}

void Table::AppendTB(std::string name, std::string column, std::string type) {
  program_path_copy = program_path;
  if (!IsValidName(name)) return ReportFailure(kModifyTable, name, kInvalidName);
  std::string problem = CommaProblem({{kColumnName, column}, {kColumnType, type}});
  if (!problem.empty()) return ReportFailure(kModifyTable, name, problem);
  std::string file = TableFileName(name);
  StatementLocks locks;
  std::optional<TableFileReader> reader;
  kept.scratch.clear();
  os::Status s = InDatabaseInUse(
      &locks, [&] { return AppendColumn(&locks, file, column, type, &reader, &kept.scratch); });
  if (!kept.scratch.empty()) JoinPath(program_path, kept.scratch, &program_path_copy);
  // ALTER answers a missing table in the words of SELECT, which is the statement users know.
  if (s.IsMissing()) return ReportFailure(kSelectTable, name, kDoesNotExist);
  if (s.IsUneven()) {
    return ReportFailure(kModifyTable, name, UnevenLinesProblem(reader->head()));
  }
  if (!s.ok()) return ReportRefusal(kModifyTable, name, s, locks.database_lock_file);
  Report(kTableModified, name);
}
