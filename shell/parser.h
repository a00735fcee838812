// The statement language: one statement per line, recognised by its first word and its number
// of words.
#ifndef CSVDB_SHELL_PARSER_H_
#define CSVDB_SHELL_PARSER_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// No statement reads past its seventh word.
inline constexpr size_t kMostWordsRead = 7;

// Cleans the words of `*line` in place and puts views of the first `capacity` of them, into
// `*line`, in `words`; returns the number of words in the whole line. The words are the pieces
// between spaces that hold a byte other than tab and line feed, each with every byte outside
// printable ASCII deleted.
size_t SplitWords(std::string* line, std::string_view* words, size_t capacity);

// The first words of a line, as views into it, and the number of words in the whole line.
struct FirstWords {
  std::array<std::string_view, kMostWordsRead> words{};
  size_t count = 0;
  bool operator==(const FirstWords& other) const = default;
};

// Returns the first words of `*line`, cleaned in place as SplitWords says.
FirstWords TakeFirstWords(std::string* line);

// The arguments of CREATE TABLE, as cleaned from its words.
struct ColumnClause {
  std::string table;
  std::string first_name;
  std::string first_type;
  std::string second_name;
  std::string second_type;
  std::string second_size;
  bool operator==(const ColumnClause& other) const = default;
};

// Returns the column clause read from words 3 to 7 of `first`, which must hold seven.
ColumnClause MakeColumnClause(const FirstWords& first);

// Returns the first run of decimal digits in `word`, or "" when it holds none.
std::string FirstDigits(std::string_view word);

// What the input loop does after a line.
enum class AfterLine { kGoOn, kExit };

// Runs the statement on `*line`, whose text it uses up, and prints its outcome; returns kExit
// for a line that ends the program.
AfterLine RunLine(std::string* line);

// Runs the statement on `line`, as RunLine does; on a line that ends the program it ends the
// process as EndProgram(kExitSuccess) does, so that a lost output still gives status 1.
void parser(std::string line);

// Puts in `*line` the string of the line that parser ran last, its text used up, so that the next
// line read into it reuses its buffer and costs no allocation.
void TakeSpentLine(std::string* line);

#endif  // CSVDB_SHELL_PARSER_H_
