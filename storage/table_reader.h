// Reading table files: line 1 holds the column names, line 2 their types, both separated by ",".
#ifndef CSVDB_STORAGE_TABLE_READER_H_
#define CSVDB_STORAGE_TABLE_READER_H_

#include <string>
#include <string_view>

#include "storage/disk.h"

// The first two lines of a table file's bytes and what follows them.
struct TableLines {
  std::string_view names;  // line 1 without its line feed
  std::string_view types;  // line 2 without its line feed
  std::string_view rest;   // every byte after line 2's line feed
  bool has_names = false;  // the bytes hold a line 1
  bool has_types = false;  // the bytes hold a line 2
};

// Returns `bytes` cut into its first two lines and the rest; a last line without a line feed
// still counts.
TableLines SplitTableLines(std::string_view bytes);

// Returns the line that SELECT prints for a table file's bytes: each column's name, a space and
// its type, joined by " | "; a type missing from line 2 is empty, and no line gives "".
std::string DescribeColumns(std::string_view bytes);

// Returns the number of fields in `line`: its commas plus one.
size_t CountFields(std::string_view line);

// Reads the whole file open at `fd`, which `info` describes. Fails with EISDIR for a folder and
// EINVAL for any other entry that is not a regular file, reading nothing.
disk::Status ReadTableFile(int fd, const disk::FileInfo& info, std::string* bytes);

// Opens the table file at `path` and waits for its exclusive lock, opening it again when another
// process replaced it meanwhile; `*info` describes the locked file. ENOENT when there is none.
// On failure nothing is left open.
disk::Status OpenLockedTable(const std::string& path, int* fd, disk::FileInfo* info);

#endif  // CSVDB_STORAGE_TABLE_READER_H_
