// Every text that csvdb prints, in one place: the success lines, the failure lines' action words
// and reasons, and the error lines on standard error. Constants only, with nothing to link, so
// that the operating system's layer and programs beside csvdb (the benchmark floor) print the
// same words.
#ifndef CSVDB_STORAGE_MESSAGES_H_
#define CSVDB_STORAGE_MESSAGES_H_

#include <string_view>

// A line about one database or table: `before`, its name, then `after`.
struct NamedLine {
  std::string_view before;
  std::string_view after;
};

// The lines of a statement that did what it was asked.
inline constexpr NamedLine kDatabaseCreated{"Database ", " created."};
inline constexpr NamedLine kDatabaseDeleted{"Database ", " deleted."};
inline constexpr NamedLine kUsingDatabase{"Using Database ", ""};
inline constexpr NamedLine kTableCreated{"Table ", " created."};
inline constexpr NamedLine kTableDeleted{"Table ", " deleted."};
inline constexpr NamedLine kTableModified{"Table ", " modified."};
// SELECT's line: each column's name, kBetweenNameAndType and its type, joined by
// kBetweenColumns.
inline constexpr std::string_view kBetweenNameAndType = " ";
inline constexpr std::string_view kBetweenColumns = " | ";

// The lines of the input loop.
inline constexpr std::string_view kAllDone = "All Done.";
inline constexpr std::string_view kInvalidInput = "Invalid input";
inline constexpr std::string_view kInvalidArguments = "Invalid command line arguments";

// A failure line: kFailedTo, the action, a space, the name, kBecause, the reason, kFullStop.
inline constexpr std::string_view kFailedTo = "!Failed to ";
inline constexpr std::string_view kBecause = " because ";
inline constexpr std::string_view kFullStop = ".";

// The actions of the failure lines.
inline constexpr std::string_view kCreateDatabase = "create database";
inline constexpr std::string_view kDropDatabase = "drop database";
inline constexpr std::string_view kUseDatabase = "use database";
inline constexpr std::string_view kCreateTable = "create table";
inline constexpr std::string_view kDropTable = "drop table";
inline constexpr std::string_view kSelectTable = "select table";
inline constexpr std::string_view kModifyTable = "modify table";

// The reasons of the failure lines that are csvdb's own; any other is the system's text.
inline constexpr std::string_view kAlreadyExists = "it already exists";
inline constexpr std::string_view kDoesNotExist = "it does not exist";
inline constexpr std::string_view kInvalidName = "it is not a valid name";
inline constexpr std::string_view kLocked = "it is locked by another process";
inline constexpr std::string_view kChangedWhileRead = "it changed while it was read";
inline constexpr std::string_view kKeptForLock = "the name is kept for a database lock";
inline constexpr std::string_view kSecondName = "it is a second name of a database here";
// "of the database lock .d.csvdb-lock: Permission denied": what stood in the way, its file, then
// kLockFileThen and the system's text.
inline constexpr std::string_view kOfDatabaseLock = "of the database lock ";
inline constexpr std::string_view kOfNamesLock = "of the names lock ";
inline constexpr std::string_view kLockFileThen = ": ";
// "column name a,b holds a comma": the field, a space, its text and kHoldsAComma.
inline constexpr std::string_view kColumnName = "column name";
inline constexpr std::string_view kColumnType = "column type";
inline constexpr std::string_view kHoldsAComma = " holds a comma";
// "its lines hold 3 names and 1 type": each count, a space and its noun, plural but for 1.
inline constexpr std::string_view kLinesHold = "its lines hold ";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kAnd = " and ";
inline constexpr std::string_view kPlural = "s";

// The error lines on standard error, each followed by what it names or the system's reason.
inline constexpr std::string_view kCannotWriteOutput = "Error: could not write standard output: ";
inline constexpr std::string_view kCannotReadInput = "Error: could not read standard input: ";
inline constexpr std::string_view kCannotOpenFile = "Error: could not open file ";
inline constexpr NamedLine kCannotReadFile{"Error: could not read file ", ": "};
inline constexpr std::string_view kCannotFindStart = "Error: could not find the start folder: ";
inline constexpr std::string_view kCannotOpenDevNull = "Error: could not open /dev/null: ";
inline constexpr std::string_view kOutOfMemory = "Error: out of memory";
inline constexpr std::string_view kCannotRemoveFolder = "Error deleting folder: ";

#endif  // CSVDB_STORAGE_MESSAGES_H_
