// The table file's format, as text: line 1 holds the column names and line 2 their types, both
// separated by ",", each line ended by a line feed; lines after the second, added by hand, are
// kept as they are. Pure functions from text to text; reading and writing the files is
// elsewhere (storage/table_file/table_reader, storage/table_file/table_writer).
#ifndef CSVDB_STORAGE_TABLE_FILE_TABLE_FORMAT_H_
#define CSVDB_STORAGE_TABLE_FILE_TABLE_FORMAT_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// Puts in `*line` the line that SELECT prints for a table file's bytes: each column's name, a
// space and its type, joined by " | "; a type missing from line 2 is empty, and no line gives "".
void ColumnsLine(std::string_view bytes, std::string* line);

// Returns the number of fields in `line`: its commas plus one.
size_t CountFields(std::string_view line);

// Puts in `*text` the content of a new two-column table; an empty `second_size` gives a second
// type without brackets.
void NewTableText(std::string_view first_name, std::string_view first_type,
                  std::string_view second_name, std::string_view second_type,
                  std::string_view second_size, std::string* text);

// Returns why a column cannot be added to the table file whose content begins with `bytes`, as
// in "its lines hold 3 names and 2 types" (a missing line 2 holds none), or "" when it can: an
// empty file, or one whose lines 1 and 2 hold as many fields.
std::string UnevenLinesProblem(std::string_view bytes);

// Tells whether a column can be added to the table file cut into `lines`: UnevenLinesProblem of
// its bytes is "".
bool LinesEven(const TableLines& lines);

// Puts in `*text` the table file's content cut into `lines`, which are even (LinesEven), with one
// more column: `name` ends line 1 and `type` ends line 2. Lines after the second stay as they were.
void AppendColumnText(const TableLines& lines, std::string_view name, std::string_view type,
                      std::string* text);

// Returns the reason why the first of `fields` (what it is, its text) that holds a "," cannot be
// stored, as in "column name a,b holds a comma", or "" when none does.
std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

#endif  // CSVDB_STORAGE_TABLE_FILE_TABLE_FORMAT_H_
