// The statement language: one statement per line, recognised by its first word and its number
// of words.
#ifndef CSVDB_SHELL_PARSER_H_
#define CSVDB_SHELL_PARSER_H_

#include <string>
#include <string_view>
#include <vector>

using Words = std::vector<std::string>;

// Returns the words of `line`: tabs and line feeds deleted, the rest split at spaces with empty
// pieces dropped, and then every byte outside printable ASCII deleted from each piece.
Words WordList(std::string_view line);

// The beginning of a line's word list and the length of the whole list.
struct FirstWords {
  Words words;       // the first words of the word list, as many as were asked for
  size_t count = 0;  // the number of words in the whole list
  bool operator==(const FirstWords& other) const = default;
};

// Returns the first `keep` words of the word list of `line`, and how many words it has.
FirstWords TakeFirstWords(std::string_view line, size_t keep);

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

// Returns the column clause read from words 3 to 7 of `words`, which must hold at least seven.
ColumnClause MakeColumnClause(const Words& words);

// Returns the first run of decimal digits in `word`, or "" when it holds none.
std::string FirstDigits(std::string_view word);

// What the input loop does after a line.
enum class Next { kContinue, kExit };

// Runs the statement on `line` and prints its outcome; returns kExit for a line that ends the
// program.
Next RunLine(std::string line);

// Runs the statement on `line`; ends the process with status 0 on a line that ends the program.
void parser(std::string line);

#endif  // CSVDB_SHELL_PARSER_H_
