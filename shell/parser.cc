#include "shell/parser.h"

#include <algorithm>
#include <cstdlib>

#include "shell/exit_status.h"
#include "storage/database.h"
#include "storage/report.h"
#include "storage/table.h"

namespace {

constexpr size_t kCreateTableWords = 7;

bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7e; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Without(std::string word, char unwanted) {
  word.erase(std::remove(word.begin(), word.end(), unwanted), word.end());
  return word;
}

std::string LettersOf(std::string_view word) {
  std::string letters;
  std::copy_if(word.begin(), word.end(), std::back_inserter(letters), IsLetter);
  return letters;
}

// `w` holds the first words of the line, up to seven, and `n` counts all of them.
void RunCreate(const Words& w, size_t n) {
  if (n == 3 && w[1] == "DATABASE") return db.CreateDB(Without(w[2], ';'));
  if (n > 1 && w[1] != "TABLE") return;
  if (n < kCreateTableWords) return Report("Invalid input");
  ColumnClause c = MakeColumnClause(w);
  tb.CreateTB(c.table, c.first_name, c.first_type, c.second_name, c.second_type, c.second_size);
}

void RunDrop(const Words& w) {
  if (w[1] == "DATABASE") return db.DropDB(Without(w[2], ';'));
  if (w[1] == "TABLE") return tb.DropTB(Without(w[2], ';'));
}

void RunSelect(const Words& w) {
  if (w[1] == "*" && w[2] == "FROM") tb.SelectTB(Without(w[3], ';'));
}

void RunAlter(const Words& w) {
  if (w[1] == "TABLE" && w[3] == "ADD") tb.AppendTB(w[2], w[4], Without(w[5], ';'));
}

// Tells whether `piece`, a run of the line between spaces, gives a word: it must hold a byte
// other than tabs and line feeds, which are deleted before the line is split.
bool MakesWord(std::string_view piece) {
  return std::any_of(piece.begin(), piece.end(), [](char c) { return c != '\t' && c != '\n'; });
}

// Returns the word that `piece` gives: its bytes of printable ASCII.
std::string CleanWord(std::string_view piece) {
  if (std::all_of(piece.begin(), piece.end(), IsPrintable)) return std::string(piece);
  std::string word;
  std::copy_if(piece.begin(), piece.end(), std::back_inserter(word), IsPrintable);
  return word;
}

// A line that no statement form matched: a comment, the end, or a mistake.
Next RunOther(const std::string& first) {
  if (first.starts_with("--")) return Next::kContinue;
  if (first == ".EXIT") return Next::kExit;
  Report("Invalid input");
  return Next::kContinue;
}

}  // namespace

FirstWords TakeFirstWords(std::string_view line, size_t keep) {
  FirstWords first;
  while (!line.empty()) {
    size_t end = line.find(' ');
    std::string_view piece = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    if (!MakesWord(piece)) continue;
    ++first.count;
    if (first.words.size() < keep) first.words.push_back(CleanWord(piece));
  }
  return first;
}

Words WordList(std::string_view line) { return TakeFirstWords(line, line.size()).words; }

std::string FirstDigits(std::string_view word) {
  auto begin = std::find_if(word.begin(), word.end(), IsDigit);
  auto end = std::find_if_not(begin, word.end(), IsDigit);
  return std::string(begin, end);
}

ColumnClause MakeColumnClause(const Words& w) {
  return ColumnClause{w[2], Without(w[3], '('), Without(w[4], ','),
                      w[5], LettersOf(w[6]),    FirstDigits(w[6])};
}

Next RunLine(std::string line) {
  // No statement reads past its seventh word, however long the line.
  FirstWords first = TakeFirstWords(line, kCreateTableWords);
  const Words& w = first.words;
  size_t n = first.count;
  if (n == 0) return Next::kContinue;
  if (w[0] == "CREATE") {
    RunCreate(w, n);
  } else if (n == 3 && w[0] == "DROP") {
    RunDrop(w);
  } else if (n == 2 && w[0] == "USE") {
    db.UseDB(Without(w[1], ';'));
  } else if (n == 4 && w[0] == "SELECT") {
    RunSelect(w);
  } else if (n == 6 && w[0] == "ALTER") {
    RunAlter(w);
  } else {
    return RunOther(w[0]);
  }
  return Next::kContinue;
}

void parser(std::string line) {
  if (RunLine(std::move(line)) == Next::kExit) std::exit(kExitSuccess);
}
