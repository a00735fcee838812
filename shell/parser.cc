#include "shell/parser.h"

#include <algorithm>

#include "shell/exit_status.h"
#include "shell/program_end.h"
#include "storage/statements/database.h"
#include "storage/statements/report.h"
#include "storage/statements/table.h"

namespace {

// A statement form whose word count is not fixed.
constexpr size_t kAnyCount = 0;
constexpr size_t kCreateTableWords = 7;
// MakeColumnClause reads the last word of CREATE TABLE's form unchecked.
static_assert(kCreateTableWords <= kMostWordsRead);

bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7e; }

// A printable byte other than the space, which ends a word.
bool IsWordByte(char c) { return c > 0x20 && c <= 0x7e; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Without(std::string_view word, char unwanted) {
  // The unwanted byte mostly stands at an end of the word (a statement's ";", a clause's "("),
  // so the rest is looked at once.
  while (word.starts_with(unwanted)) word.remove_prefix(1);
  while (word.ends_with(unwanted)) word.remove_suffix(1);
  if (word.find(unwanted) == std::string_view::npos) return std::string(word);
  std::string kept(word);
  kept.erase(std::remove(kept.begin(), kept.end(), unwanted), kept.end());
  return kept;
}

std::string LettersOf(std::string_view word) {
  std::string letters(word);
  letters.erase(std::remove_if(letters.begin(), letters.end(), [](char c) { return !IsLetter(c); }),
                letters.end());
  return letters;
}

// The first type loses the comma that ends it in the clause; any other comma stays, so that
// the type is refused rather than stored as a different one.
std::string FirstType(std::string_view word) {
  if (word.ends_with(',')) word.remove_suffix(1);
  return std::string(word);
}

void RunCreate(const FirstWords& first) {
  const auto& w = first.words;
  size_t n = first.count;
  if (n == 3 && w[1] == "DATABASE") return db.CreateDB(Without(w[2], ';'));
  if (n > 1 && w[1] != "TABLE") return;
  if (n < kCreateTableWords) return Report(kInvalidInput);
  ColumnClause c = MakeColumnClause(first);
  tb.CreateTB(std::move(c.table), std::move(c.first_name), std::move(c.first_type),
              std::move(c.second_name), std::move(c.second_type), std::move(c.second_size));
}

void RunDrop(const FirstWords& first) {
  const auto& w = first.words;
  if (w[1] == "DATABASE") return db.DropDB(Without(w[2], ';'));
  if (w[1] == "TABLE") return tb.DropTB(Without(w[2], ';'));
}

void RunUse(const FirstWords& first) { db.UseDB(Without(first.words[1], ';')); }

void RunSelect(const FirstWords& first) {
  const auto& w = first.words;
  if (w[1] == "*" && w[2] == "FROM") tb.SelectTB(Without(w[3], ';'));
}

void RunAlter(const FirstWords& first) {
  const auto& w = first.words;
  if (w[1] == "TABLE" && w[3] == "ADD") {
    tb.AppendTB(std::string(w[2]), std::string(w[4]), Without(w[5], ';'));
  }
}

// A line that no statement form matched: a comment, the end, or a mistake.
AfterLine RunOther(std::string_view first) {
  if (first.starts_with("--")) return AfterLine::kGoOn;
  if (first == ".EXIT") return AfterLine::kExit;
  Report(kInvalidInput);
  return AfterLine::kGoOn;
}

struct Statement {
  std::string_view first_word;
  size_t words;
  void (*run)(const FirstWords&);
};

// The whole language: a line runs the first row whose first word and word count it has; a
// row's own further tests, failing, make the line do nothing.
constexpr Statement kStatements[] = {
    {"CREATE", kAnyCount, RunCreate},  // CREATE DATABASE name; | CREATE TABLE name (a t, b t(n));
    {"DROP", 3, RunDrop},              // DROP DATABASE name; | DROP TABLE name;
    {"USE", 2, RunUse},                // USE name;
    {"SELECT", 4, RunSelect},          // SELECT * FROM name;
    {"ALTER", 6, RunAlter},            // ALTER TABLE name ADD column type;
};

}  // namespace

size_t SplitWords(std::string* line, std::string_view* words, size_t capacity) {
  size_t count = 0;
  char* at = line->data();
  char* const end = at + line->size();
  // One pass, as a line may be long. A string ends in a NUL, which no word holds, so a scan for
  // a word's end needs no look at the line's end too.
  while (at < end) {
    // Most pieces are printable throughout, and are words as they stand; the rest of one that
    // is not is cleaned as it is looked for its end.
    char* piece = at;
    while (IsWordByte(*at)) ++at;
    bool word = at > piece;
    char* kept = at;
    for (; at < end && *at != ' '; ++at) {
      word = word || (*at != '\t' && *at != '\n');
      if (IsPrintable(*at)) *kept++ = *at;
    }
    if (word) {
      if (count < capacity)
        words[count] = std::string_view(piece, static_cast<size_t>(kept - piece));
      ++count;
    }
    ++at;
  }
  return count;
}

FirstWords TakeFirstWords(std::string* line) {
  FirstWords first;
  first.count = SplitWords(line, first.words.data(), first.words.size());
  return first;
}

std::string FirstDigits(std::string_view word) {
  auto begin = std::find_if(word.begin(), word.end(), IsDigit);
  auto end = std::find_if_not(begin, word.end(), IsDigit);
  return std::string(begin, end);
}

ColumnClause MakeColumnClause(const FirstWords& first) {
  const auto& w = first.words;
  return ColumnClause{std::string(w[2]), Without(w[3], '('), FirstType(w[4]),
                      std::string(w[5]), LettersOf(w[6]),    FirstDigits(w[6])};
}

AfterLine RunLine(std::string* line) {
  FirstWords first = TakeFirstWords(line);
  if (first.count == 0) return AfterLine::kGoOn;
  for (const Statement& statement : kStatements) {
    if (first.words[0] != statement.first_word) continue;
    if (statement.words != kAnyCount && statement.words != first.count) continue;
    statement.run(first);
    return AfterLine::kGoOn;
  }
  return RunOther(first.words[0]);
}

namespace {

// A line no longer than an empty string's room is held in the string itself, and has no buffer
// to hand on.
bool HasBufferOfItsOwn(const std::string& line) {
  return line.capacity() > std::string().capacity();
}

std::string spent_line;

}  // namespace

void TakeSpentLine(std::string* line) {
  if (spent_line.capacity() > line->capacity()) *line = std::move(spent_line);
}

void parser(std::string line) {
  AfterLine after = RunLine(&line);
  if (HasBufferOfItsOwn(line)) spent_line = std::move(line);
  if (after == AfterLine::kExit) EndProgram(kExitSuccess);
}
