#include "shell/parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Eight bytes at a time where the compiler reads them in the order of the line.
constexpr bool kWordsByEight = std::endian::native == std::endian::little;
constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Returns the first byte at or after `at` that is no word byte, or `end`. Eight bytes are looked
// at in one step, each marked by its top bit: a byte below 0x21 less 0x21 has it, and so has one
// from 0x7f up, less 0x21 or plus 1. A word byte neither borrows nor carries, and a borrow or a
// carry reaches only later bytes, so the first byte marked is the first that is no word byte.
char* SkipWordBytes(char* at, const char* end) {
  if constexpr (kWordsByEight) {
    while (end - at >= 8) {
      uint64_t bytes = 0;
      std::memcpy(&bytes, at, sizeof bytes);
      uint64_t marked = ((bytes - 0x21 * kEveryByte) | (bytes + kEveryByte)) & kHighBits;
      if (marked != 0) return at + std::countr_zero(marked) / 8;
      at += 8;
    }
  }
  while (at < end && IsWordByte(*at)) ++at;
  return at;
}

}  // namespace

size_t SplitWords(std::string* line, std::string_view* words, size_t capacity) {
  size_t count = 0;
  char* at = line->data();
  char* const end = at + line->size();
  // One pass, as a line may be long.
  while (at < end) {
    // Most pieces are printable throughout, and are words as they stand; the rest of one that
    // is not is cleaned as it is looked for its end.
    char* piece = at;
    at = SkipWordBytes(at, end);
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

std::string spent_line;

}  // namespace

void TakeSpentLine(std::string* line) { *line = std::move(spent_line); }

void parser(std::string line) {
  AfterLine after = RunLine(&line);
  spent_line = std::move(line);
  if (after == AfterLine::kExit) EndProgram(kExitSuccess);
}
